#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarnwell::mcp {

// Strict readers of the header values the HTTP transport decides on. Values are taken as
// sent; anything that does not parse exactly counts as not matching.

// True when a Host value is "localhost", "127.0.0.1" or "[::1]" (any letter case for the
// name), optionally followed by ":" and a port of 1 to 5 digits, and nothing else.
bool isLoopbackAuthority(std::string_view authority);
// True when an Origin value is "http://" or "https://" followed by such an authority and at
// most a trailing "/". The opaque origin "null" is not loopback.
bool isLoopbackOrigin(std::string_view origin);
// True when the host a server binds names the loopback interface (127.0.0.0/8, ::1,
// "localhost").
bool isLoopbackBindAddress(std::string_view host);

// True when a Content-Type value's media type (before any ";" parameter, blanks around it
// ignored) equals `type`, ignoring letter case.
bool mediaTypeIs(std::string_view contentType, std::string_view type);
// Calls `each` with every media range of an Accept value in lower case, without parameters.
void forEachMediaRange(std::string_view accept, const std::function<void(std::string_view)>& each);

}  // namespace tarnwell::mcp
