/*
 * Builds and reads the key-exchange init payload and picks algorithms from comma-separated
 * name-lists. generate() sends the lists of localLists() with two markers added, and parse()
 * splits a received payload into its ten lists. selectNegotiatedComponent() then takes a local and
 * a remote list of one kind and returns the first local name found in both, so the order of the
 * local list decides. Nothing is kept between calls.
 */
#include "ssh/transport/KexInit.h"

#include <openssl/rand.h>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Exceptions.h"
#include "ssh/transport/SshContext.h"

namespace tarnwell::ssh {

namespace {

constexpr std::size_t MAX_NAMES = 256;

// Narrows the view without copying, so the result is valid only as long as the caller's text.
std::string_view trimName(std::string_view name) {
    while (!name.empty() && static_cast<unsigned char>(name.front()) <= 0x20) {
        name.remove_prefix(1);
    }
    while (!name.empty() && static_cast<unsigned char>(name.back()) <= 0x20) {
        name.remove_suffix(1);
    }
    return name;
}

// Calls f for each piece between commas until f returns false. Empty pieces are passed on too:
// "a," gives "a" and "", and an empty list gives one empty name, which is why parseNameList
// rejects an empty list.
template <class F>
void forEachName(std::string_view list, F&& f) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        if (!f(list.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                   : comma - start))) {
            return;
        }
        if (comma == std::string_view::npos) {
            return;
        }
        start = comma + 1;
    }
}

// The list without "none" unless the user prefers it: a server that ranks "none" first
// would otherwise receive passwords in the clear.
std::string withoutNone(std::string list, const std::string& preferred) {
    if (preferred == "none") {
        return list;
    }
    std::string out;
    // With another cipher preferred, "none,aes256-ctr" becomes "aes256-ctr", and a list holding
    // only "none" becomes empty.
    forEachName(list, [&out](std::string_view name) {
        if (name != "none") {
            if (!out.empty()) {
                out += ',';
            }
            out += name;
        }
        return true;
    });
    return out;
}

// A user who prefers a compression wants one: the other compressing method comes before
// "none" (a server that offers only "zlib@openssh.com" is then compressed too).
std::string compressionsFirst(std::string list, const std::string& preferred) {
    if (preferred == "none") {
        return list;
    }
    std::string out;
    bool none = false;
    forEachName(list, [&](std::string_view name) {
        if (name == "none") {
            none = true;
        } else {
            if (!out.empty()) {
                out += ',';
            }
            out += name;
        }
        return true;
    });
    if (none) {
        out += out.empty() ? "none" : ",none";
    }
    return out;
}

}  // namespace

std::vector<std::string> parseNameList(std::string_view list) {
    std::vector<std::string> names;
    forEachName(list, [&names](std::string_view raw) {
        const auto name = trimName(raw);
        if (name.empty()) {
            throw IOException(std::string("Name-list contains an empty entry"));
        }
        // Tested before the name is added, so 256 names pass and the 257th throws.
        if (names.size() == MAX_NAMES) {
            throw IOException(std::string("Name-list contains more than 256 entries"));
        }
        names.emplace_back(name);
        return true;
    });
    return names;
}

std::string firstName(std::string_view list) {
    const std::size_t comma = list.find(',');
    // Without a comma the position is npos, and substr then takes the whole list.
    return std::string(trimName(list.substr(0, comma)));
}

bool hasNameListMember(std::string_view list, std::string_view name) {
    bool found = false;
    forEachName(list, [&](std::string_view member) {
        // Members are compared as they stand, without trimming. The walk stops at the first match,
        // so a later member cannot reset the result to false.
        found = member == name;
        return !found;
    });
    return found;
}

// Local order wins: "a,b,c" against "c,b" gives "b", although the remote side ranks "c" first.
// Both lists are parsed in full first, so a malformed entry in either throws even if a match
// exists.
std::string selectNegotiatedComponent(std::string_view local, std::string_view remote) {
    const auto localNames = parseNameList(local);
    const auto remoteNames = parseNameList(remote);
    for (const auto& name : localNames) {
        for (const auto& offered : remoteNames) {
            if (name == offered) {
                return name;
            }
        }
    }
    throw IOException("Failed to negotiate a transport component from " + std::string(local) +
                      " and " + std::string(remote));
}

KexInit KexInit::parse(std::span<const std::uint8_t> payload) {
    KexInit kex;
    try {
        ByteArrayReader reader(payload);
        // The message id and the 16-byte cookie are stepped over; the value of the id is not
        // checked here.
        reader.read();
        reader.readView(16);
        for (int i = 0; i < LIST_COUNT; ++i) {
            const auto bytes = reader.readBinaryStringView();
            kex.lists[i].assign(bytes.begin(), bytes.end());
        }
        const int follows = reader.read();
        reader.readInt();
        // Thrown inside the try on purpose, so a missing flag leaves as the same truncation error
        // as other short reads.
        if (follows < 0) {
            throw EOFException();
        }
        kex.firstKexPacketFollows = follows != 0;
    } catch (const Exception&) {
        // Short reads, lengths past the end and lengths too large to be counts alike.
        throw IOException(std::string("Truncated SSH_MSG_KEXINIT"));
    }
    // Runs after the try block so that the errors about name-list entries reach the caller with
    // their own text. An empty list among these four is rejected here as well.
    for (int list : {KEX, HOST_KEY, CIPHER_CS, CIPHER_SC}) {
        parseNameList(kex.lists[list]);
    }
    return kex;
}

// The entries must follow the order of the List enum, because generate() indexes the result with
// KEX and writes it out as it stands. The choice has to use the same lists as were sent, or the
// two sides could settle on different algorithms.
std::array<std::string, 8> KexInit::localLists(SshContext& context) {
    return {
        context.keyExchanges().createDelimitedList(context.getPreferredKeyExchange()),
        context.getSupportedPublicKeys(),
        withoutNone(context.supportedCiphersCS().createDelimitedList(context.getPreferredCipherCS()),
                    context.getPreferredCipherCS()),
        withoutNone(context.supportedCiphersSC().createDelimitedList(context.getPreferredCipherSC()),
                    context.getPreferredCipherSC()),
        withoutNone(context.supportedMacsCS().createDelimitedList(context.getPreferredMacCS()),
                    context.getPreferredMacCS()),
        withoutNone(context.supportedMacsSC().createDelimitedList(context.getPreferredMacSC()),
                    context.getPreferredMacSC()),
        compressionsFirst(context.supportedCompressionsCS().createDelimitedList(
                              context.getPreferredCompressionCS()),
                          context.getPreferredCompressionCS()),
        compressionsFirst(context.supportedCompressionsSC().createDelimitedList(
                              context.getPreferredCompressionSC()),
                          context.getPreferredCompressionSC()),
    };
}

std::vector<std::uint8_t> KexInit::generate(SshContext& context) {
    auto lists = localLists(context);
    // The comma is added only after existing names, since a leading one would make an empty entry.
    // The markers go into this copy alone, so they cannot be chosen as a key exchange if the
    // server lists them too.
    lists[KEX] += lists[KEX].empty() ? "" : ",";
    lists[KEX] += "ext-info-c,kex-strict-c-v00@openssh.com";
    ByteArrayWriter writer(1024);
    writer.write(20);
    std::uint8_t cookie[16];
    // RAND_bytes returns 1 only on success; on any other result the array may hold no random bytes
    // and must not be sent.
    if (RAND_bytes(cookie, sizeof cookie) != 1) {
        throw IOException(std::string("Failed to generate the KEXINIT cookie"));
    }
    writer.write(std::span<const std::uint8_t>(cookie, sizeof cookie));
    for (const auto& list : lists) {
        writer.writeString(list);
    }
    // The two language lists are sent empty to complete the ten. The zero byte then says that no
    // guessed packet follows, and the zero integer fills the reserved field, matching the order in
    // which parse() reads them.
    writer.writeString(std::string_view());
    writer.writeString(std::string_view());
    writer.write(0);
    writer.writeInt(0);
    return writer.toByteArray();
}

}  // namespace tarnwell::ssh
