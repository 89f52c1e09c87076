/*
 * Maps log levels to names and back through one table, kNames, whose positions are the numeric
 * values of LogLevel.
 */
#include "ssh/common/LogLevel.h"

#include <array>
#include <string>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {
namespace {
// The order must follow the enum's numbers: both functions convert between index and level by a
// plain cast.
constexpr std::array<std::string_view, 6> kNames = {"NONE", "ERROR", "WARN",
                                                    "INFO", "DEBUG", "TRACE"};
}

std::string_view logLevelName(LogLevel level) noexcept {
    const auto index = static_cast<size_t>(level);
    return index < kNames.size() ? kNames[index] : std::string_view("NONE");
}

LogLevel parseLogLevel(std::string_view name) {
    for (size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == name) {
            return static_cast<LogLevel>(i);
        }
    }
    throw IllegalArgumentException("No log level named " + std::string(name));
}

}  // namespace tarnwell::ssh
