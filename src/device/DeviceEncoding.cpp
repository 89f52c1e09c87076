/*
 * Turns bytes into Base64 text and back, and supplies the small text and random helpers used
 * beside it. Both alphabets share one encoder and one decoder; the public functions only pick the
 * alphabet and whether padding applies. Decoded bytes are returned as SecureBytes and a rejected
 * input is described by position alone, since the text may be a key. Nothing here keeps state
 * between calls.
 */
#include "device/DeviceEncoding.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "ssh/common/Exceptions.h"

namespace tarnwell::device::DeviceEncoding {
namespace {

constexpr char STANDARD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_SAFE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // Zero, one or two bytes remain. One byte gives two characters and "==", two give three and
    // "=", so 16 bytes without padding become 22 characters.
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = bytes[i] << 16;
        if (rest == 2) {
            v |= bytes[i + 1] << 8;
        }
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) {
            out += alphabet[(v >> 6) & 63];
        }
        if (pad) {
            out.append(3 - rest, '=');
        }
    }
    return out;
}

int valueOf(char c, bool urlSafe) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (urlSafe ? '-' : '+')) return 62;
    if (c == (urlSafe ? '_' : '/')) return 63;
    return -1;
}

[[noreturn]] void badInput(const char* what, std::size_t index) {
    throw ssh::IllegalArgumentException(std::string("Illegal ") + what + " character at index " +
                                        std::to_string(index));
}

platform::SecureBytes decode(std::string_view text, bool urlSafe) {
    const char* what = urlSafe ? "base64url" : "base64";
    std::size_t end = text.size();
    // Only the standard alphabet gives up its padding here. In base64url text a "=" stays in place
    // and valueOf rejects it, as it does a third "=" in standard text.
    if (!urlSafe) {
        std::size_t pads = 0;
        while (end > 0 && text[end - 1] == '=' && pads < 2) {
            --end;
            ++pads;
        }
        // Padding must complete a group of four: "QQ=" has three characters and fails at index 2.
        if (pads > 0 && text.size() % 4 != 0) {
            badInput(what, end);
        }
    }
    // A single left-over character carries six bits, too few for a byte, so a length of 5 fails at
    // index 4.
    if (end % 4 == 1) {
        badInput(what, end - 1);
    }
    platform::SecureBytes out;
    // Room for the whole groups plus the two bytes a partial group can add, so push_back never has
    // to reallocate.
    out.reserve(end / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < end; ++i) {
        int v = valueOf(text[i], urlSafe);
        if (v < 0) {
            badInput(what, i);
        }
        // Old bits may fall off the top of acc: only the lowest `bits` bits are still unread, and
        // these never exceed 12.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // acc still holds the last decoded bytes; a plain assignment before return could be optimised
    // away.
    OPENSSL_cleanse(&acc, sizeof acc);
    return out;
}

}  // namespace

std::string base64(std::span<const std::uint8_t> bytes) { return encode(bytes, STANDARD, true); }

platform::SecureBytes decodeBase64(std::string_view text) { return decode(text, false); }

std::string base64Url(std::span<const std::uint8_t> bytes) {
    return encode(bytes, URL_SAFE, false);
}

platform::SecureBytes decodeBase64Url(std::string_view text) { return decode(text, true); }

void randomBytes(std::span<std::uint8_t> out) {
    if (out.empty()) {
        return;
    }
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        throw ssh::IllegalStateException(std::string("Secure random generator failed"));
    }
}

std::string randomUuid() {
    std::array<std::uint8_t, 16> b{};
    randomBytes(b);
    // Byte 6 gets the version 4 in its high half and byte 8 the variant bits 10, so that digit is
    // 8, 9, a or b. The other 122 bits stay random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out += '-';
        }
        out += HEX[b[i] >> 4];
        out += HEX[b[i] & 15];
    }
    return out;
}

bool isBlank(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || (c >= 9 && c <= 13) || (c >= 28 && c <= 31)) {
            ++i;
            continue;
        }
        // The Unicode space separators that count as white space (not the no-break ones).
        auto at = [&](std::string_view seq) { return text.substr(i, seq.size()) == seq; };
        // U+1680, U+2028, U+2029, U+205F and U+3000, each three bytes in UTF-8.
        if (at("\xE1\x9A\x80") || at("\xE2\x80\xA8") || at("\xE2\x80\xA9") ||
            at("\xE2\x81\x9F") || at("\xE3\x80\x80")) {
            i += 3;
            continue;
        }
        // U+2000 to U+200A, whose last byte runs from 0x80 to 0x8A; 0x87 is U+2007, a no-break
        // space, and does not count.
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
            auto d = static_cast<unsigned char>(text[i + 2]);
            if (d >= 0x80 && d <= 0x8A && d != 0x87) {
                i += 3;
                continue;
            }
        }
        return false;
    }
    return true;
}

std::string toLowerAscii(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string toUpperAscii(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

void wipe(std::string& text) noexcept {
    if (!text.empty()) {
        OPENSSL_cleanse(text.data(), text.size());
    }
}

}  // namespace tarnwell::device::DeviceEncoding
