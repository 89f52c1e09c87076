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
// Text decoded from UTF-8; each maximal ill-formed subpart (a byte that cannot start a sequence,
// or the longest prefix of a sequence cut short, as "E2 82") becomes one U+FFFD, so the result is
// always valid UTF-8 (safe to put into JSON).
std::string getUTF8String(std::span<const uint8_t> bytes);

// Whether a character-set name is one this program can convert: UTF-8, ISO-8859-1 and US-ASCII
// (also as "UTF8", "ISO8859_1", "Latin1", "ASCII") directly, and every other set by its name or
// alias as the C library's iconv knows it ("windows-1252", "Shift_JIS", "KOI8-R", "UTF-16LE";
// "_" may stand for "-"). Names are matched ignoring case; a name must start with a letter or
// digit and hold only letters, digits and "-+:_.".
bool isSupportedCharset(std::string_view name);
// Whether the name denotes UTF-8.
bool isUtf8(std::string_view name);
// Decode bytes in a supported character set into UTF-8 text; bytes the set refuses become U+FFFD
// (for UTF-8 as in `getUTF8String`), so decoding never fails for a supported set. An unsupported
// name fails with IOException "Unsupported character set: <name>".
std::string decode(std::span<const uint8_t> bytes, std::string_view charset);
// Encode UTF-8 text into a supported character set; characters the set cannot hold and
// ill-formed parts of the text become '?'.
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
