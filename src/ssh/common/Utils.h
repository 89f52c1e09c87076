#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::ssh {

// Stateless text and byte helpers shared across the SSH stack.
namespace Utils {

inline constexpr char HEX_DIGITS[] = "0123456789abcdef";

// A hexadecimal dump of bytes[offset, offset + length): lines of width bytes (the whole range
// on one line when width is 0), each byte as two lower-case digits followed by " " when
// spaced; with text, each full line ends with " [ ", its printable characters (0x20 to 0x7E,
// others as ".") and " ]", and a partial last line is padded to the width before its block.
// Lines are separated by CR LF. A range outside the array fails with IndexOutOfBoundsException.
std::string bytesToHex(std::span<const uint8_t> bytes, size_t offset, size_t length, size_t width,
                       bool spaced, bool text);
// Two lower-case digits per byte, nothing else; "" for no bytes.
std::string bytesToHex(std::span<const uint8_t> bytes);
// The value 0 to 15 of one hexadecimal digit in either case, or -1 for any other character.
int hexDigitValue(char c) noexcept;
// The inverse of the plain form; an odd length or a non-hex digit fails with
// IllegalArgumentException.
std::vector<uint8_t> hexToBytes(std::string_view hex);

// A random (version 4) UUID in its 36-character lower-case text form; a failed random generator
// raises IOException with failureText.
std::string randomUuid(const std::string& failureText);

// The values joined by ","; an absent value is written "null". An empty value adds nothing but
// still counts toward the separators after the first non-empty text ("a", "", "b" gives
// "a,,b"; "", "a" gives "a").
std::string csv(std::initializer_list<std::optional<std::string_view>> values);
std::string csv(const std::vector<std::optional<std::string>>& values);
// The names of a comma-separated list, empty names dropped ("a,,b," gives "a", "b").
std::vector<std::string> splitNames(std::string_view list);

// True for absent text and for text that is empty once characters of code 0x20 and below are
// removed from both ends.
bool isBlank(std::optional<std::string_view> text);
inline bool isBlank(const char* text) {
    return isBlank(text ? std::optional<std::string_view>(text) : std::nullopt);
}
inline bool isNotBlank(std::optional<std::string_view> text) {
    return !isBlank(text);
}
inline bool isNotBlank(const char* text) {
    return !isBlank(text);
}

// The shortest non-negative two's-complement form of a big-endian number: leading 00 bytes
// removed, keeping one when the next byte has its top bit set (00 00 80 gives 00 80). An empty
// array or one of zero bytes only fails with IndexOutOfBoundsException.
std::vector<uint8_t> stripLeadingZeros(std::span<const uint8_t> bytes);

// A text dump of the process's threads: one line per thread with its id, kernel name and state
// (from /proc/self/task). The optional states ("R", "S", "D", ...) select the threads listed;
// none lists all.
std::string generateThreadDump(std::initializer_list<std::string_view> states = {});

}  // namespace Utils

// Path helpers for remote paths ("/" separators).
namespace FileUtils {

// The path unchanged when it already ends with suffix, else path + suffix.
std::string checkEndsWith(std::string_view path, std::string_view suffix);
// The text after the last "/" (the whole path without one; "" for a trailing "/").
std::string getFilename(std::string_view path);
std::string lastPathElement(std::string_view path);

}  // namespace FileUtils

}  // namespace tarnwell::ssh
