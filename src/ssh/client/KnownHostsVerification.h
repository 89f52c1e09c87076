#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/client/HostKeyVerification.h"

namespace tarnwell::ssh {

// Host keys in OpenSSH's known_hosts format. Reads the state folder's "known_hosts"
// (user.home + "/.halvard-mcp") and the user's ~/.ssh/known_hosts; writes only the former
// (mode 0600). Understands host pattern lists with wildcards and negation, "[host]:port" names,
// hashed names ("|1|salt|hash", HMAC-SHA1), "@revoked" and "@cert-authority" lines.
//
// A host with no recorded key is accepted and its key appended (trust on first use). A host
// with recorded keys is accepted only with one of them; any other key is refused with an
// SshException naming the host, the key type and the offered key's "SHA256:" fingerprint. A
// revoked key (or a certificate signed by a revoked CA) is refused, and so is every key while the
// state folder or its known_hosts belongs to another user (not root), or others can write the
// folder and it is not ours. A host certificate is
// accepted when an "@cert-authority" line for the host names its CA and the certificate is
// valid now for the host; without such a line the certified key is checked as a plain key.
//
// Thread-safe: the files are read afresh for every check, and the check-then-append runs under
// a mutex of this object and an advisory lock of the written file (other processes).
class KnownHostsVerification : public HostKeyVerification {
  public:
    // The state folder's file and ~/.ssh/known_hosts, from the process property "user.home".
    KnownHostsVerification();
    // `file` is read and appended to; `readOnlyFiles` are only read.
    KnownHostsVerification(std::filesystem::path file,
                           std::vector<std::filesystem::path> readOnlyFiles);

    bool verifyHost(const std::string& host, const SshPublicKey& key) override;

    const std::filesystem::path& file() const { return file_; }

    // The key types ("ssh-ed25519", "ssh-rsa", ...) recorded for `host`, in file order without
    // repeats: a transport can prefer these host-key algorithms, so a host known by one type is
    // not refused for offering another.
    std::vector<std::string> knownAlgorithms(const std::string& host);

    // Whether the known-hosts name `host` is matched by a line's host field: a comma-separated
    // list of patterns ("*" and "?" wildcards, "!" negates and wins) or one hashed name.
    // Names compare in ASCII lower case.
    static bool matchesHostField(std::string_view field, std::string_view host);
    // "|1|" Base64(salt) "|" Base64(HMAC-SHA1(salt, host)), the hashed form of a name.
    static std::string hashHostName(std::string_view host, std::span<const std::uint8_t> salt);

  private:
    // Whether the own file and its folder may be used (IOException text of the refusal in
    // `why`); a folder of ours that others can write is made private first.
    bool ownFolderTrusted(std::string* why) const;
    void record(const std::string& host, std::string_view algorithm,
                std::span<const std::uint8_t> blob);

    std::filesystem::path file_;
    std::vector<std::filesystem::path> readOnly_;
    std::mutex mutex_;
};

}  // namespace tarnwell::ssh
