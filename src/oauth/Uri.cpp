/*
 * Splits a URI into its parts and compares two of them without decoding anything. Parsing narrows
 * a window from pos to end over the text: the scheme moves the front, fragment and query pull in
 * the back, the authority moves the front again, and what is left is the path. Characters are
 * checked before a part is stored, and the first bad one throws ssh::IllegalArgumentException.
 * Comparison works on the stored text and folds only letter case.
 */
#include "oauth/Uri.h"

#include <cctype>

#include "ssh/common/Exceptions.h"

namespace tarnwell::oauth {

namespace {

bool isUnreserved(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == '~';
}
bool isSubDelim(char c) {
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
           c == '+' || c == ',' || c == ';' || c == '=';
}
bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

[[noreturn]] void fail(std::string_view what, std::size_t index, std::string_view text) {
    throw ssh::IllegalArgumentException("Illegal character in " + std::string(what) + " at index " +
                                        std::to_string(index) + ": " + std::string(text));
}

// Checks that text[from, to) holds only pchar-like characters plus `extra`.
void checkPart(std::string_view text, std::size_t from, std::size_t to, std::string_view extra,
               std::string_view what) {
    for (std::size_t i = from; i < to; ++i) {
        char c = text[i];
        if (c == '%') {
            // The whole escape must lie inside the part, so one cut off by a delimiter fails: in
            // "a%4?b" the path ends right after the 4.
            if (i + 2 >= to || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
                throw ssh::IllegalArgumentException("Malformed escape pair at index " +
                                                    std::to_string(i) + ": " + std::string(text));
            }
            i += 2;
            continue;
        }
        if (isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos) {
            continue;
        }
        fail(what, i, text);
    }
}

// Lower-cases the whole text (`lowerAll`) or only the hex digits of percent escapes.
std::optional<std::string> canonical(const std::optional<std::string>& part, bool lowerAll) {
    if (!part) {
        return std::nullopt;
    }
    std::string out = *part;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // True for the two characters after a percent sign, so "/A%2F" becomes "/A%2f" when
        // lowerAll is false. Changing letters in place cannot disturb the test, since '%' itself
        // stays.
        bool inEscape = (i >= 1 && out[i - 1] == '%') || (i >= 2 && out[i - 2] == '%');
        if ((lowerAll || inEscape) && out[i] >= 'A' && out[i] <= 'Z') {
            out[i] = static_cast<char>(out[i] - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace

bool Uri::equivalent(const Uri& a, const Uri& b) {
    return canonical(a.scheme, true) == canonical(b.scheme, true) &&
           canonical(a.userInfo, false) == canonical(b.userInfo, false) &&
           canonical(a.host, true) == canonical(b.host, true) && a.port == b.port &&
           canonical(a.path, false) == canonical(b.path, false) &&
           canonical(a.query, false) == canonical(b.query, false) &&
           canonical(a.fragment, false) == canonical(b.fragment, false);
}

Uri Uri::parse(std::string_view text) {
    Uri uri;
    std::size_t pos = 0;
    // scheme
    std::size_t colon = text.find(':');
    // A colon after the first '/', '?' or '#' belongs to a later part: "a/b:c" has no scheme and
    // is parsed as a path.
    std::size_t firstDelim = text.find_first_of("/?#");
    if (colon != std::string_view::npos && colon > 0 &&
        (firstDelim == std::string_view::npos || colon < firstDelim)) {
        bool valid = std::isalpha(static_cast<unsigned char>(text[0])) != 0;
        for (std::size_t i = 1; valid && i < colon; ++i) {
            char c = text[i];
            valid = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        }
        if (!valid) {
            fail("scheme name", 0, text);
        }
        uri.scheme = std::string(text.substr(0, colon));
        pos = colon + 1;
        if (pos == text.size()) {
            throw ssh::IllegalArgumentException("Expected scheme-specific part at index " +
                                                std::to_string(pos) + ": " + std::string(text));
        }
    }
    // The fragment is cut before the query because a '?' after the '#' belongs to the fragment:
    // "a#c?d" has fragment "c?d" and no query.
    std::size_t hash = text.find('#', pos);
    std::size_t end = hash == std::string_view::npos ? text.size() : hash;
    if (hash != std::string_view::npos) {
        checkPart(text, hash + 1, text.size(), ":@/?", "fragment");
        uri.fragment = std::string(text.substr(hash + 1));
    }
    std::size_t question = text.find('?', pos);
    if (question != std::string_view::npos && question < end) {
        checkPart(text, question + 1, end, ":@/?", "query");
        uri.query = std::string(text.substr(question + 1, end - question - 1));
        end = question;
    }
    // authority
    if (text.substr(pos, 2) == "//") {
        std::size_t start = pos + 2;
        std::size_t stop = text.find('/', start);
        if (stop == std::string_view::npos || stop > end) {
            stop = end;
        }
        std::string_view authority = text.substr(start, stop - start);
        // The last '@' ends the user information; an earlier one falls inside that part, where
        // checkPart refuses it.
        std::size_t at = authority.rfind('@');
        std::size_t hostStart = start;
        if (at != std::string_view::npos) {
            checkPart(text, start, start + at, ":", "authority");
            uri.userInfo = std::string(authority.substr(0, at));
            hostStart = start + at + 1;
        }
        std::string_view hostPort = text.substr(hostStart, stop - hostStart);
        std::string_view host = hostPort;
        std::optional<std::string_view> port;
        // A bracketed literal contains colons itself, so the port is sought only after the ']':
        // "[::1]:80" gives host "[::1]", brackets included, and port "80".
        if (!hostPort.empty() && hostPort.front() == '[') {
            std::size_t close = hostPort.find(']');
            if (close == std::string_view::npos) {
                fail("authority", hostStart, text);
            }
            for (std::size_t i = 1; i < close; ++i) {
                char c = hostPort[i];
                if (!isHex(c) && c != ':' && c != '.') {
                    fail("authority", hostStart + i, text);
                }
            }
            host = hostPort.substr(0, close + 1);
            if (close + 1 < hostPort.size()) {
                if (hostPort[close + 1] != ':') {
                    fail("authority", hostStart + close + 1, text);
                }
                port = hostPort.substr(close + 2);
            }
        } else {
            std::size_t c = hostPort.rfind(':');
            if (c != std::string_view::npos) {
                host = hostPort.substr(0, c);
                port = hostPort.substr(c + 1);
            }
            // With no extra characters allowed, a second colon fails: "a:b:80" splits at the last
            // one and leaves "a:b" as the host.
            checkPart(text, hostStart, hostStart + host.size(), "", "authority");
        }
        if (port) {
            for (std::size_t i = 0; i < port->size(); ++i) {
                if (!std::isdigit(static_cast<unsigned char>((*port)[i]))) {
                    fail("authority", hostStart + host.size() + 1 + i, text);
                }
            }
            uri.port = std::string(*port);
        }
        if (!host.empty()) {
            uri.host = std::string(host);
        }
        pos = stop;
    }
    checkPart(text, pos, end, ":@/", "path");
    uri.path = std::string(text.substr(pos, end - pos));
    return uri;
}

}  // namespace tarnwell::oauth
