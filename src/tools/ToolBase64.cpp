/*
 * Converts byte payloads to and from Base64. One alphabet string drives both directions: encoding
 * indexes it with six-bit values, and decoding looks characters up in a reverse table built from
 * it at compile time. Decoding settles the length and the padding before it allocates or looks at
 * a data character, and every refusal goes through one throwing helper.
 */
#include "tools/ToolBase64.h"

#include <array>

#include "ssh/common/EncodingUtils.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::tools::ToolBase64 {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet: 'A' maps to 0 and '/' to 63. Everything else keeps -1, so decoding needs
// one sign test per character.
constexpr std::array<std::int8_t, 256> makeTable() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) {
        v = -1;
    }
    for (int i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    }
    return t;
}

constexpr auto TABLE = makeTable();

[[noreturn]] void refuse(const std::string& why) {
    throw ssh::IllegalArgumentException("Illegal base64 input: " + why);
}

}  // namespace

// The output starts out filled with '=', so the padding is already in place and the code below
// only overwrites data positions. Four bytes give (4 + 2) / 3 * 4 = 8 characters.
std::string encode(std::span<const std::uint8_t> bytes) {
    // Sized once and written through a pointer: a read of megabytes is encoded per call.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    char* o = out.data();
    const std::uint8_t* in = bytes.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, o += 4) {
        const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        o[0] = ALPHABET[v >> 18];
        o[1] = ALPHABET[(v >> 12) & 63];
        o[2] = ALPHABET[(v >> 6) & 63];
        o[3] = ALPHABET[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Missing bytes count as zero bits. The single byte 0x4D gives indexes 19 and 16, hence
        // "TQ", and the two '=' stay.
        const std::uint32_t v = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
        o[0] = ALPHABET[v >> 18];
        o[1] = ALPHABET[(v >> 12) & 63];
        if (rest == 2) {
            o[2] = ALPHABET[(v >> 6) & 63];
        }
    }
    return out;
}

std::vector<std::uint8_t> decode(std::string_view text) {
    // Padding may only end the text, and only as much as the last group leaves.
    std::size_t dataLen = text.size();
    while (dataLen > 0 && text[dataLen - 1] == '=') {
        --dataLen;
    }
    std::size_t padding = text.size() - dataLen;
    if (padding > 2) {
        refuse("too much padding");
    }
    // A lone last character carries six bits, too few for a byte; two leave one byte and three
    // leave two.
    if (dataLen % 4 == 1) {
        refuse("truncated group");
    }
    // "TQ" and "TQ==" both pass, while "TQ=" is refused because 2 + 1 is no multiple of 4.
    if (padding > 0 && (dataLen + padding) % 4 != 0) {
        refuse("wrong padding");
    }
    std::vector<std::uint8_t> out;
    out.reserve(dataLen * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < dataLen; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        std::int8_t v = TABLE[c];
        if (v < 0) {
            refuse(c == '=' ? std::string("padding inside the data")
                            : "character at index " + std::to_string(i));
        }
        // The accumulator is never cleared: old bits fall off the top of the unsigned value and
        // the mask below hides the rest. For "TQ" it reaches 19 * 64 + 16 = 1232 with 12 bits
        // held, and 1232 >> 4 is 0x4D.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::string payloadText(std::span<const std::uint8_t> bytes, bool base64) {
    return base64 ? encode(bytes) : ssh::EncodingUtils::getUTF8String(bytes);
}

}  // namespace tarnwell::tools::ToolBase64
