#pragma once

#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "ssh/common/Log.h"
#include "ssh/common/LoggerContext.h"

namespace tarnwell::ssh {

// The console output: writes lines (UTF-8) to the process's console stream, standard error or
// standard output as Log::setConsoleTarget chose at the time of each write. Write errors are
// ignored. Closing it leaves the stream open.
class ConsoleLoggingContext final : public AbstractLoggingContext {
  public:
    explicit ConsoleLoggingContext(LogLevel level) : AbstractLoggingContext(level) {}
    // Writes to `stream` instead of the console (for tests); the stream must outlive the output.
    ConsoleLoggingContext(LogLevel level, std::FILE* stream)
        : AbstractLoggingContext(level), stream_(stream) {}

    void close() override {}
    void log(LogLevel level, std::string_view message, const std::exception* failure,
             std::span<const std::string> args) override;
    void raw(LogLevel level, std::string_view text) override;
    void newline() override;

  private:
    std::FILE* stream() const;
    void emit(std::string_view text);

    std::FILE* stream_ = nullptr;
};

}  // namespace tarnwell::ssh
