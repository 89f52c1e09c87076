/*
 * Resolves "abfs" URIs to files of registered local file systems. A URI is split into its parts,
 * checked rule by rule and its path decoded; getPath then finds the factory registered for the
 * authority and asks it for the path below its home. The table of factories is shared by the whole
 * process and guarded by its own mutex, so a factory must be registered before a URI with its
 * authority can be resolved.
 */
#include "ssh/sftp/AbstractFileNIOProvider.h"

#include <map>
#include <mutex>
#include <optional>

#include "ssh/common/Utils.h"

namespace tarnwell::ssh {

namespace {

// A URI split as RFC 3986 does (scheme ":" ["//" authority] path ["?" query] ["#" fragment]);
// the parts that are absent stay absent.
struct UriParts {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

[[noreturn]] void invalid(const std::string& text) { throw IllegalArgumentException(text); }

bool schemeChar(char c, bool first) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

UriParts split(std::string_view uri) {
    for (size_t i = 0; i < uri.size(); ++i) {
        const auto c = static_cast<unsigned char>(uri[i]);
        if (c <= 0x20 || c == 0x7F) {
            invalid("Invalid URI: illegal character at index " + std::to_string(i));
        }
        // Both digits are checked here because decodePath later reads two characters after each
        // '%' without a test of its own. A text ending in "%4" is refused.
        if (c == '%' && (i + 2 >= uri.size() || Utils::hexDigitValue(uri[i + 1]) < 0 ||
                         Utils::hexDigitValue(uri[i + 2]) < 0)) {
            invalid("Invalid URI: malformed escape at index " + std::to_string(i));
        }
    }
    UriParts parts;
    std::string_view rest = uri;
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        bool valid = true;
        for (size_t i = 0; i < colon; ++i) valid = valid && schemeChar(rest[i], i == 0);
        // With a bad scheme character the text stays whole and the scheme absent, which checked
        // then reports as a wrong scheme.
        if (valid) {
            parts.scheme = std::string(rest.substr(0, colon));
            rest.remove_prefix(colon + 1);
        }
    }
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const size_t question = rest.find('?'); question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const size_t slash = rest.find('/');
        if (slash != 0) parts.authority = std::string(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    parts.path = std::string(rest);
    return parts;
}

// Decodes in one pass, so "%2541" becomes "%41" and not "A". It runs after the split, which is why
// an escaped separator stays part of the name: "/x%3Fy" becomes "/x?y" without starting a query.
std::string decodePath(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%') {
            out += static_cast<char>(Utils::hexDigitValue(raw[i + 1]) * 16 +
                                     Utils::hexDigitValue(raw[i + 2]));
            i += 2;
        } else {
            out += raw[i];
        }
    }
    // A NUL would cut the name short where it reaches the file system.
    if (out.find('\0') != std::string::npos) invalid("Invalid URI: the path holds a NUL");
    return out;
}

UriParts checked(std::string_view uri) {
    UriParts parts = split(uri);
    if (parts.scheme != AbstractFileNIOProvider::SCHEME) invalid("URI must have abfs scheme");
    if (!parts.authority) invalid("URI must have an authority");
    if (parts.path.empty()) invalid("URI must have a path");
    if (parts.query) invalid("URI must not have a query part");
    if (parts.fragment) invalid("URI must not have a fragment part");
    parts.path = decodePath(parts.path);
    return parts;
}

struct FileSystems {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<AbstractFileFactory>> byAuthority;
};

FileSystems& fileSystems() {
    // The shared pointer is copied under the lock and used after its release. The factory thus
    // stays alive for getFile even if another thread unregisters it meanwhile, and a slow getFile
    // doesn't block the table.
    static FileSystems table;
    return table;
}

}  // namespace

AbstractFileURI::AbstractFileURI(std::string_view uri) {
    UriParts parts = checked(uri);
    authority_ = std::move(*parts.authority);
    path_ = std::move(parts.path);
}

void AbstractFileURI::validate(std::string_view uri) { checked(uri); }

std::shared_ptr<AbstractFile> AbstractFileNIOProvider::getPath(std::string_view uri) const {
    const AbstractFileURI parsed(uri);
    std::shared_ptr<AbstractFileFactory> fileSystem;
    {
        auto& table = fileSystems();
        std::lock_guard lock(table.lock);
        if (auto it = table.byAuthority.find(parsed.authority()); it != table.byAuthority.end()) {
            fileSystem = it->second;
        }
    }
    if (!fileSystem) {
        throw IOException("No file system is registered for the authority " + parsed.authority());
    }
    // The path names a place inside the file system, so it resolves against the home.
    std::string_view inside = parsed.path();
    while (!inside.empty() && inside.front() == '/') inside.remove_prefix(1);
    // With its leading slashes gone the text can't be taken as an absolute path: "//etc" asks for
    // "etc" below the home, and "/" asks for "", the home itself.
    return fileSystem->getFile(std::string(inside));
}

bool AbstractFileNIOProvider::registerFileSystem(const std::string& authority,
                                                 std::shared_ptr<AbstractFileFactory> fileSystem) {
    auto& table = fileSystems();
    std::lock_guard lock(table.lock);
    // emplace leaves an existing entry as it is, so the first registration wins until it is
    // unregistered.
    return table.byAuthority.emplace(authority, std::move(fileSystem)).second;
}

bool AbstractFileNIOProvider::unregisterFileSystem(const std::string& authority) {
    auto& table = fileSystems();
    std::lock_guard lock(table.lock);
    return table.byAuthority.erase(authority) > 0;
}

}  // namespace tarnwell::ssh
