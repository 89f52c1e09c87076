/*
 * Decides whether header values and bind addresses name the loopback interface, and picks media
 * types out of Content-Type and Accept values. Letter case is folded for ASCII only, independent
 * of the locale. An origin is reduced to its authority and passed to isLoopbackAuthority(), which
 * compares the host as text, while isLoopbackBindAddress() parses numeric addresses and so accepts
 * more of them.
 */
#include "mcp/HttpHeaderValues.h"

#include <arpa/inet.h>

namespace tarnwell::mcp {

namespace {

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return true;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Judges the form only: "99999" passes, while an empty string or "+80" does not.
bool isPort(std::string_view digits) {
    if (digits.empty() || digits.size() > 5)
        return false;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

}  // namespace

bool isLoopbackAuthority(std::string_view authority) {
    std::string_view host;
    std::string_view rest;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
    } else {
        // "localhost:80" splits into "localhost" and ":80". An unbracketed "::1" splits at its
        // first colon into an empty host and the rest "::1", whose tail ":1" is no port, so it is
        // refused.
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (!rest.empty() && (rest.front() != ':' || !isPort(rest.substr(1))))
        return false;
    return equalsIgnoreCase(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

bool isLoopbackOrigin(std::string_view origin) {
    std::string_view rest;
    if (origin.size() > 7 && equalsIgnoreCase(origin.substr(0, 7), "http://")) {
        rest = origin.substr(7);
    } else if (origin.size() > 8 && equalsIgnoreCase(origin.substr(0, 8), "https://")) {
        rest = origin.substr(8);
    } else {
        return false;  // includes the opaque origin "null"
    }
    // Only one slash goes; with a path, as in "localhost/app", the remainder equals no accepted
    // host and fails.
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    return isLoopbackAuthority(rest);
}

bool isLoopbackBindAddress(std::string_view host) {
    std::string h(host);
    for (auto& c : h)
        c = lowerAscii(c);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    if (h == "localhost")
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool mediaTypeIs(std::string_view contentType, std::string_view type) {
    // Without a ';' find returns npos, and substr then keeps the whole value.
    return equalsIgnoreCase(trimBlanks(contentType.substr(0, contentType.find(';'))), type);
}

// "Text/HTML;q=0.8, , image/png" yields "text/html" and "image/png"; the empty item is skipped.
// The view handed to the callback points into lowered, which the next item overwrites, so the
// callback must copy what it keeps.
void forEachMediaRange(std::string_view accept, const std::function<void(std::string_view)>& each) {
    std::string lowered;
    while (true) {
        const auto comma = accept.find(',');
        const std::string_view item = accept.substr(0, comma);
        const std::string_view range = trimBlanks(item.substr(0, item.find(';')));
        if (!range.empty()) {
            lowered.assign(range);
            for (auto& c : lowered)
                c = lowerAscii(c);
            each(lowered);
        }
        if (comma == std::string_view::npos)
            return;
        accept.remove_prefix(comma + 1);
    }
}

}  // namespace tarnwell::mcp
