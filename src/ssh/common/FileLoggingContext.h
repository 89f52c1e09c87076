#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ssh/common/LoggerContext.h"

namespace tarnwell::ssh {

// The rolling log file output: appends lines (UTF-8) to a file created with mode 0600, rolls it
// over to "base.1.ext" ... "base.N.ext" when it has grown past the maximum size, closes it after
// `idleMillis` without writes, and survives the file being deleted, replaced or truncated
// underneath it. A write error is reported on standard error ("Failed to log to <name>"), retried
// once at once, and then lines are dropped for 5 seconds; callers never see it. A file at the
// path that belongs to another user is never written: the constructor throws, and met later
// (after a roll-over or a replacement) it turns the output off for good with one line on
// standard error.
//
// log, raw and newline do not test the level (callers decide with isLogging); every call is
// serialised by the output's own lock and flushed before it returns (raw's header excepted).
class FileLoggingContext final : public AbstractLoggingContext {
  public:
    // Milliseconds since the epoch; injectable for tests.
    using MillisClock = std::function<int64_t()>;

    // Creates the missing folders of the file's path, opens the file and registers an exit hook
    // that closes it; throws IOException when the folders or the file cannot be created.
    // maxFiles below 1 keeps no rolled files: the file is emptied (through its descriptor)
    // instead of rolled.
    FileLoggingContext(LogLevel level, std::filesystem::path file, int maxFiles, int64_t maxSize,
                       int64_t idleMillis, MillisClock clock = {});
    ~FileLoggingContext() override;

    FileLoggingContext(const FileLoggingContext&) = delete;
    FileLoggingContext& operator=(const FileLoggingContext&) = delete;

    // The level rule, and healthy or past the retry time.
    bool isLogging(LogLevel level) override;
    void log(LogLevel level, std::string_view message, const std::exception* failure,
             std::span<const std::string> args) override;
    void raw(LogLevel level, std::string_view text) override;
    void newline() override;
    void close() override;

    // The guarded write: appends `text`, flushing when asked.
    void logToFile(std::string_view text, bool flush);
    // Closes the file now (it reopens at the next write).
    void closeLog();

    const std::filesystem::path& getFile() const noexcept;
    int getMaxFiles() const noexcept;
    int64_t getMaxSize() const noexcept;
    bool isHealthy() const noexcept;
    bool isOpen() const noexcept;

    struct State;

  private:
    std::shared_ptr<State> state_;
    uint64_t exitHook_ = 0;
};

}  // namespace tarnwell::ssh
