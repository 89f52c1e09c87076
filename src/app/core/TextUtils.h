#pragma once

#include <string>
#include <string_view>

namespace tarnwell::app::text {

// White space as the settings and arguments treat it: blank, tab, line feed, carriage return,
// form feed and vertical tab.
inline constexpr std::string_view WHITE_SPACE = " \t\n\r\f\v";

inline bool isBlank(std::string_view s) {
    return s.find_first_not_of(WHITE_SPACE) == std::string_view::npos;
}

inline std::string trim(std::string_view s) {
    auto start = s.find_first_not_of(WHITE_SPACE);
    if (start == std::string_view::npos) {
        return std::string();
    }
    auto end = s.find_last_not_of(WHITE_SPACE);
    return std::string(s.substr(start, end - start + 1));
}

// ASCII lower case, whatever the locale.
inline std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}

}  // namespace tarnwell::app::text
