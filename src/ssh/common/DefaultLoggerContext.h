#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/common/LoggerContext.h"

namespace tarnwell::ssh {

// The process-wide default logging context that Log creates at its first use. It reads the
// logging properties file ("logging.properties" in the working directory, or the file named by
// the process property "tarnwell.log.config"), or the process-wide properties when that file
// does not exist, builds the console and file outputs they switch on, and rebuilds them when
// the file changes (through FileWatchingService, unless "tarnwell.log.nothread" is true).
//
// Keys: tarnwell.log.console ("true" ignoring case), tarnwell.log.console.level (INFO),
// tarnwell.log.file, tarnwell.log.file.level (INFO), tarnwell.log.file.path (ostrel.log),
// tarnwell.log.file.maxFiles (10), tarnwell.log.file.maxSize (20MB).
//
// A line reaches each output that accepts its level. Every operation holds the context's lock,
// so a reload never interleaves with a line.
class DefaultLoggerContext final : public RootLoggerContext {
  public:
    // Wall-clock source of log-line dates; injectable for tests.
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The process's context: the properties file from "tarnwell.log.config" made absolute.
    DefaultLoggerContext();
    // A context over `propertiesFile` (made absolute). The change watcher is registered when
    // `watch` says so, or, without it, unless the logging property "tarnwell.log.nothread" of the
    // first load is true.
    explicit DefaultLoggerContext(const std::filesystem::path& propertiesFile,
                                  std::optional<bool> watch = std::nullopt);
    ~DefaultLoggerContext() override;

    DefaultLoggerContext(const DefaultLoggerContext&) = delete;
    DefaultLoggerContext& operator=(const DefaultLoggerContext&) = delete;

    std::string getProperty(std::string_view key, std::string_view defaultValue) override;

    // Closes and drops every output, rereads the properties and builds the outputs anew. Problems
    // (unreadable file, bad level name, bad number) are reported on standard error; the outputs
    // that can be built still are, so logging keeps working.
    void loadFile();
    // Adds a console output at `level` unless one exists, then logs "Console logging enabled".
    void enableConsole(LogLevel level);
    // Adds a rolling file output (idle time 30000 ms). Prints "Error logging to file" and the
    // failure on standard error when it cannot be created.
    void enableFile(LogLevel level, const std::filesystem::path& file, int maxFiles,
                    int64_t maxSize);

    bool isLogging(LogLevel level) override;
    void log(LogLevel level, std::string_view message, const std::exception* failure,
             std::span<const std::string> args) override;
    void raw(LogLevel level, std::string_view text) override;
    void newline() override;
    void close() override {}
    // raw followed by newline, for each output that accepts `level`, under one hold of the lock
    // (so an output that declines the text gets no stray line end).
    void rawLine(LogLevel level, std::string_view text);

    const std::filesystem::path& getPropertiesFile() const noexcept { return propertiesFile_; }
    // The current outputs, in the order they were enabled (for inspection).
    std::vector<std::shared_ptr<LoggerContext>> getOutputs();
    // True when the watcher was registered for this context.
    bool isWatching() const noexcept { return watching_; }

    // The text of one log line (see Log): "dd MMM yyyy HH:mm:ss,SSS [thread] LEVEL - message"
    // with the thread name right-aligned to 20 and the level to 6, placeholders filled, CR LF;
    // then, with a failure, its kind and message and its causes, one per line, and one more
    // CR LF. Safe to call from any thread.
    static std::string prepareLog(LogLevel level, std::string_view message,
                                  const std::exception* failure, std::span<const std::string> args);
    // The message with its "{}" placeholders filled from `args` left to right.
    static std::string formatMessage(std::string_view message, std::span<const std::string> args);
    // The failure's kind and message, then "Caused by: ..." for each cause, one per line, each
    // ended by "\n" (the platform's line end).
    static std::string formatFailure(const std::exception& failure);
    // Replaces the clock of every log line; an empty function restores the system clock.
    static void setClock(Clock clock);

  private:
    void loadLocked();
    void enableConsoleLocked(LogLevel level);
    void enableFileLocked(LogLevel level, const std::filesystem::path& file, int maxFiles,
                          int64_t maxSize);
    void logLocked(LogLevel level, std::string_view message, const std::exception* failure,
                   std::span<const std::string> args);
    std::string propertyLocked(std::string_view key, std::string_view defaultValue) const;
    void updateMaxLevelLocked();

    std::mutex mutex_;
    std::vector<std::shared_ptr<LoggerContext>> outputs_;
    std::map<std::string, std::string, std::less<>> properties_;
    // No properties file: every key is read from the process-wide properties as they are now.
    bool fromProcessProperties_ = false;
    std::filesystem::path propertiesFile_;
    // The highest level any output could pass; lets isLogging answer false without the lock.
    std::atomic<int> maxLevel_{0};
    bool watching_ = false;
};

}  // namespace tarnwell::ssh
