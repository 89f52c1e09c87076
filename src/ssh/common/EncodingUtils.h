#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::ssh {

// Text conversions of the SSH stack. Text inside the program is UTF-8 in std::string; the
// character sets below are what SSH strings may be read or written in.
namespace EncodingUtils {

// The UTF-8 bytes of a text; absent text gives an absent result.
std::optional<std::vector<uint8_t>> getUTF8Bytes(const std::optional<std::string>& text);
std::vector<uint8_t> getUTF8Bytes(std::string_view text);
// Text decoded from UTF-8; malformed sequences become U+FFFD, so the result is always valid
// UTF-8 (safe to put into JSON).
std::string getUTF8String(std::span<const uint8_t> bytes);

// Whether a character-set name is one this program can convert: UTF-8 ("UTF8", "UTF-8"),
// ISO-8859-1 ("ISO-8859-1", "ISO8859_1", "Latin1") and US-ASCII ("US-ASCII", "ASCII");
// names are matched ignoring case.
bool isSupportedCharset(std::string_view name);
// Whether the name denotes UTF-8.
bool isUtf8(std::string_view name);
// Decode bytes in a supported character set into UTF-8 text; an unsupported name fails with
// IOException "Unsupported character set: <name>".
std::string decode(std::span<const uint8_t> bytes, std::string_view charset);
// Encode UTF-8 text into a supported character set; characters the set cannot hold become '?'.
std::vector<uint8_t> encode(std::string_view text, std::string_view charset);
// Append the encoding of text to out (no intermediate copy for UTF-8).
void encodeInto(std::string_view text, std::string_view charset, std::vector<uint8_t>& out);

}  // namespace EncodingUtils

namespace Arrays {

// True when both arrays have the same length and the same bytes in order. Not constant time:
// secrets are compared with CRYPTO_memcmp.
bool areEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;

}  // namespace Arrays

}  // namespace tarnwell::ssh
