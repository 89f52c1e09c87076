#include "tools/CarriedTextSize.h"

#include <algorithm>
#include <string>

#include "ssh/common/EncodingUtils.h"

namespace tarnwell::tools {

namespace {

// One byte of UTF-8 text in both copies: as the JSON string escapes it, then escaped once more.
constexpr std::uint8_t carried(std::uint8_t byte) {
    switch (byte) {
        case '\b':
        case '\t':
        case '\n':
        case '\f':
        case '\r':
            return 2 + 3;  // \n, then \\n
        case '"':
        case '\\':
            return 2 + 4;  // \", then \\\"
        default:
            return byte < 0x20 ? 6 + 7 : 1 + 1;  // \u0000, then \\u0000
    }
}

}  // namespace

CarriedTextSize::CarriedTextSize(std::string_view charset)
    : utf8_(ssh::EncodingUtils::isUtf8(charset)) {
    static constexpr std::string_view REPLACED = "\xEF\xBF\xBD";
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        if (utf8_) {
            cost_[b] = carried(byte);
            continue;
        }
        // One byte per character in most sets: the byte's own character is what it costs. A
        // byte that is no character alone may start or end a longer one: any character of two
        // or more bytes costs at most 13, so 7 for each of its bytes bounds it.
        const std::string text = ssh::EncodingUtils::decode(std::span(&byte, 1), charset);
        std::size_t cost = 0;
        for (char c : text) cost += carried(static_cast<std::uint8_t>(c));
        if (text == REPLACED) cost = 7;
        cost_[b] = static_cast<std::uint8_t>(std::min<std::size_t>(cost, 255));
    }
}

void CarriedTextSize::add(std::span<const std::uint8_t> bytes) noexcept {
    if (!utf8_) {
        for (std::uint8_t b : bytes) size_ += cost_[b];
        return;
    }
    for (std::uint8_t b : bytes) {
        // Plain text is nearly all ASCII: that path stays short.
        if (b < 0x80 && need_ == 0) {
            size_ += cost_[b];
        } else {
            addUtf8(b);
        }
    }
}

std::size_t CarriedTextSize::ofUtf8(std::string_view text) noexcept {
    static const CarriedTextSize empty("UTF-8");
    CarriedTextSize size = empty;
    size.add({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return size.size();
}

void CarriedTextSize::addUtf8(std::uint8_t byte) noexcept {
    if (need_ > 0) {
        if (byte >= low_ && byte <= high_) {
            ++pending_;
            low_ = 0x80;
            high_ = 0xBF;
            if (--need_ == 0) {
                size_ += 2 * static_cast<std::size_t>(pending_);
                pending_ = 0;
            }
            return;
        }
        // The sequence broke off: what came of it is one U+FFFD, and this byte starts afresh.
        size_ += REPLACEMENT;
        need_ = 0;
        pending_ = 0;
    }
    auto start = [this](int need, std::uint8_t low, std::uint8_t high) {
        need_ = need;
        low_ = low;
        high_ = high;
        pending_ = 1;
    };
    if (byte < 0x80) {
        size_ += cost_[byte];
    } else if (byte >= 0xC2 && byte <= 0xDF) {
        start(1, 0x80, 0xBF);
    } else if (byte == 0xE0) {
        start(2, 0xA0, 0xBF);
    } else if (byte == 0xED) {
        start(2, 0x80, 0x9F);  // no surrogates
    } else if (byte >= 0xE1 && byte <= 0xEF) {
        start(2, 0x80, 0xBF);
    } else if (byte == 0xF0) {
        start(3, 0x90, 0xBF);
    } else if (byte >= 0xF1 && byte <= 0xF3) {
        start(3, 0x80, 0xBF);
    } else if (byte == 0xF4) {
        start(3, 0x80, 0x8F);  // nothing past U+10FFFF
    } else {
        size_ += REPLACEMENT;
    }
}

namespace {

// Both copies of a string's quotes: "" in the compact text, \"\" in the pretty one.
constexpr std::size_t QUOTES = 2 + 4;
// A line break and the indent of `depth` in the pretty text: \n, then two blanks a level.
constexpr std::size_t lineOf(int depth) {
    return 2 + 2 * static_cast<std::size_t>(depth);
}

}  // namespace

std::size_t carriedJsonSize(const mcp::Json& value, int depth) {
    if (value.is_string()) {
        return QUOTES + CarriedTextSize::ofUtf8(value.get_ref<const std::string&>());
    }
    if (!value.is_object() && !value.is_array()) {
        // Numbers, booleans and null read alike in both texts and need no escape.
        return 2 * mcp::jsonTextSize(value);
    }
    // The brackets in both copies; then, when not empty, a comma in each between members, each
    // member on its own line, and the closing bracket on a line of the value's own depth.
    std::size_t size = 2 + 2;
    if (value.empty()) {
        return size;
    }
    size += 2 * (value.size() - 1) + value.size() * lineOf(depth + 1) + lineOf(depth);
    if (value.is_array()) {
        for (const auto& element : value)
            size += carriedJsonSize(element, depth + 1);
        return size;
    }
    for (const auto& [key, member] : value.items()) {
        // The key as a string, ":" in the compact text and ": " in the pretty one.
        size += QUOTES + CarriedTextSize::ofUtf8(key) + 1 + 2 + carriedJsonSize(member, depth + 1);
    }
    return size;
}

}  // namespace tarnwell::tools
