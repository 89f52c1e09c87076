/*
 * Decides whether a server's host key is acceptable by checking it against known_hosts files, and
 * records the key of a host seen for the first time. verifyHost() gathers the lines that apply to
 * the host from the read-only files and then from its own file, and judges them in a fixed order:
 * revocations, certificate authorities, plain keys, and finally recording. It returns true or
 * throws through refuse(), never false. One mutex covers the whole sequence within the process,
 * and a file lock covers the append against other processes that take the same lock. New keys are
 * written only to the own file.
 */
#include "ssh/client/KnownHostsVerification.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>

#include "ssh/common/Base64.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/Log.h"
#include "ssh/common/Properties.h"
#include "ssh/common/SecureFiles.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/OpenSshCertificate.h"
#include "ssh/keys/SshKeyFingerprint.h"
#include "ssh/keys/SshPublicKey.h"

namespace tarnwell::ssh {

namespace fs = std::filesystem;

namespace {

// A known_hosts file larger than this is not a hand-kept list; it is skipped rather than read.
constexpr std::uintmax_t kMaxFileSize = 64u * 1024 * 1024;

// None is an ordinary line that pins a key; the other two stand for the "@revoked" and
// "@cert-authority" prefixes, which give the key on the line a different meaning.
enum class Marker { None, Revoked, CertAuthority };

// One known_hosts line that has already matched the host being checked. `blob` is the decoded key
// and is what comparisons use; `algorithm` is the text from the line, used for messages and for
// knownAlgorithms().
struct Entry {
    Marker marker = Marker::None;
    std::string hosts;
    std::string algorithm;
    std::vector<std::uint8_t> blob;
    std::string where;  // "<file> line <n>", for messages
};

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// through as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Glob match with "*" and "?", iterative (backtracks only to the last star), so a hostile
// pattern costs at most |pattern| * |text|.
bool globMatch(std::string_view pattern, std::string_view text) {
    // `star` remembers the last "*" and `mark` the text position it has swallowed up to. For "*b"
    // against "abb", the star first takes "a", then "b" matches the middle letter but text
    // remains; the fallback lets the star take "ab", and the final "b" matches.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // Once the text is used up, leftover stars can match nothing; any other leftover pattern
    // character means no match.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

std::optional<std::array<std::uint8_t, 20>> hmacSha1(std::span<const std::uint8_t> key,
                                                      std::string_view data) {
    std::array<std::uint8_t, 20> out{};
    std::size_t len = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(),
                  reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
                  out.size(), &len) == nullptr ||
        len != out.size()) {
        return std::nullopt;
    }
    return out;
}

// The field must start with "|1|", which the caller has checked, and `host` must already be in
// lower case, because hashHostName() lowers the name before hashing. A malformed field counts as
// no match rather than an error.
bool matchesHashed(std::string_view field, std::string_view host) {
    // "|1|" salt "|" hash
    const std::string_view rest = field.substr(3);
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) {
        return false;
    }
    const auto salt = Base64::decode(rest.substr(0, bar));
    const auto hash = Base64::decode(rest.substr(bar + 1));
    // The size test also guards the comparison below, which reads 20 bytes from the decoded hash.
    if (!salt || !hash || hash->size() != 20) {
        return false;
    }
    const auto mac = hmacSha1(*salt, host);
    return mac && CRYPTO_memcmp(mac->data(), hash->data(), mac->size()) == 0;
}

// Splits on runs of spaces and tabs, so no field is empty and callers may look at its first
// character. The results are views into `line` and become invalid when it changes.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        if (i > start) {
            out.push_back(line.substr(start, i - start));
        }
    }
    return out;
}

// The entries of one file that apply to `host`; a missing file has none, an unreadable line is
// skipped (a hand-edited file must not lock the user out of every host).
std::vector<Entry> readEntries(const fs::path& path, const std::string& host) {
    std::vector<Entry> out;
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as existing and goes on
    // to the read, where a failure is logged instead of passing silently as a missing file.
    if (!fs::exists(fs::symlink_status(path, ec)) || ec) {
        return out;
    }
    // Opened without waiting and judged by the descriptor, so a FIFO or device put at the path
    // is skipped instead of holding the connect.
    platform::SecureBytes text;
    try {
        text = SecureFiles::read(path, kMaxFileSize);
    } catch (const std::exception& e) {
        Log::warn("Known hosts file {} is not read: {}", path.string(), e.what());
        return out;
    }
    std::istringstream in(std::string(reinterpret_cast<const char*>(text.data()), text.size()));
    std::string line;
    // Counts every line, including blank ones and comments, so the number in messages is the one
    // an editor shows.
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        auto f = fields(line);
        if (f.empty() || f[0][0] == '#') {
            continue;
        }
        Entry e;
        if (f[0][0] == '@') {
            if (f[0] == "@revoked") {
                e.marker = Marker::Revoked;
            } else if (f[0] == "@cert-authority") {
                e.marker = Marker::CertAuthority;
            } else {
                // A line with an unknown marker is skipped whole; reading it as a plain line would
                // give its key a meaning the line did not state.
                continue;
            }
            // With the marker removed, host, algorithm and key sit at indexes 0, 1 and 2 for
            // marked and plain lines alike. "@revoked * ssh-rsa AAAA" goes from four fields to
            // three.
            f.erase(f.begin());
        }
        // Anything after the third field is a free comment and is ignored. The host is tested
        // before the key is decoded, so bad keys of other hosts are not reported.
        if (f.size() < 3 || !KnownHostsVerification::matchesHostField(f[0], host)) {
            continue;
        }
        auto blob = Base64::decode(f[2]);
        if (!blob || blob->empty()) {
            Log::debug("Skipping an unreadable key at {} line {}", path.string(), number);
            continue;
        }
        e.hosts = std::string(f[0]);
        e.algorithm = std::string(f[1]);
        e.blob = std::move(*blob);
        e.where = path.string() + " line " + std::to_string(number);
        out.push_back(std::move(e));
    }
    return out;
}

// The name a key blob starts with ("ssh-rsa" for every RSA signature name).
std::string blobAlgorithm(std::span<const std::uint8_t> blob) {
    try {
        ByteArrayReader reader(blob);
        return reader.readString();
    } catch (const std::exception&) {
        return {};
    }
}

// The host part of a known-hosts name: "[h]:port" gives h.
std::string bareHost(const std::string& name) {
    // For "[db1]:2222" the "]:" is found at index 4, and the 3 characters from index 1 give "db1".
    // A name without brackets is returned unchanged.
    if (name.size() > 2 && name[0] == '[') {
        const auto close = name.find("]:");
        if (close != std::string::npos) {
            return name.substr(1, close - 1);
        }
    }
    return name;
}

// Logs and throws the same text, so callers can treat it as the end of the check; no code after a
// call to it runs.
[[noreturn]] void refuse(const std::string& message) {
    Log::warn("{}", message);
    throw SshException(message, SshException::KEY_EXCHANGE_FAILED);
}

// Why `cert` is not a valid host certificate for `host` now, or nothing.
std::optional<std::string> certificateProblem(const OpenSshCertificate& cert,
                                              const std::string& host) {
    if (!cert.isHostCertificate()) {
        return "it is not a host certificate";
    }
    // Seconds since the epoch, the unit in which the certificate states its limits. The start is
    // inclusive and the end exclusive: with limits 100 and 200, times 100 to 199 are valid.
    const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
    if (now < cert.getValidAfter().unsignedValue()) {
        return "it is not yet valid";
    }
    if (now >= cert.getValidBefore().unsignedValue()) {
        return "it has expired";
    }
    const auto& principals = cert.getPrincipals();
    // Principals are names without a port, so the port is dropped before comparing. The comparison
    // ignores ASCII case but is otherwise exact; wildcards are not expanded as they are in a hosts
    // field.
    const std::string name = lower(bareHost(host));
    if (!principals.empty() &&
        std::none_of(principals.begin(), principals.end(),
                     [&](const std::string& p) { return lower(p) == name; })) {
        return "its principals do not include " + name;
    }
    if (!cert.getCriticalOptions().empty()) {
        return "it carries critical options, which no host certificate may";
    }
    return std::nullopt;
}

}  // namespace

// Delegates with the two default locations under the home directory: the first is the file new
// keys are written to, while the user's OpenSSH file is only read.
KnownHostsVerification::KnownHostsVerification()
    : KnownHostsVerification(fs::path(Properties::get("user.home", "")) / ".halvard-mcp" /
                                 "known_hosts",
                             {fs::path(Properties::get("user.home", "")) / ".ssh" / "known_hosts"}) {
}

KnownHostsVerification::KnownHostsVerification(fs::path file, std::vector<fs::path> readOnlyFiles)
    : file_(std::move(file)), readOnly_(std::move(readOnlyFiles)) {}

// Tests a comma-separated pattern list or a single hashed name. A matching "!" pattern rejects the
// host at once, wherever it stands: "*.lan,!db.lan" accepts web.lan but not db.lan. A list with
// only negated patterns matches nothing.
bool KnownHostsVerification::matchesHostField(std::string_view field, std::string_view host) {
    const std::string name = lower(host);
    if (field.rfind("|1|", 0) == 0) {
        return matchesHashed(field, name);
    }
    bool matched = false;
    std::size_t start = 0;
    // The last pattern sets `comma` to the field's size and `start` one past it, which ends the
    // loop.
    while (start <= field.size()) {
        auto comma = field.find(',', start);
        if (comma == std::string_view::npos) {
            comma = field.size();
        }
        std::string_view pattern = field.substr(start, comma - start);
        start = comma + 1;
        const bool negated = !pattern.empty() && pattern[0] == '!';
        if (negated) {
            pattern.remove_prefix(1);
        }
        if (pattern.empty() || !globMatch(lower(pattern), name)) {
            continue;
        }
        if (negated) {
            return false;
        }
        matched = true;
    }
    return matched;
}

// Builds the hashed form that matchesHostField() recognizes. The name is lowered first because
// lookups hash the lowered name; otherwise a name with capitals would never be found again.
std::string KnownHostsVerification::hashHostName(std::string_view host,
                                                 std::span<const std::uint8_t> salt) {
    const auto mac = hmacSha1(salt, lower(host));
    if (!mac) {
        throw SshException("HMAC-SHA1 is not available to hash a host name",
                           SshException::JCE_ERROR);
    }
    return "|1|" + Base64::encodeBytes(salt) + "|" + Base64::encodeBytes(*mac);
}

// Turns an IOException from the folder or file check into false, with the reason in `why` if the
// caller wants it. Other exceptions pass through.
bool KnownHostsVerification::ownFolderTrusted(std::string* why) const {
    try {
        SecureFiles::checkPrivateDirectory(file_.parent_path());
        SecureFiles::checkPrivateFile(file_);
        return true;
    } catch (const IOException& e) {
        if (why != nullptr) {
            *why = e.what();
        }
        return false;
    }
}

// Lists the algorithm names from plain lines for the host, each once, in the order found. Unlike
// verifyHost() it does not refuse when the own folder fails its check; it leaves that file out and
// answers from the read-only ones.
std::vector<std::string> KnownHostsVerification::knownAlgorithms(const std::string& host) {
    std::lock_guard lock(mutex_);
    std::vector<fs::path> files = readOnly_;
    if (ownFolderTrusted(nullptr)) {
        files.push_back(file_);
    }
    std::vector<std::string> out;
    for (const auto& path : files) {
        for (const auto& e : readEntries(path, host)) {
            if (e.marker == Marker::None &&
                std::find(out.begin(), out.end(), e.algorithm) == out.end()) {
                out.push_back(e.algorithm);
            }
        }
    }
    return out;
}

bool KnownHostsVerification::verifyHost(const std::string& host, const SshPublicKey& key) {
    const auto* cert = dynamic_cast<const OpenSshCertificate*>(&key);
    // For a certificate the key inside it is what gets compared and recorded, so a pinned host
    // still matches after its certificate is reissued for the same key.
    const SshPublicKey& plain = cert != nullptr ? *cert->getCertifiedKey() : key;
    const std::vector<std::uint8_t> blob = plain.getEncoded();
    const std::string algorithm = blobAlgorithm(blob);
    const std::string fingerprint = SshKeyFingerprint::getFingerprint(blob);
    const std::vector<std::uint8_t> caBlob =
        cert != nullptr && cert->getSignedBy() ? cert->getSignedBy()->getEncoded()
                                                : std::vector<std::uint8_t>{};

    // Held from reading to recording, so two connections in this process cannot both find a host
    // unknown and record different keys for it. record() relies on this and takes no lock of its
    // own.
    std::lock_guard lock(mutex_);
    // A line in a folder that others may rewrite pins nothing, and a key recorded there would
    // not stay: such a folder is refused for reading as for writing.
    if (std::string why; !ownFolderTrusted(&why)) {
        refuse("The host key of " + host + " cannot be checked: " + why);
    }
    std::vector<Entry> entries;
    for (const auto& path : readOnly_) {
        auto e = readEntries(path, host);
        entries.insert(entries.end(), std::make_move_iterator(e.begin()),
                       std::make_move_iterator(e.end()));
    }
    auto own = readEntries(file_, host);
    entries.insert(entries.end(), std::make_move_iterator(own.begin()),
                   std::make_move_iterator(own.end()));

    // Revocations from all files are looked at before anything can accept the key, so a "@revoked"
    // line wins even over a matching plain line that comes earlier. It applies to the hosts named
    // on its line, as readEntries() has already filtered by host.
    for (const auto& e : entries) {
        if (e.marker != Marker::Revoked) {
            continue;
        }
        if (e.blob == blob) {
            refuse("The " + algorithm + " host key " + fingerprint + " of " + host +
                   " is revoked (" + e.where + ")");
        }
        if (!caBlob.empty() && e.blob == caBlob) {
            refuse("The host certificate of " + host + " is signed by a revoked CA key " +
                   SshKeyFingerprint::getFingerprint(caBlob) + " (" + e.where + ")");
        }
    }

    // Once a listed CA has signed the certificate, its problems are final: an expired one is
    // refused even if the key inside is also recorded as a plain key.
    if (cert != nullptr) {
        for (const auto& e : entries) {
            if (e.marker == Marker::CertAuthority && !caBlob.empty() && e.blob == caBlob) {
                if (auto problem = certificateProblem(*cert, host)) {
                    refuse("The host certificate of " + host + " (" + algorithm + " key " +
                           fingerprint + ") is refused: " + *problem);
                }
                Log::debug("Host certificate of {} accepted by the CA at {}", host, e.where);
                return true;
            }
        }
        // No CA vouches for it: the certified key stands on its own, as a plain key would.
    }

    // A host may have several recorded keys and one match is enough; the others are collected only
    // for the message.
    std::vector<const Entry*> recorded;
    for (const auto& e : entries) {
        if (e.marker == Marker::None) {
            if (e.blob == blob) {
                return true;
            }
            recorded.push_back(&e);
        }
    }
    // One plain line for the host is enough to rule out recording, so a new key is refused even
    // when its algorithm differs from the recorded one.
    if (!recorded.empty()) {
        std::string known;
        for (const Entry* e : recorded) {
            known += (known.empty() ? "" : ", ") + e->algorithm + " at " + e->where;
        }
        refuse("The host key of " + host + " has changed: it offered the " + algorithm +
               " key " + fingerprint + ", but the known hosts record another key (" + known +
               "). If the server's key was changed on purpose, remove the old line.");
    }
    // Reached only when no plain line names the host. The key is accepted on first contact even if
    // it cannot be stored, in which case the next connection finds the host unknown again.
    record(host, algorithm, blob);
    return true;
}

// Appends one line for a new host. Failures are logged and not thrown, because the caller has
// already decided to accept the key.
void KnownHostsVerification::record(const std::string& host, std::string_view algorithm,
                                    std::span<const std::uint8_t> blob) {
    const std::string line = lower(host) + " " + std::string(algorithm) + " " +
                             Base64::encodeBytes(blob) + "\n";
    try {
        SecureFiles::ensurePrivateDirectory(file_.parent_path());
    } catch (const IOException& e) {
        Log::warn("Could not record the host key of {} in {}: {}", host, file_.string(),
                  std::string(e.what()));
        return;
    }
    // In the folder just made private, through its descriptor: whoever may rename a folder
    // above it cannot have the key written elsewhere.
    FileDescriptor opened;
    try {
        opened = SecureFiles::openToAppend(file_);
    } catch (const IOException& e) {
        Log::warn("Could not record the host key of {} in {}: {}", host, file_.string(),
                  std::string(e.what()));
        return;
    }
    const int fd = opened.get();
    // Waits for the lock before the file is read again, so a line written by another process that
    // holds it is seen below. The mode is set on the open descriptor, which also tightens a file
    // that already existed with wider permissions.
    bool ok = ::flock(fd, LOCK_EX) == 0 && ::fchmod(fd, 0600) == 0;
    // Another process may have recorded the host meanwhile; a second line would be harmless,
    // but it would make a later change report list the key twice.
    bool present = false;
    // The file is read again by its path while the lock is held. An flock belongs to the open file
    // description, so closing that second descriptor does not release it.
    for (const auto& e : readEntries(file_, host)) {
        present = present || (e.marker == Marker::None && std::equal(e.blob.begin(), e.blob.end(),
                                                                     blob.begin(), blob.end()));
    }
    if (ok && !present) {
        std::string text = line;
        const off_t end = ::lseek(fd, 0, SEEK_END);
        // A hand-edited file may lack its final newline, and the new entry would then run into the
        // last line and spoil both. The last byte is read to find out; for an empty file the
        // preset newline means nothing is inserted.
        char last = '\n';
        if (end > 0 && ::pread(fd, &last, 1, end - 1) == 1 && last != '\n') {
            text.insert(text.begin(), '\n');
        }
        // Written in a single call, and a short write counts as failure, so success is reported
        // only for a complete line.
        ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Closing the descriptor also releases the lock, so other processes do not wait while this one
    // logs.
    opened.reset();
    if (!ok) {
        Log::warn("Could not record the host key of {} in {}", host, file_.string());
    } else if (!present) {
        Log::info("Recorded the {} host key of {} in {}", std::string(algorithm), host,
                  file_.string());
    }
}

}  // namespace tarnwell::ssh
