#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::ssh {

class SshContext;

// SSH_MSG_KEXINIT (RFC 4253 section 7.1) as this system builds and reads it, and the choice of
// one algorithm of each kind.
struct KexInit {
    // The ten name-lists in wire order.
    enum List {
        KEX = 0,
        HOST_KEY,
        CIPHER_CS,
        CIPHER_SC,
        MAC_CS,
        MAC_SC,
        COMPRESSION_CS,
        COMPRESSION_SC,
        LANGUAGE_CS,
        LANGUAGE_SC,
        LIST_COUNT
    };
    std::array<std::string, LIST_COUNT> lists;
    bool firstKexPacketFollows = false;

    // Reads a whole payload (message id 20 first). A payload that ends before the reserved
    // field, or a list longer than the payload, is a protocol error: IOException
    // "Truncated SSH_MSG_KEXINIT". The key-exchange, host-key and cipher lists are validated
    // (parseNameList); the others are validated when they are used.
    static KexInit parse(std::span<const std::uint8_t> payload);

    // The payload this client sends: a fresh cookie, the context's lists with the preferred
    // names first, "ext-info-c" and "kex-strict-c-v00@openssh.com" after the key exchanges,
    // no guessed packet.
    static std::vector<std::uint8_t> generate(SshContext& context);
    // The lists used for the choice (no markers), in wire order for the eight algorithm kinds.
    static std::array<std::string, 8> localLists(SshContext& context);
};

// Names of a name-list, each trimmed of characters up to and including space. IOException
// "Name-list contains an empty entry" or "Name-list contains more than 256 entries".
std::vector<std::string> parseNameList(std::string_view list);
// The text before the first comma, trimmed; no validation.
std::string firstName(std::string_view list);
// Whether the list holds `name` as a whole member (never a substring match).
bool hasNameListMember(std::string_view list, std::string_view name);
// The first name of `local` that `remote` also holds (exact, case-sensitive). IOException
// "Failed to negotiate a transport component from <local> and <remote>" when none does.
std::string selectNegotiatedComponent(std::string_view local, std::string_view remote);

}  // namespace tarnwell::ssh
