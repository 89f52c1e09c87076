#pragma once

#include <array>
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "ssh/common/LogLevel.h"
#include "ssh/common/LoggerContext.h"

namespace tarnwell::ssh {

class DefaultLoggerContext;

// Where the console output writes. Standard output carries JSON-RPC in stdio mode, so the
// runtime chooses before the first log line; until it does, the console uses standard error.
enum class ConsoleTarget { StandardError, StandardOutput };

// ---------------------------------------------------------------------------------------------
// toLogText: the text form of a message argument, as a "{}" placeholder shows it.
//
// Absent values (null pointers, empty optionals and smart pointers, nullptr) give "null"; bool
// gives "true"/"false"; strings as they are; numbers in decimal; a LogLevel its name; an
// exception its what(); a pointer or smart pointer the text of what it points to; a type with a
// member `toString()`, or a free `toString(const T&)` found by argument-dependent lookup, or an
// `operator<<`, that text; a range "[a, b, c]"; an enum its number; anything else its type
// name and address ("tarnwell::ssh::Foo@0x...").
// ---------------------------------------------------------------------------------------------
template <class T>
std::string toLogText(const T& value);

namespace log_detail {

template <class T>
concept HasMemberToString = requires(const T& v) {
    { v.toString() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasFreeToString = requires(const T& v) {
    { toString(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
    os << v;
};
template <class T>
concept Iterable = requires(const T& v) {
    std::begin(v);
    std::end(v);
};
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <class T>
struct IsSmartPointer : std::false_type {};
template <class U>
struct IsSmartPointer<std::shared_ptr<U>> : std::true_type {};
template <class U, class D>
struct IsSmartPointer<std::unique_ptr<U, D>> : std::true_type {};
template <class T>
struct IsWeakPointer : std::false_type {};
template <class U>
struct IsWeakPointer<std::weak_ptr<U>> : std::true_type {};

std::string formatTimePoint(std::chrono::system_clock::time_point t);
std::string formatDouble(double v);

std::string addressText(const void* p);
// "TypeName@address", for objects without a text form of their own.
std::string objectText(const std::type_info& type, const void* p);

template <class T>
std::string pointeeText(const T* p) {
    if (p == nullptr) {
        return "null";
    }
    if constexpr (std::is_void_v<T> || std::is_function_v<T>) {
        return addressText(p);
    } else {
        return toLogText(*p);
    }
}

}  // namespace log_detail

template <class T>
std::string toLogText(const T& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, std::string>) {
        return value;
    } else if constexpr (std::is_same_v<V, std::string_view>) {
        return std::string(value);
    } else if constexpr (std::is_same_v<V, const char*> || std::is_same_v<V, char*>) {
        return value == nullptr ? std::string("null") : std::string(value);
    } else if constexpr (std::is_array_v<V> &&
                         std::is_same_v<std::remove_cv_t<std::remove_extent_t<V>>, char>) {
        return std::string(value);
    } else if constexpr (std::is_same_v<V, std::nullptr_t>) {
        return "null";
    } else if constexpr (std::is_same_v<V, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_same_v<V, char>) {
        return std::string(1, value);
    } else if constexpr (std::is_same_v<V, LogLevel>) {
        return std::string(logLevelName(value));
    } else if constexpr (std::is_integral_v<V>) {
        return std::to_string(value);
    } else if constexpr (std::is_floating_point_v<V>) {
        return log_detail::formatDouble(static_cast<double>(value));
    } else if constexpr (std::is_same_v<V, std::filesystem::path>) {
        return value.string();
    } else if constexpr (std::is_same_v<V, std::chrono::system_clock::time_point>) {
        return log_detail::formatTimePoint(value);
    } else if constexpr (std::is_same_v<V, std::exception_ptr>) {
        if (!value) {
            return "null";
        }
        try {
            std::rethrow_exception(value);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "unknown failure";
        }
    } else if constexpr (log_detail::IsOptional<V>::value) {
        return value ? toLogText(*value) : std::string("null");
    } else if constexpr (log_detail::IsSmartPointer<V>::value) {
        return log_detail::pointeeText(value.get());
    } else if constexpr (log_detail::IsWeakPointer<V>::value) {
        auto locked = value.lock();
        return log_detail::pointeeText(locked.get());
    } else if constexpr (std::is_pointer_v<V>) {
        return log_detail::pointeeText(value);
    } else if constexpr (log_detail::HasMemberToString<V>) {
        return std::string(value.toString());
    } else if constexpr (log_detail::HasFreeToString<V>) {
        return std::string(toString(value));
    } else if constexpr (std::is_base_of_v<std::exception, V>) {
        return value.what();
    } else if constexpr (log_detail::Streamable<V>) {
        std::ostringstream os;
        os << value;
        return os.str();
    } else if constexpr (log_detail::Iterable<V>) {
        std::string out = "[";
        bool first = true;
        for (const auto& item : value) {
            if (!first) {
                out += ", ";
            }
            first = false;
            out += toLogText(item);
        }
        out += "]";
        return out;
    } else if constexpr (std::is_enum_v<V>) {
        return std::to_string(static_cast<std::underlying_type_t<V>>(value));
    } else {
        return log_detail::objectText(typeid(value), &value);
    }
}

// ---------------------------------------------------------------------------------------------
// Log: the logging front end of the SSH stack (all static).
//
// A call goes to the calling thread's current context when one is set and accepts the level,
// otherwise to the process-wide default context (created, with the logging properties read, at
// the first call that reaches it). A line goes to one of the two, never to both.
//
// Shorthands: Log::error / warn / info / debug / trace (message, [failure,] args...). When the
// first argument after the message is an exception (anything derived from std::exception, or a
// std::exception_ptr) it is the failure whose trace follows the line; the rest fill the "{}"
// placeholders in order. Shorthands test isLevelEnabled before formatting anything, so
//     Log::debug("Firing {} success={} {}", name, ok, attrs);
// costs one level test when DEBUG is off. Build costly arguments only under isDebugEnabled() &c.
// Logging never throws (a failure while the default context is first created aside, which
// reaches the caller; the next call tries again).
// ---------------------------------------------------------------------------------------------
class Log {
  public:
    using Level = LogLevel;

    Log() = delete;

    // The process-wide default context; the first call creates it (reading the logging
    // properties and registering the change watcher), exactly once per process.
    static DefaultLoggerContext& getDefaultContext();

    // Binds `context` to the calling thread until clearCurrentContext. The front end never closes
    // it; the caller keeps it alive while it is bound.
    static void setupCurrentContext(LoggerContext& context) noexcept;
    static void clearCurrentContext() noexcept;
    static LoggerContext* getCurrentContext() noexcept;

    // True when the thread's current context logs `level`, else the default context's answer.
    // Builds no text and writes nothing.
    static bool isLevelEnabled(Level level);
    static bool isErrorEnabled() { return isLevelEnabled(Level::ERROR); }
    static bool isWarnEnabled() { return isLevelEnabled(Level::WARN); }
    static bool isInfoEnabled() { return isLevelEnabled(Level::INFO); }
    static bool isDebugEnabled() { return isLevelEnabled(Level::DEBUG); }
    static bool isTraceEnabled() { return isLevelEnabled(Level::TRACE); }

    // The front end's core operation: routes one call with pre-formatted argument texts.
    static void log(Level level, std::string_view message, const std::exception* failure,
                    std::span<const std::string> args);
    // A header line with an empty message, then `text`, then a line end (the flag is kept for
    // callers that pass it; a line end always follows).
    static void raw(Level level, std::string_view text, bool newline = true);

    // Formats `args` and routes the call when `level` is enabled; see the class comment.
    template <class... A>
    static void write(Level level, std::string_view message, const A&... args) {
        if (!isLevelEnabled(level)) {
            return;
        }
        dispatch(level, message, args...);
    }

    template <class... A>
    static void error(std::string_view message, const A&... args) {
        write(Level::ERROR, message, args...);
    }
    template <class... A>
    static void warn(std::string_view message, const A&... args) {
        write(Level::WARN, message, args...);
    }
    template <class... A>
    static void info(std::string_view message, const A&... args) {
        write(Level::INFO, message, args...);
    }
    template <class... A>
    static void debug(std::string_view message, const A&... args) {
        write(Level::DEBUG, message, args...);
    }
    template <class... A>
    static void trace(std::string_view message, const A&... args) {
        write(Level::TRACE, message, args...);
    }

    // The level whose name is exactly `name`; IllegalArgumentException otherwise.
    static Level levelFromName(std::string_view name) { return parseLogLevel(name); }

    // Where console logging writes (see ConsoleTarget); the runtime sets it from the transport
    // mode before the first log line.
    static void setConsoleTarget(ConsoleTarget target) noexcept;
    static ConsoleTarget getConsoleTarget() noexcept;

  private:
    template <class... A>
    static void logTexts(Level level, std::string_view message, const std::exception* failure,
                         const A&... args) {
        if constexpr (sizeof...(A) == 0) {
            log(level, message, failure, {});
        } else {
            const std::array<std::string, sizeof...(A)> texts{toLogText(args)...};
            log(level, message, failure, texts);
        }
    }

    static void dispatch(Level level, std::string_view message) {
        log(level, message, nullptr, {});
    }

    template <class First, class... Rest>
    static void dispatch(Level level, std::string_view message, const First& first,
                         const Rest&... rest) {
        using F = std::remove_cvref_t<First>;
        if constexpr (std::is_base_of_v<std::exception, F>) {
            logTexts(level, message, &first, rest...);
        } else if constexpr (std::is_same_v<F, std::exception_ptr>) {
            if (!first) {
                logTexts(level, message, nullptr, rest...);
                return;
            }
            try {
                std::rethrow_exception(first);
            } catch (const std::exception& e) {
                logTexts(level, message, &e, rest...);
            } catch (...) {
                logTexts(level, message, nullptr, rest...);
            }
        } else {
            logTexts(level, message, nullptr, first, rest...);
        }
    }
};

}  // namespace tarnwell::ssh
