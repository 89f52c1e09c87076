/*
 * Formats each line completely through DefaultLoggerContext::prepareLog and hands it to emit in
 * one piece, which picks the stream for that write and flushes it at once.
 */
#include "ssh/common/ConsoleLoggingContext.h"

#include "ssh/common/DefaultLoggerContext.h"

namespace tarnwell::ssh {

std::FILE* ConsoleLoggingContext::stream() const {
    if (stream_ != nullptr) {
        return stream_;
    }
    return Log::getConsoleTarget() == ConsoleTarget::StandardOutput ? stdout : stderr;
}

void ConsoleLoggingContext::emit(std::string_view text) {
    std::FILE* out = stream();
    // Errors on the console are deliberately ignored: there is nowhere to report them.
    (void)std::fwrite(text.data(), 1, text.size(), out);
    (void)std::fflush(out);
}

void ConsoleLoggingContext::log(LogLevel level, std::string_view message,
                                const std::exception* failure, std::span<const std::string> args) {
    if (!isLogging(level)) {
        return;
    }
    emit(DefaultLoggerContext::prepareLog(level, message, failure, args));
}

void ConsoleLoggingContext::raw(LogLevel level, std::string_view text) {
    if (!isLogging(level)) {
        return;
    }
    // With an empty message prepareLog gives just the heading of time, thread and level, closed by
    // its own line break, so the text starts on the line below.
    std::string line = DefaultLoggerContext::prepareLog(level, "", nullptr, {});
    line.append(text);
    line.push_back('\n');
    emit(line);
}

void ConsoleLoggingContext::newline() {
    emit("\n");
}

}  // namespace tarnwell::ssh
