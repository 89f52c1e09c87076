#include "ssh/common/EncodingUtils.h"

#include <algorithm>
#include <cstring>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

namespace {

enum class Charset { Utf8, Latin1, Ascii, Unsupported };

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

Charset charsetOf(std::string_view name) {
    for (auto n : {"UTF8", "UTF-8"}) {
        if (equalsIgnoreCase(name, n)) {
            return Charset::Utf8;
        }
    }
    for (auto n : {"ISO-8859-1", "ISO8859_1", "ISO8859-1", "Latin1"}) {
        if (equalsIgnoreCase(name, n)) {
            return Charset::Latin1;
        }
    }
    for (auto n : {"US-ASCII", "ASCII"}) {
        if (equalsIgnoreCase(name, n)) {
            return Charset::Ascii;
        }
    }
    return Charset::Unsupported;
}

// Length of the valid UTF-8 sequence at p (1 to 4), or 0 when it is malformed, truncated,
// overlong, a surrogate or above U+10FFFF.
size_t validSequence(const uint8_t* p, size_t left, uint32_t* cp) {
    uint8_t b0 = p[0];
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    size_t n;
    uint32_t min;
    uint32_t c;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, min = 0x80, c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, min = 0x800, c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, c = b0 & 0x07;
    } else {
        return 0;
    }
    if (left < n) {
        return 0;
    }
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (p[i] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return 0;
    }
    *cp = c;
    return n;
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

}  // namespace

namespace EncodingUtils {

std::optional<std::vector<uint8_t>> getUTF8Bytes(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    return getUTF8Bytes(std::string_view(*text));
}

std::vector<uint8_t> getUTF8Bytes(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string getUTF8String(std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    // Fast path: well-formed input (the usual case) is copied in one piece.
    size_t i = 0;
    while (i < left) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        uint32_t cp;
        size_t n = validSequence(p + i, left - i, &cp);
        if (n == 0) {
            break;
        }
        i += n;
    }
    std::string out(reinterpret_cast<const char*>(p), i);
    if (i == left) {
        return out;
    }
    p += i;
    left -= i;
    while (left > 0) {
        uint32_t cp;
        size_t n = validSequence(p, left, &cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            n = 1;
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
        }
        p += n;
        left -= n;
    }
    return out;
}

bool isSupportedCharset(std::string_view name) {
    return charsetOf(name) != Charset::Unsupported;
}

bool isUtf8(std::string_view name) {
    return charsetOf(name) == Charset::Utf8;
}

std::string decode(std::span<const uint8_t> bytes, std::string_view charset) {
    switch (charsetOf(charset)) {
        case Charset::Utf8:
            return getUTF8String(bytes);
        case Charset::Latin1: {
            std::string out;
            out.reserve(bytes.size());
            for (uint8_t b : bytes) {
                appendUtf8(out, b);
            }
            return out;
        }
        case Charset::Ascii: {
            std::string out;
            out.reserve(bytes.size());
            for (uint8_t b : bytes) {
                if (b < 0x80) {
                    out += char(b);
                } else {
                    out += "\xEF\xBF\xBD";
                }
            }
            return out;
        }
        case Charset::Unsupported:
            break;
    }
    throw IOException("Unsupported character set: " + std::string(charset));
}

void encodeInto(std::string_view text, std::string_view charset, std::vector<uint8_t>& out) {
    Charset cs = charsetOf(charset);
    if (cs == Charset::Utf8) {
        out.insert(out.end(), text.begin(), text.end());
        return;
    }
    if (cs == Charset::Unsupported) {
        throw IOException("Unsupported character set: " + std::string(charset));
    }
    uint32_t limit = cs == Charset::Latin1 ? 0xFF : 0x7F;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
    size_t left = text.size();
    while (left > 0) {
        uint32_t cp;
        size_t n = validSequence(p, left, &cp);
        if (n == 0) {
            cp = '?';
            n = 1;
        }
        out.push_back(cp <= limit ? uint8_t(cp) : uint8_t('?'));
        p += n;
        left -= n;
    }
}

std::vector<uint8_t> encode(std::string_view text, std::string_view charset) {
    std::vector<uint8_t> out;
    out.reserve(text.size());
    encodeInto(text, charset, out);
    return out;
}

}  // namespace EncodingUtils

namespace Arrays {

bool areEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace Arrays

}  // namespace tarnwell::ssh
