#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::oauth {

// A URI reference split into its RFC 3986 components. Parsing checks the generic syntax
// (scheme characters, authority, percent escapes, allowed characters) and nothing that depends
// on the scheme.
struct Uri {
    std::optional<std::string> scheme;
    std::optional<std::string> userInfo;
    std::optional<std::string> host;  // present when the reference has an authority
    std::optional<std::string> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool isAbsolute() const { return scheme.has_value(); }
    // Absolute with a path that does not begin with "/" and no authority ("urn:x", "mailto:a").
    bool isOpaque() const { return scheme && !host && !path.empty() && path.front() != '/'; }

    // Throws `ssh::IllegalArgumentException` "Illegal character in <part> at index <i>: <text>"
    // or another message naming the fault.
    static Uri parse(std::string_view text);

    // RFC 3986 equivalence as redirect targets and resource indicators need it: scheme and host
    // without regard to case, every other part exactly, percent escapes without regard to the
    // case of their hex digits.
    static bool equivalent(const Uri& a, const Uri& b);
};

}  // namespace tarnwell::oauth
