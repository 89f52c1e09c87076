/*
 * Converts between plain bytes and form encoding, and splits an encoded text into decoded
 * name/value pairs that first then searches. The text is split at its separators before anything
 * is decoded, so an encoded "&" or "=" inside a value stays part of that value.
 */
#include "oauth/FormEncoding.h"

namespace tarnwell::oauth::form {

namespace {

// Returns -1 for anything but a hex digit, which decode uses as its validity test.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '-' || c == '*' || c == '_') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            // Works on single bytes, so a character of two UTF-8 bytes gives two groups: byte 0xC3
            // has the halves 12 and 3 and becomes "%C3".
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

std::string decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            // Needs two more characters after the "%": in "%4" the index test is 2 < 2, so the "%"
            // is copied as it stands.
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        std::size_t amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        // Only the first "=" separates, so "c=x=y" gives the name "c" and the value "x=y".
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) {
            pairs.emplace_back(decode(pair), std::string());
        } else {
            pairs.emplace_back(decode(pair.substr(0, eq)), decode(pair.substr(eq + 1)));
        }
    }
    return pairs;
}

std::optional<std::string> first(const std::vector<std::pair<std::string, std::string>>& pairs,
                                 std::string_view name) {
    for (const auto& [k, v] : pairs) {
        if (k == name) {
            return v;
        }
    }
    return std::nullopt;
}

}  // namespace tarnwell::oauth::form
