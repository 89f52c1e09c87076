#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwell::ssh {

// Strength of an algorithm, in rising order; the numeric value is the rank used in comparisons.
enum class SecurityLevel : int32_t { NONE = 0, WEAK = 1, STRONG = 2, PARANOID = 3 };

namespace SecurityLevels {

inline constexpr std::array<SecurityLevel, 4> values() {
    return {SecurityLevel::NONE, SecurityLevel::WEAK, SecurityLevel::STRONG,
            SecurityLevel::PARANOID};
}

inline constexpr int32_t ordinal(SecurityLevel level) {
    return static_cast<int32_t>(level);
}

inline constexpr std::string_view name(SecurityLevel level) {
    switch (level) {
        case SecurityLevel::NONE:
            return "NONE";
        case SecurityLevel::WEAK:
            return "WEAK";
        case SecurityLevel::STRONG:
            return "STRONG";
        case SecurityLevel::PARANOID:
            return "PARANOID";
    }
    return "NONE";
}

// The level of that exact name, or none.
inline constexpr std::optional<SecurityLevel> fromName(std::string_view text) {
    for (SecurityLevel l : values()) {
        if (name(l) == text) {
            return l;
        }
    }
    return std::nullopt;
}

}  // namespace SecurityLevels

}  // namespace tarnwell::ssh
