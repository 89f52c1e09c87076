#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::ssh {

// Standard Base64 (RFC 4648 alphabet, "=" padding; no URL-safe variant). Stateless apart from the
// two tables, which are constant; safe on any thread.
class Base64 {
  public:
    // One line of Base64 text with padding. The line-break flag is accepted for callers that ask
    // for breaks and ignored: the text is always one line (framed files wrap it themselves).
    static std::string encodeBytes(std::span<const std::uint8_t> bytes, bool noLineBreaks = true);
    static std::string encodeBytes(std::span<const std::uint8_t> bytes, std::size_t offset,
                                   std::size_t length, bool noLineBreaks = true);

    // Decodes the UTF-8 bytes of `text`. White space (TAB, LF, CR, space) is skipped; decoding
    // stops after the group of four whose last character is "="; an incomplete last group is
    // dropped. A character outside the alphabet writes "Bad Base64 input character at <index>:
    // <signed value>(decimal)" to standard error and gives an absent result (std::nullopt), which
    // callers tell apart from an empty decoding.
    static std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
    static std::optional<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> bytes,
                                                           std::size_t offset, std::size_t length);
};

}  // namespace tarnwell::ssh
