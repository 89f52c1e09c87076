#include "ssh/common/EncodingUtils.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

namespace {

enum class Charset { Utf8, Latin1, Ascii, Iconv, Unsupported };

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// A legal character-set name: a letter or digit, then letters, digits and "-+:_.". This keeps
// out the empty name (the locale's set for iconv) and iconv's "//" suffixes.
bool isLegalName(std::string_view name) {
    auto alnum = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    if (name.empty() || name.size() > 64 || !alnum(name.front())) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [&](char c) {
        return alnum(c) || c == '-' || c == '+' || c == ':' || c == '_' || c == '.';
    });
}

// An open iconv descriptor, closed on scope exit.
class Converter {
  public:
    Converter(const std::string& to, const std::string& from)
        : cd_(iconv_open(to.c_str(), from.c_str())) {}
    ~Converter() {
        if (ok()) {
            iconv_close(cd_);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

  private:
    iconv_t cd_;
};

// The name iconv knows the set by: the name itself, or with "_" read as "-" ("ISO8859_15").
std::optional<std::string> iconvName(std::string_view name) {
    if (!isLegalName(name)) {
        return std::nullopt;
    }
    std::string candidates[2] = {std::string(name), std::string(name)};
    std::replace(candidates[1].begin(), candidates[1].end(), '_', '-');
    for (const auto& candidate : candidates) {
        Converter in("UTF-8", candidate);
        Converter out(candidate, "UTF-8");
        if (in.ok() && out.ok()) {
            return candidate;
        }
    }
    return std::nullopt;
}

// The three sets converted here without iconv; Iconv for any other name.
Charset builtinCharsetOf(std::string_view name) {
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
    return Charset::Iconv;
}

Charset charsetOf(std::string_view name) {
    Charset cs = builtinCharsetOf(name);
    if (cs == Charset::Iconv && !iconvName(name)) {
        return Charset::Unsupported;
    }
    return cs;
}

[[noreturn]] void unsupported(std::string_view charset) {
    throw IOException("Unsupported character set: " + std::string(charset));
}

// One step of UTF-8 decoding at p (left >= 1). A well-formed sequence gives its length and code
// point; otherwise `valid` is false and `length` is that of the maximal ill-formed subpart (the
// longest prefix of a well-formed sequence there, at least 1 byte), which becomes one U+FFFD.
struct Utf8Step {
    size_t length;
    bool valid;
    uint32_t cp;
};

Utf8Step utf8Step(const uint8_t* p, size_t left) {
    uint8_t b0 = p[0];
    if (b0 < 0x80) {
        return {1, true, b0};
    }
    size_t n;
    uint32_t c;
    uint8_t lo = 0x80;
    uint8_t hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2, c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3, c = b0 & 0x0F;
        lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4, c = b0 & 0x07;
        lo = b0 == 0xF0 ? 0x90 : 0x80;  // no overlong forms
        hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return {1, false, 0};
    }
    for (size_t i = 1; i < n; ++i) {
        if (i >= left || p[i] < lo || p[i] > hi) {
            return {i, false, 0};
        }
        lo = 0x80, hi = 0xBF;
        c = (c << 6) | (p[i] & 0x3F);
    }
    return {n, true, c};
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
        Utf8Step step = utf8Step(p + i, left - i);
        if (!step.valid) {
            break;
        }
        i += step.length;
    }
    std::string out(reinterpret_cast<const char*>(p), i);
    if (i == left) {
        return out;
    }
    p += i;
    left -= i;
    while (left > 0) {
        Utf8Step step = utf8Step(p, left);
        if (step.valid) {
            out.append(reinterpret_cast<const char*>(p), step.length);
        } else {
            out += "\xEF\xBF\xBD";
        }
        p += step.length;
        left -= step.length;
    }
    return out;
}

bool isSupportedCharset(std::string_view name) {
    return charsetOf(name) != Charset::Unsupported;
}

bool isUtf8(std::string_view name) {
    return charsetOf(name) == Charset::Utf8;
}

namespace {

// Runs iconv from src into out from out[used], growing out as needed; src null flushes the
// shift state. Returns 0, or the errno of a conversion that stopped (EILSEQ, EINVAL).
template <class Buffer>
int convertInto(const Converter& cd, Buffer& out, size_t& used, char** src, size_t* srcLeft) {
    for (;;) {
        if (out.size() - used < 16) {
            out.resize(out.size() * 2 + 16);
        }
        char* dst = reinterpret_cast<char*>(out.data()) + used;
        size_t dstLeft = out.size() - used;
        size_t r = iconv(cd.get(), src, srcLeft, &dst, &dstLeft);
        used = static_cast<size_t>(dst - reinterpret_cast<char*>(out.data()));
        if (r != static_cast<size_t>(-1)) {
            return 0;
        }
        if (errno != E2BIG) {
            return errno;
        }
        out.resize(out.size() * 2 + 16);
    }
}

// Bytes in any set iconv knows into UTF-8; each byte iconv refuses becomes U+FFFD, and so does
// an incomplete sequence at the end.
std::string iconvDecode(std::span<const uint8_t> bytes, std::string_view charset) {
    auto name = iconvName(charset);
    if (!name) {
        unsupported(charset);
    }
    Converter cd("UTF-8", *name);
    if (!cd.ok()) {
        unsupported(charset);
    }
    std::string out(bytes.size() + bytes.size() / 2 + 16, '\0');
    size_t used = 0;
    char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    size_t inLeft = bytes.size();
    while (inLeft > 0) {
        int err = convertInto(cd, out, used, &in, &inLeft);
        if (err == 0) {
            break;
        }
        if (out.size() - used < 3) {
            out.resize(out.size() * 2 + 16);
        }
        out.replace(used, 3, "\xEF\xBF\xBD");
        used += 3;
        size_t skip = err == EINVAL ? inLeft : 1;
        in += skip;
        inLeft -= skip;
    }
    convertInto(cd, out, used, nullptr, nullptr);
    out.resize(used);
    return out;
}

}  // namespace

std::string decode(std::span<const uint8_t> bytes, std::string_view charset) {
    switch (builtinCharsetOf(charset)) {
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
        case Charset::Iconv:
            return iconvDecode(bytes, charset);
        case Charset::Unsupported:
            break;
    }
    unsupported(charset);
}

namespace {

// UTF-8 text into any set iconv knows; a character the set cannot hold, and each ill-formed
// part of the text, becomes the set's "?".
void iconvEncodeInto(std::string_view text, std::string_view charset, std::vector<uint8_t>& out) {
    auto name = iconvName(charset);
    if (!name) {
        unsupported(charset);
    }
    Converter cd(*name, "UTF-8");
    if (!cd.ok()) {
        unsupported(charset);
    }
    size_t used = out.size();
    out.resize(used + text.size() + 16);
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    while (inLeft > 0) {
        int err = convertInto(cd, out, used, &in, &inLeft);
        if (err == 0) {
            break;
        }
        Utf8Step step = utf8Step(reinterpret_cast<const uint8_t*>(in), inLeft);
        size_t skip = err == EINVAL ? inLeft : step.length;
        char question[] = "?";
        char* q = question;
        size_t qLeft = 1;
        convertInto(cd, out, used, &q, &qLeft);
        in += skip;
        inLeft -= skip;
    }
    convertInto(cd, out, used, nullptr, nullptr);  // a stateful set's closing shift
    out.resize(used);
}

}  // namespace

void encodeInto(std::string_view text, std::string_view charset, std::vector<uint8_t>& out) {
    Charset cs = builtinCharsetOf(charset);
    if (cs == Charset::Utf8) {
        out.insert(out.end(), text.begin(), text.end());
        return;
    }
    if (cs == Charset::Iconv) {
        iconvEncodeInto(text, charset, out);
        return;
    }
    if (cs == Charset::Unsupported) {
        unsupported(charset);
    }
    uint32_t limit = cs == Charset::Latin1 ? 0xFF : 0x7F;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
    size_t left = text.size();
    while (left > 0) {
        Utf8Step step = utf8Step(p, left);
        out.push_back(step.valid && step.cp <= limit ? uint8_t(step.cp) : uint8_t('?'));
        p += step.length;
        left -= step.length;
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
