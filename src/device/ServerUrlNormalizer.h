#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::device {

// Turns a server address into the canonical server URL: lower-case "https://" (or "http://" for a
// loopback host), the host as given, and ":port" when one is named; nothing else. Pure; any
// thread.
namespace ServerUrlNormalizer {

// Fails with IllegalArgumentException: "Server URL cannot be blank", "Invalid server URL: <the
// address as passed>", "Server URL scheme must be http or https", "Server URL must include a
// host", "Server URL must not include a path", "Server URL must not include user-info, query, or
// fragment", checked in that order. Plain http to a host other than localhost, 127.0.0.0/8 or
// [::1] is refused with "Invalid server URL: " and the reason, since tokens and proofs would
// travel in the clear.
std::string normalize(std::string_view address);
std::string normalize(const std::optional<std::string>& address);
inline std::string normalize(const std::string& address) { return normalize(std::string_view(address)); }
inline std::string normalize(const char* address) { return normalize(std::string_view(address)); }

// Whether the host (as in a URL: IPv6 inside brackets) names the local machine.
bool isLoopbackHost(std::string_view host);

}  // namespace ServerUrlNormalizer

}  // namespace tarnwell::device
