#include "device/ServerUrlNormalizer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

#include "device/DeviceEncoding.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::device::ServerUrlNormalizer {
namespace {

// A URI syntax fault (the text is no URI at all).
struct SyntaxError {};
// A server-based authority that does not parse; the authority may still be registry-based.
struct ServerAuthorityError {};

// Compares ASCII ranges directly, so the result does not depend on the locale and is false for
// bytes of non-ASCII characters.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
    return isAlnum(c) || std::string_view("-_.!~*'()").find(c) != std::string_view::npos;
}
bool in(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Length of an escape ("%XX") or of one visible non-ASCII character at i; 0 when neither.
std::size_t escapeAt(std::string_view s, std::size_t i) {
    if (s[i] == '%') {
        // Both hex digits must be present: "%4" at the end of the text gives 0, which makes allOf
        // reject the text.
        return i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]) ? 3 : 0;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        return 0;
    }
    // The lead byte tells the sequence length; a stray continuation byte (0x80 to 0xBF) gets 0 and
    // is refused.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || len > 4 || i + len > s.size()) {
        return 0;
    }
    // Keeps the payload bits of the lead byte. For C3 A9 the length is 2, the mask 0x1F leaves 3,
    // and the next byte makes it (3 << 6) | 0x29 = U+00E9.
    std::uint32_t cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (d & 0x3F);
    }
    // A code point written with more bytes than it needs is refused: C1 81 would decode to 0x41,
    // which is below 0x80.
    bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    bool space = cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                 cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    bool control = cp <= 0x9F;
    if (overlong || space || control || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

// Whether every character of s is in the class (single characters by pred, plus escapes and
// visible non-ASCII characters).
template <typename Pred>
bool allOf(std::string_view s, Pred pred) {
    for (std::size_t i = 0; i < s.size();) {
        // The class is asked first, so escapeAt sees only characters outside it. An empty text
        // passes.
        if (pred(s[i])) {
            ++i;
            continue;
        }
        std::size_t e = escapeAt(s, i);
        if (e == 0) {
            return false;
        }
        i += e;
    }
    return true;
}

bool isUric(char c) { return isUnreserved(c) || in(c, ";/?:@&=+$,[]"); }
bool isPathChar(char c) { return isUnreserved(c) || in(c, ":@&=+$,;/"); }
bool isUserInfoChar(char c) { return isUnreserved(c) || in(c, ";:&=+$,"); }
// Applied to the whole authority before it is split, so it has to admit user-info characters as
// well as host, port and bracket characters.
bool isServerChar(char c) { return isUserInfoChar(c) || in(c, ".:@[]-"); }
bool isRegNameChar(char c) { return isUnreserved(c) || in(c, "$,;:@&=+"); }

struct Authority {
    bool hasHost = false;
    std::string host;
    // -1 means no port was named; 0 is a real value and is written out by normalize.
    long port = -1;
    bool hasUserInfo = false;
};

// Dotted quad of exactly four bytes, each of at most three digits and at most 255; returns the
// end, or npos when the text there is no such address.
std::size_t scanIpv4(std::string_view s, std::size_t p) {
    // m marks the end of the run of digits and dots; the four parts must use up exactly this run.
    std::size_t m = p;
    while (m < s.size() && (isDigit(s[m]) || s[m] == '.')) {
        ++m;
    }
    if (m == p) {
        return std::string_view::npos;
    }
    std::size_t q = p;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (q >= m || s[q] != '.') {
                return std::string_view::npos;
            }
            ++q;
        }
        std::size_t start = q;
        long value = 0;
        while (q < m && isDigit(s[q])) {
            // The value stops growing once it passes 255, so a long digit run cannot overflow and
            // still fails the check below.
            value = value > 255 ? value : value * 10 + (s[q] - '0');
            ++q;
        }
        if (q == start || value > 255) {
            return std::string_view::npos;
        }
    }
    if (q < m) {
        return std::string_view::npos;
    }
    if (q < s.size() && s[q] != ':') {
        return std::string_view::npos;
    }
    return q;
}

// RFC 2396 host name: labels of letters, digits and inner hyphens; in a name of several labels
// the last begins with a letter; a trailing dot is allowed.
std::size_t scanHostname(std::string_view s, std::size_t p) {
    std::size_t start = p;
    // Start of the latest label. For "example.com:8443" it ends as 8, the "c" of "com", and the
    // scan returns 11.
    std::size_t last = std::string_view::npos;
    while (p < s.size()) {
        if (!isAlnum(s[p])) {
            break;
        }
        last = p;
        ++p;
        while (p < s.size() && (isAlnum(s[p]) || s[p] == '-')) {
            ++p;
        }
        if (s[p - 1] == '-') {
            throw ServerAuthorityError{};
        }
        if (p < s.size() && s[p] == '.') {
            ++p;
        } else {
            break;
        }
    }
    // Catches characters no label may hold, such as "_", and the empty label in "a..b".
    if (p < s.size() && s[p] != ':') {
        throw ServerAuthorityError{};
    }
    if (last == std::string_view::npos) {
        throw ServerAuthorityError{};
    }
    // last > start means several labels, so "123" passes alone but "1.2.3" does not, which keeps
    // malformed IPv4 addresses from passing as names.
    if (last > start && !isAlpha(s[last])) {
        throw ServerAuthorityError{};
    }
    return p;
}

Authority parseServer(std::string_view s) {
    Authority a;
    std::size_t p = 0;
    // User-info ends at the first "@"; a second one is left in the host part and fails there.
    std::size_t at = s.find('@');
    if (at != std::string_view::npos) {
        if (!allOf(s.substr(0, at), isUserInfoChar)) {
            throw ServerAuthorityError{};
        }
        a.hasUserInfo = true;
        p = at + 1;
    }
    if (p < s.size() && s[p] == '[') {
        std::size_t close = s.find(']', p);
        if (close == std::string_view::npos) {
            throw ServerAuthorityError{};
        }
        // inet_pton needs a terminated string, hence the copy of the text between the brackets.
        std::string literal(s.substr(p + 1, close - p - 1));
        in6_addr addr{};
        if (literal.empty() || inet_pton(AF_INET6, literal.c_str(), &addr) != 1) {
            throw ServerAuthorityError{};
        }
        // The brackets stay part of the host, the form that isLoopbackHost and the output of
        // normalize expect.
        a.host = std::string(s.substr(p, close - p + 1));
        p = close + 1;
    } else {
        std::size_t q = scanIpv4(s, p);
        // IPv4 is tried first; a failed try returns npos, whereas scanHostname throws.
        if (q == std::string_view::npos) {
            q = scanHostname(s, p);
        }
        a.host = std::string(s.substr(p, q - p));
        p = q;
    }
    if (p < s.size() && s[p] == ':') {
        ++p;
        std::size_t q = p;
        long port = 0;
        while (q < s.size() && isDigit(s[q])) {
            port = port * 10 + (s[q] - '0');
            // Tested after each digit, so an overlong number is refused before the rest is read.
            if (port > 2147483647L) {
                throw ServerAuthorityError{};
            }
            ++q;
        }
        if (q < s.size()) {
            throw ServerAuthorityError{};
        }
        // A colon without digits is accepted and leaves the port at -1, so "host:" is written back
        // as "host".
        if (q > p) {
            a.port = port;
        }
        p = q;
    }
    if (p < s.size()) {
        throw ServerAuthorityError{};
    }
    a.hasHost = true;
    return a;
}

Authority parseAuthority(std::string_view s) {
    // Both classes are tested up front because a failed server parse is final only when the text
    // cannot be a registry name either. "my_host" falls back and ends as a missing host, while a
    // bad "[...]" literal is a syntax fault, since brackets are not registry characters.
    bool serverChars = allOf(s, isServerChar);
    bool regChars = allOf(s, isRegNameChar);
    if (serverChars) {
        try {
            return parseServer(s);
        } catch (const ServerAuthorityError&) {
            if (!regChars) {
                throw SyntaxError{};
            }
        }
    }
    if (!regChars) {
        throw SyntaxError{};
    }
    return Authority{};  // registry-based: no host
}

struct Uri {
    std::string scheme;
    Authority authority;
    std::string path;
    bool hasQuery = false;
    bool hasFragment = false;
};

Uri parse(std::string_view text) {
    Uri uri;
    // normalize guarantees a scheme at the front by the time it calls this, so the first "://" is
    // the one that ends it.
    std::size_t colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) {
        throw SyntaxError{};
    }
    for (std::size_t i = 0; i < colon; ++i) {
        if (!isAlnum(text[i]) && !in(text[i], "+-.")) {
            throw SyntaxError{};
        }
    }
    uri.scheme = std::string(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 3);
    if (rest.empty()) {
        throw SyntaxError{};  // an authority is expected
    }
    // The fragment is cut off before the query is looked for, because a "?" after "#" belongs to
    // the fragment.
    std::size_t hash = rest.find('#');
    std::string_view beforeFragment = rest.substr(0, hash);
    if (hash != std::string_view::npos) {
        uri.hasFragment = true;
        if (!allOf(rest.substr(hash + 1), isUric)) {
            throw SyntaxError{};
        }
    }
    std::size_t question = beforeFragment.find('?');
    std::string_view hier = beforeFragment.substr(0, question);
    if (question != std::string_view::npos) {
        // Only the presence is kept, as normalize refuses any query or fragment; the text is still
        // checked so that a malformed one counts as a syntax fault.
        uri.hasQuery = true;
        if (!allOf(beforeFragment.substr(question + 1), isUric)) {
            throw SyntaxError{};
        }
    }
    std::size_t slash = hier.find('/');
    std::string_view authority = hier.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : hier.substr(slash);
    if (!authority.empty()) {
        uri.authority = parseAuthority(authority);
    }
    if (!allOf(path, isPathChar)) {
        throw SyntaxError{};
    }
    // The decoded path: escapes become their bytes.
    for (std::size_t i = 0; i < path.size(); ++i) {
        // allOf has already proved that two hex digits follow each "%", so stoi cannot fail.
        if (path[i] == '%' && i + 2 < path.size()) {
            uri.path += static_cast<char>(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            uri.path += path[i];
        }
    }
    return uri;
}

// The scheme test of the trimmed text: a letter, letters, digits, "+", "." or "-", then "://",
// then anything but a line terminator.
bool startsWithScheme(std::string_view s) {
    if (s.empty() || !isAlpha(s[0])) {
        return false;
    }
    std::size_t i = 1;
    while (i < s.size() && (isAlnum(s[i]) || in(s[i], "+.-"))) {
        ++i;
    }
    if (s.substr(i, 3) != "://") {
        return false;
    }
    std::string_view rest = s.substr(i + 3);
    return rest.find_first_of("\n\r") == std::string_view::npos &&
           rest.find("\xC2\x85") == std::string_view::npos &&
           rest.find("\xE2\x80\xA8") == std::string_view::npos &&
           rest.find("\xE2\x80\xA9") == std::string_view::npos;
}

[[noreturn]] void fail(const std::string& message) { throw ssh::IllegalArgumentException(message); }

}  // namespace

bool isLoopbackHost(std::string_view host) {
    // Works on the text alone, with no name lookup: a name other than "localhost" that happens to
    // resolve to this machine gives false.
    std::string h = DeviceEncoding::toLowerAscii(host);
    // "localhost." is the same name in fully qualified form.
    if (!h.empty() && h.back() == '.') {
        h.pop_back();
    }
    if (h == "localhost") {
        return true;
    }
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
        in6_addr addr{};
        return inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &addr) == 1 &&
               IN6_IS_ADDR_LOOPBACK(&addr);
    }
    in_addr v4{};
    return inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string normalize(const std::optional<std::string>& address) {
    if (!address) {
        fail("Server URL cannot be blank");
    }
    return normalize(std::string_view(*address));
}

std::string normalize(std::string_view address) {
    if (DeviceEncoding::isBlank(address)) {
        fail("Server URL cannot be blank");
    }
    std::string_view trimmed = address;
    // The unsigned cast keeps UTF-8 bytes of 0x80 and above from counting as negative and being
    // trimmed.
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 32) {
        trimmed.remove_prefix(1);
    }
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 32) {
        trimmed.remove_suffix(1);
    }
    std::string candidate =
        startsWithScheme(trimmed) ? std::string(trimmed) : "https://" + std::string(trimmed);
    Uri uri;
    try {
        uri = parse(candidate);
    } catch (const SyntaxError&) {
        // Quotes the address as passed, not the trimmed or prefixed candidate.
        throw ssh::IllegalArgumentException(
            "Invalid server URL: " + std::string(address),
            std::make_exception_ptr(ssh::IllegalArgumentException(
                std::string("Malformed URI"))));
    }
    std::string scheme = DeviceEncoding::toLowerAscii(uri.scheme);
    if (scheme != "https" && scheme != "http") {
        fail("Server URL scheme must be http or https");
    }
    if (!uri.authority.hasHost) {
        fail("Server URL must include a host");
    }
    if (!(uri.path.empty() || uri.path == "/" || DeviceEncoding::isBlank(uri.path))) {
        fail("Server URL must not include a path");
    }
    if (uri.hasQuery || uri.hasFragment || uri.authority.hasUserInfo) {
        fail("Server URL must not include user-info, query, or fragment");
    }
    const std::string& host = uri.authority.host;
    if (scheme == "http" && !isLoopbackHost(host)) {
        fail("Invalid server URL: " + std::string(address) +
             " (plain http is accepted only for localhost; use https)");
    }
    std::string out = scheme + "://";
    if (host.find(':') != std::string::npos && host.front() != '[') {
        out += "[" + host + "]";
    } else {
        out += host;
    }
    // A named port is kept even when it is the scheme's default, so URLs with and without ":443"
    // stay different.
    if (uri.authority.port >= 0) {
        out += ":" + std::to_string(uri.authority.port);
    }
    return out;
}

}  // namespace tarnwell::device::ServerUrlNormalizer
