#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::tools {

// The Base64 of the tools' byte payloads: the standard alphabet of RFC 4648, written with
// padding and without line breaks. Decoding accepts missing padding and refuses every other
// character, white space and line breaks included.
namespace ToolBase64 {

std::string encode(std::span<const std::uint8_t> bytes);
// Throws `ssh::IllegalArgumentException` naming the fault.
std::vector<std::uint8_t> decode(std::string_view text);

}  // namespace ToolBase64

}  // namespace tarnwell::tools
