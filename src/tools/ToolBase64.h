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

// A byte payload as a tool result carries it: Base64 when asked for, else the bytes read as
// UTF-8; its "encoding" is then "base64" or "utf-8".
std::string payloadText(std::span<const std::uint8_t> bytes, bool base64);

}  // namespace ToolBase64

}  // namespace tarnwell::tools
