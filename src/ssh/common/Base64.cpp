/*
 * Turns bytes into Base64 text and back with one alphabet string, from which the reverse lookup
 * table is built at compile time, so both directions agree by construction. The short overloads
 * forward the full range to the ranged ones, which clamp the range and then do the work. Encoding
 * packs three bytes into a 24-bit number and cuts it into four sextets; decoding collects four
 * significant characters and reverses this. No state survives a call.
 */
#include "ssh/common/Base64.h"

#include <array>
#include <cstdio>

namespace tarnwell::ssh {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::int8_t kWhiteSpace = -5;
constexpr std::int8_t kPadding = -1;
constexpr std::int8_t kBad = -9;

// Each entry starts as bad, then alphabet characters receive their index 0 to 63, and padding and
// white space receive negative markers. A negative entry is therefore never a sextet value.
constexpr std::array<std::int8_t, 128> makeDecodeTable() {
    std::array<std::int8_t, 128> t{};
    for (auto& v : t) {
        v = kBad;
    }
    for (int i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    t['='] = kPadding;
    t['\t'] = t['\n'] = t['\r'] = t[' '] = kWhiteSpace;
    return t;
}

constexpr std::array<std::int8_t, 128> kDecode = makeDecodeTable();

// Padding counts as zero bits wherever it stands, so a stray "=" never shifts a negative value.
std::uint32_t sextet(std::uint8_t c) {
    return c == '=' ? 0 : static_cast<std::uint32_t>(kDecode[c]);
}

}  // namespace

std::string Base64::encodeBytes(std::span<const std::uint8_t> bytes, bool noLineBreaks) {
    return encodeBytes(bytes, 0, bytes.size(), noLineBreaks);
}

std::string Base64::encodeBytes(std::span<const std::uint8_t> bytes, std::size_t offset,
                                std::size_t length, bool /*noLineBreaks*/) {
    // The offset is clamped first, so the subtraction below cannot wrap. For 10 bytes, offset 8
    // and length 5 the length becomes 2.
    if (offset > bytes.size()) {
        offset = bytes.size();
    }
    if (length > bytes.size() - offset) {
        length = bytes.size() - offset;
    }
    const std::uint8_t* p = bytes.data() + offset;
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const std::uint32_t n = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    // One left-over byte fills two characters, the second holding four zero bits: 0x66 gives
    // indexes 25 and 32, so "Zg==".
    if (length - i == 1) {
        const std::uint32_t n = p[i] << 16;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.append("==");
    } else if (length - i == 2) {
        const std::uint32_t n = (p[i] << 16) | (p[i + 1] << 8);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> Base64::decode(std::string_view text) {
    return decode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0,
                  text.size());
}

std::optional<std::vector<std::uint8_t>> Base64::decode(std::span<const std::uint8_t> bytes,
                                                        std::size_t offset, std::size_t length) {
    if (offset > bytes.size()) {
        offset = bytes.size();
    }
    if (length > bytes.size() - offset) {
        length = bytes.size() - offset;
    }
    std::vector<std::uint8_t> out;
    out.reserve(length * 3 / 4);
    std::uint8_t group[4];
    int count = 0;
    for (std::size_t i = offset; i < offset + length; ++i) {
        // The table has 128 entries, so the index is cut to seven bits.
        const std::uint8_t c = bytes[i] & 0x7F;
        const std::int8_t v = kDecode[c];
        if (v == kBad) {
            std::fprintf(stderr, "Bad Base64 input character at %zu: %d(decimal)\n", i,
                         static_cast<int>(static_cast<std::int8_t>(bytes[i])));
            return std::nullopt;
        }
        if (v == kWhiteSpace) {
            continue;
        }
        // The character is stored rather than its value, because the output length below depends
        // on where "=" stands.
        group[count++] = c;
        if (count < 4) {
            continue;
        }
        count = 0;
        const std::uint32_t n = (sextet(group[0]) << 18) | (sextet(group[1]) << 12) |
                                (sextet(group[2]) << 6) | sextet(group[3]);
        // Padding in third place means one output byte, in fourth place only two. "TWFu" has the
        // sextets 19, 22, 5 and 46, which make 0x4D616E and thus three bytes.
        if (group[2] == '=') {
            out.push_back(static_cast<std::uint8_t>(n >> 16));
        } else if (group[3] == '=') {
            out.push_back(static_cast<std::uint8_t>(n >> 16));
            out.push_back(static_cast<std::uint8_t>(n >> 8));
        } else {
            out.push_back(static_cast<std::uint8_t>(n >> 16));
            out.push_back(static_cast<std::uint8_t>(n >> 8));
            out.push_back(static_cast<std::uint8_t>(n));
        }
        if (c == '=') {
            break;
        }
    }
    return out;
}

}  // namespace tarnwell::ssh
