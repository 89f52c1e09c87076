#pragma once

#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "ssh/common/LogLevel.h"

namespace tarnwell::ssh {

// A destination of log lines: an output (console, rolling file) or a context that fans out to
// outputs (the process-wide default context, a connection's own context).
//
// `failure` may be null; `args` are the texts of the message's arguments, already formatted
// (see toLogText in Log.h), filled into the "{}" placeholders in order. Implementations must be
// safe to call from any thread.
class LoggerContext {
  public:
    virtual ~LoggerContext() = default;

    virtual void close() = 0;
    virtual bool isLogging(LogLevel level) = 0;
    virtual void log(LogLevel level, std::string_view message, const std::exception* failure,
                     std::span<const std::string> args) = 0;
    virtual void newline() = 0;
    // A header line with an empty message, then `text` as it stands (used for multi-line dumps).
    virtual void raw(LogLevel level, std::string_view text) = 0;
};

// The process-wide default context's interface (DefaultLoggerContext is its one implementation).
class RootLoggerContext : public LoggerContext {
  public:
    // The logging property `key` (from the logging properties file, or the process-wide
    // properties when there is no file), else `defaultValue`; "${name}" tokens naming a set
    // process-wide property are replaced once, left to right.
    virtual std::string getProperty(std::string_view key, std::string_view defaultValue) = 0;
};

// Base of the outputs: a level fixed at construction.
class AbstractLoggingContext : public LoggerContext {
  public:
    explicit AbstractLoggingContext(LogLevel level) noexcept : level_(level) {}

    LogLevel getLevel() const noexcept { return level_; }
    // True when `level` is at or below the configured level.
    bool isLogging(LogLevel level) override {
        return static_cast<int>(level) <= static_cast<int>(level_);
    }

  private:
    const LogLevel level_;
};

}  // namespace tarnwell::ssh
