#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwell::ssh {

// Levels of the SSH stack's logging; the number orders them (a context configured at a level
// passes that level and every lower number). The names, upper case as written, are what a log
// line shows and what the logging properties name.
enum class LogLevel : std::uint8_t {
    NONE = 0,
    ERROR = 1,
    WARN = 2,
    INFO = 3,
    DEBUG = 4,
    TRACE = 5
};

// "NONE", "ERROR", ... for a level.
std::string_view logLevelName(LogLevel level) noexcept;

// The level whose name is exactly `name` (case-sensitive). Throws IllegalArgumentException
// naming the text for anything else.
LogLevel parseLogLevel(std::string_view name);

}  // namespace tarnwell::ssh
