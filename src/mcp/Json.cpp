#include "mcp/Json.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwell::mcp {

namespace {

// Where the writer puts its text: a string, or only a count of its bytes.
struct TextOut {
    std::string& text;
    void put(char c) { text.push_back(c); }
    void put(const void* bytes, std::size_t n) { text.append(static_cast<const char*>(bytes), n); }
    std::size_t size() const { return text.size(); }
    void truncate(std::size_t n) { text.resize(n); }
    // Room for n more bytes; a string grows geometrically, so this never makes growth linear.
    void expect(std::size_t n) { text.reserve(text.size() + n); }
};

struct CountOut {
    std::size_t count = 0;
    void put(char) { ++count; }
    void put(const void*, std::size_t n) { count += n; }
    std::size_t size() const { return count; }
    void truncate(std::size_t n) { count = n; }
    void expect(std::size_t) {}
};

// nlohmann's serializer writing into one of ours, for what ours leaves to it.
template <class Out>
class ForwardingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
  public:
    explicit ForwardingOutput(Out& out) : out_(out) {}
    void write_character(char c) override { out_.put(c); }
    void write_characters(const char* s, std::size_t length) override { out_.put(s, length); }

  private:
    Out& out_;
};

// The escape of each ASCII byte that needs one (length 0: none), as nlohmann writes it:
// the short forms where JSON has them, else \u00xx in lower-case hex.
struct Escapes {
    std::array<std::array<char, 6>, 128> text{};
    std::array<std::uint8_t, 128> length{};
};

constexpr Escapes makeEscapes() {
    Escapes e;
    constexpr char HEX[] = "0123456789abcdef";
    for (int c = 0; c < 0x20; ++c) {
        e.text[c] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
        e.length[c] = 6;
    }
    auto brief = [&](int c, char letter) {
        e.text[c] = {'\\', letter};
        e.length[c] = 2;
    };
    brief('\b', 'b');
    brief('\t', 't');
    brief('\n', 'n');
    brief('\f', 'f');
    brief('\r', 'r');
    brief('"', '"');
    brief('\\', '\\');
    return e;
}

constexpr Escapes ESCAPES = makeEscapes();

constexpr std::uint64_t ONES = 0x0101010101010101ull;
constexpr std::uint64_t HIGHS = 0x8080808080808080ull;

// The high bit of every byte of w that is not copied as it is: '"', '\\', a control byte or a
// non-ASCII byte. A borrow may mark bytes above the lowest true one, never below it, and no
// mark means there is none.
inline std::uint64_t attention(std::uint64_t w) {
    const std::uint64_t quote = w ^ (ONES * '"');
    const std::uint64_t backslash = w ^ (ONES * '\\');
    const std::uint64_t control = (w - ONES * 0x20) & ~w;
    return (control | ((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash) | w) & HIGHS;
}

inline bool plain(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The first byte from p on that is not copied as it is, or end.
inline const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
    // Signed, every non-ASCII byte is below 0x20 too.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i marks =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_cmplt_epi8(v, space));
        if (const int bits = _mm_movemask_epi8(marks)) {
            return p + std::countr_zero(static_cast<unsigned>(bits));
        }
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        for (; end - p >= 8; p += 8) {
            std::uint64_t w;
            std::memcpy(&w, p, sizeof w);
            if (const std::uint64_t marks = attention(w)) {
                return p + std::countr_zero(marks) / 8;
            }
        }
    }
    while (p < end && plain(*p)) {
        ++p;
    }
    return p;
}

// The length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF) that starts with the non-ASCII byte at p, or 0.
inline std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    const auto left = end - p;
    auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    if (c < 0xC2) {
        return 0;
    }
    if (c < 0xE0) {
        return left >= 2 && continuation(p[1]) ? 2 : 0;
    }
    if (c < 0xF0) {
        if (left < 3) {
            return 0;
        }
        const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = c == 0xED ? 0x9F : 0xBF;
        return p[1] >= low && p[1] <= high && continuation(p[2]) ? 3 : 0;
    }
    if (c < 0xF5) {
        if (left < 4) {
            return 0;
        }
        const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
        return p[1] >= low && p[1] <= high && continuation(p[2]) && continuation(p[3]) ? 4 : 0;
    }
    return 0;
}

// Appends text escaped, without quotes, copying each run that needs no escaping whole. False,
// with nothing appended, when the text is not well-formed UTF-8.
template <class Out>
bool appendEscaped(Out& out, std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    const auto* run = p;  // the first byte not yet appended
    const std::size_t start = out.size();
    while ((p = skipPlain(p, end)) != end) {
        const unsigned char c = *p;
        if (c >= 0x80) {
            const std::size_t n = utf8Length(p, end);
            if (n == 0) {
                out.truncate(start);
                return false;
            }
            p += n;
            continue;
        }
        out.put(run, static_cast<std::size_t>(p - run));
        out.put(ESCAPES.text[c].data(), ESCAPES.length[c]);
        run = ++p;
    }
    out.put(run, static_cast<std::size_t>(p - run));
    return true;
}

template <class Out>
class Writer {
  public:
    Writer(Out& out, int indent)
        : out_(out), pretty_(indent >= 0), step_(indent >= 0 ? static_cast<unsigned>(indent) : 0) {}

    void value(const Json& v, unsigned current) {
        switch (v.type()) {
            case Json::value_t::object:
                object(*v.get_ptr<const Json::object_t*>(), current);
                return;
            case Json::value_t::array:
                array(*v.get_ptr<const Json::array_t*>(), current);
                return;
            case Json::value_t::string:
                string(*v.get_ptr<const Json::string_t*>());
                return;
            case Json::value_t::boolean:
                if (*v.get_ptr<const Json::boolean_t*>()) {
                    out_.put("true", 4);
                } else {
                    out_.put("false", 5);
                }
                return;
            case Json::value_t::number_integer:
                integer(*v.get_ptr<const Json::number_integer_t*>());
                return;
            case Json::value_t::number_unsigned:
                integer(*v.get_ptr<const Json::number_unsigned_t*>());
                return;
            case Json::value_t::null:
                out_.put("null", 4);
                return;
            case Json::value_t::number_float:
            case Json::value_t::binary:
            case Json::value_t::discarded:
            default:
                // Rare in what we send; nlohmann's own forms.
                fallback().dump(v, pretty_, false, step_, current);
                return;
        }
    }

    void string(std::string_view s) {
        const std::size_t mark = out_.size();
        out_.expect(s.size() + 2);
        out_.put('"');
        if (appendEscaped(out_, s)) {
            out_.put('"');
            return;
        }
        // Not UTF-8: nlohmann's replacement, exactly as it always was.
        out_.truncate(mark);
        fallback().dump(Json(std::string(s)), false, false, 0);
    }

  private:
    void object(const Json::object_t& members, unsigned current) {
        container(members, '{', '}', current, [this](const auto& member, unsigned inner) {
            string(member.first);
            out_.put(pretty_ ? ": " : ":", pretty_ ? 2 : 1);
            value(member.second, inner);
        });
    }

    void array(const Json::array_t& elements, unsigned current) {
        container(elements, '[', ']', current,
                  [this](const Json& element, unsigned inner) { value(element, inner); });
    }

    // The elements between the brackets, comma-separated; pretty, each on a line of its own,
    // indented one step deeper than the brackets.
    template <class Elements, class Write>
    void container(const Elements& elements, char open, char close, unsigned current, Write write) {
        out_.put(open);
        if (!elements.empty()) {
            const unsigned inner = current + step_;
            bool first = true;
            for (const auto& element : elements) {
                if (!first) {
                    out_.put(',');
                }
                first = false;
                if (pretty_) {
                    out_.put('\n');
                    spaces(inner);
                }
                write(element, inner);
            }
            if (pretty_) {
                out_.put('\n');
                spaces(current);
            }
        }
        out_.put(close);
    }

    void spaces(unsigned n) {
        static constexpr char BLANKS[] =
            "                                                                ";
        constexpr unsigned CHUNK = sizeof BLANKS - 1;
        for (; n > CHUNK; n -= CHUNK) {
            out_.put(BLANKS, CHUNK);
        }
        out_.put(BLANKS, n);
    }

    template <class Int>
    void integer(Int v) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        out_.put(digits, static_cast<std::size_t>(end - digits));
    }

    nlohmann::detail::serializer<Json>& fallback() {
        if (!fallback_) {
            fallback_ = std::make_unique<nlohmann::detail::serializer<Json>>(
                std::make_shared<ForwardingOutput<Out>>(out_), ' ', Json::error_handler_t::replace);
        }
        return *fallback_;
    }

    Out& out_;
    const bool pretty_;
    const unsigned step_;
    std::unique_ptr<nlohmann::detail::serializer<Json>> fallback_;
};

}  // namespace

void appendJsonText(std::string& out, const Json& value, int indent) {
    TextOut text{out};
    Writer<TextOut>(text, indent).value(value, 0);
}

void appendJsonString(std::string& out, std::string_view text) {
    TextOut to{out};
    Writer<TextOut>(to, -1).string(text);
}

std::string toJsonText(const Json& value, int indent) {
    std::string text;
    appendJsonText(text, value, indent);
    return text;
}

std::size_t jsonTextSize(const Json& value, int indent) {
    CountOut counter;
    Writer<CountOut>(counter, indent).value(value, 0);
    return counter.count;
}

}  // namespace tarnwell::mcp
