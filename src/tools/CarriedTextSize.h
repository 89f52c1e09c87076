#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "mcp/Json.h"

namespace tarnwell::tools {

// How many bytes the text decoded from a byte stream adds to the JSON-RPC message of an ok tool
// result, which carries it twice: as a JSON string in the structured content, and inside the
// text block, whose JSON text is itself a JSON string. A NUL takes 13 bytes there, a letter 2.
//
// Counted per byte as the bytes arrive, without decoding or serialising anything: exact for
// UTF-8 (a U+FFFD for each ill-formed part, as the decoder puts it) and for character sets whose
// every byte is one character, an upper bound for the others. Not thread-safe; one object per
// stream.
class CarriedTextSize {
  public:
    // charset: a supported character-set name (EncodingUtils::isSupportedCharset).
    explicit CarriedTextSize(std::string_view charset);

    void add(std::span<const std::uint8_t> bytes) noexcept;
    // The size of UTF-8 text, counted so, at once.
    static std::size_t ofUtf8(std::string_view text) noexcept;
    // So far; a UTF-8 sequence still unfinished counts as the U+FFFD it would become.
    std::size_t size() const noexcept { return size_ + (need_ > 0 ? REPLACEMENT : 0); }

  private:
    // U+FFFD: three bytes, each carried twice.
    static constexpr std::size_t REPLACEMENT = 6;

    void addUtf8(std::uint8_t byte) noexcept;

    bool utf8_;
    std::array<std::uint8_t, 256> cost_{};  // per byte: ASCII classes, or the decoded byte's
    std::size_t size_ = 0;
    // UTF-8: continuation bytes still due, the range the next one must lie in, and how many of
    // the sequence came.
    int need_ = 0;
    std::uint8_t low_ = 0x80;
    std::uint8_t high_ = 0xBF;
    int pending_ = 0;
};

// How many bytes a JSON value adds to the JSON-RPC message of an ok tool result, which carries
// the result object twice: compact as the structured content, and pretty-printed (indent 2) in
// the text block, where that text is a JSON string in turn. `depth` is the value's nesting
// level in the result object (the result itself is 0). Counted without serialising; exact for
// strings of valid UTF-8 (CarriedTextSize's bound for the others).
std::size_t carriedJsonSize(const mcp::Json& value, int depth);

}  // namespace tarnwell::tools
