/*
 * Appends log text to one file through a small buffer, and reopens, rolls or empties that file
 * when the checks before a write call for it. The public methods format their text and pass it to
 * State::logToFile, which under one mutex closes an idle file, opens it again, checks it and
 * appends. State is shared so that the exit hook can reach it through a weak pointer. The atomics
 * healthy, retryTime and foreign let isLogging answer without the mutex.
 */
#include "ssh/common/FileLoggingContext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ssh/common/DefaultLoggerContext.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/ExitHooks.h"
#include "ssh/common/FileDescriptor.h"
#include "ssh/common/IOUtils.h"
#include "ssh/common/SecureFiles.h"

namespace tarnwell::ssh {
namespace {

constexpr size_t kBufferSize = 65536;
constexpr int64_t kRetryMillis = 5000;

int64_t systemMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

[[noreturn]] void throwErrno(const std::string& what, int error) {
    throw IOException(what + ": " + std::strerror(error));
}

}  // namespace

// The mutex guards the fields that are neither const nor atomic. Apart from logToFile, which locks
// for itself, the methods expect the caller to hold it; it is not recursive, so logToFile must not
// be called with it held.
struct FileLoggingContext::State {
    State(std::filesystem::path f, int files, int64_t size, int64_t idle, MillisClock c)
        : file(std::move(f)),
          maxFiles(files),
          maxSize(size),
          idleMillis(idle),
          clock(c ? std::move(c) : MillisClock(systemMillis)) {}

    const std::filesystem::path file;
    const int maxFiles;
    const int64_t maxSize;
    const int64_t idleMillis;
    // Called with the mutex held in logToFile and without it in isLogging, so an injected clock
    // must stand concurrent calls and must not log to this output.
    const MillisClock clock;

    std::mutex mutex;
    int fd = -1;
    std::string buffer;  // written but not yet handed to the file
    // Device and inode together identify the open file, since an inode number is unique just
    // within its device.
    bool hasIdentity = false;
    dev_t device = 0;
    ino_t inode = 0;
    int64_t lastWrite = 0;
    std::atomic<int64_t> retryTime{0};
    std::atomic<bool> healthy{true};
    // Set for good when the file at the path belongs to another user.
    std::atomic<bool> foreign{false};

    // Opens (creating with mode 0600) the file for appending and records its identity.
    void createLogFile() {
        // Never through a link, and only into a regular file: a FIFO or device put at the path
        // must neither receive the log nor hold the writer.
        FileDescriptor opened(::open(
            file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
        if (!opened) {
            throwErrno(file.string(), errno);
        }
        struct stat st {};
        if (::fstat(opened.get(), &st) != 0) {
            const int error = errno;
            throwErrno(file.string(), error);
        }
        if (!S_ISREG(st.st_mode)) {
            throw IOException(file.string() + " is not a regular file");
        }
        if (st.st_uid != ::geteuid()) {
            // Whoever owns it may read it: no line of ours goes there, now or later.
            foreign.store(true);
            throw IOException(file.string() + " belongs to another user; file logging is off");
        }
        hasIdentity = true;
        device = st.st_dev;
        inode = st.st_ino;
        // Ownership passes to State once the checks have passed. On a throw above, opened closes
        // the file and fd is left as it was.
        fd = opened.release();
    }

    void ensureOpen() {
        if (fd < 0) {
            createLogFile();
            healthy.store(true);
        }
    }

    // write may take less than it was given: if 60 of 100 bytes go out, the loop goes on with the
    // remaining 40.
    void writeAll(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::write(fd, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throwErrno(file.string(), errno);
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
    }

    void flushBuffer() {
        if (fd >= 0 && !buffer.empty()) {
            // The buffer is emptied before the write, so that after a failure closeLog, which
            // flushes again, does not send the same text twice. The text held in pending is then
            // given up.
            std::string pending;
            pending.swap(buffer);
            writeAll(pending);
        }
    }

    // Flushes and closes; errors are ignored and unwritten text is dropped.
    void closeLog() noexcept {
        if (fd >= 0) {
            try {
                flushBuffer();
            } catch (...) {
            }
            ::close(fd);
        }
        buffer.clear();
        fd = -1;
        hasIdentity = false;
    }

    void reopen() {
        closeLog();
        createLogFile();
    }

    void checkRollingLog() {
        if (fd < 0) {
            return;
        }
        struct stat atPath {};
        if (::stat(file.c_str(), &atPath) != 0) {
            if (errno != ENOENT) {
                throwErrno(file.string(), errno);
            }
            reopen();
            return;
        }
        struct stat open {};
        if (::fstat(fd, &open) != 0) {
            throwErrno(file.string(), errno);
        }
        // A rename or a fresh file at the path shows as another identity: with inode 17 open and
        // 23 at the path, the log moves to 23. Buffered text still goes to the old file, because
        // reopen flushes first.
        const bool replaced = hasIdentity && (atPath.st_dev != device || atPath.st_ino != inode);
        if (replaced || open.st_size > atPath.st_size) {
            reopen();
            return;
        }
        // The text about to be appended is not counted. With a maximum of 1000, a file of 990
        // bytes and 20 buffered gives 1010 and rolls, while a file of exactly 1000 takes one more
        // text and rolls at the next write.
        if (static_cast<int64_t>(open.st_size) + static_cast<int64_t>(buffer.size()) > maxSize) {
            if (maxFiles < 1) {
                // Through the descriptor: the name may lead somewhere else by now.
                buffer.clear();
                // The file was opened with O_APPEND, so the next write lands at the new end and no
                // offset needs resetting.
                if (::ftruncate(fd, 0) != 0) {
                    throwErrno(file.string(), errno);
                }
                return;
            }
            // Closing first puts the buffered text into the file being rolled and lets go of the
            // descriptor, which would otherwise follow that file to its new name.
            closeLog();
            IOUtils::rollover(file, maxFiles);
            createLogFile();
        }
    }

    void append(std::string_view text, bool flush) {
        buffer.append(text);
        if (flush || buffer.size() >= kBufferSize) {
            flushBuffer();
        }
    }

    // Runs inside logToFile's catch block with the mutex held, so it must not throw. It starts
    // from a closed file so as not to depend on the descriptor that failed, and it skips the
    // rolling check.
    void tryRecover(std::string_view text, bool flush) noexcept {
        closeLog();
        try {
            ensureOpen();
            if (fd >= 0) {
                append(text, flush);
                lastWrite = clock();
                healthy.store(true);
            }
        } catch (...) {
            // The retry time set by the caller governs the next attempt.
        }
    }

    void logToFile(std::string_view text, bool flush) {
        std::lock_guard lock(mutex);
        if (foreign.load()) {
            return;
        }
        const int64_t now = clock();
        // While healthy is false, a failure at 100000 sets the retry time to 105000: a line at
        // 104999 is dropped and one at 105000 is tried.
        if (!healthy.load() && now < retryTime.load()) {
            return;
        }
        try {
            // Idleness is noticed at the next write, not by a timer. With an idle time of 60000
            // and a last write at 1000000, a line at 1060000 closes the file and ensureOpen opens
            // it again. A limit below 1 turns this off.
            if (idleMillis >= 1 && lastWrite >= 1 && now - lastWrite >= idleMillis) {
                closeLog();
            }
            ensureOpen();
            checkRollingLog();
            if (fd < 0) {
                return;
            }
            append(text, flush);
            lastWrite = now;
            healthy.store(true);
        } catch (const std::exception& e) {
            if (foreign.load()) {
                closeLog();
                const std::string report = std::string(e.what()) + "\n";
                (void)std::fwrite(report.data(), 1, report.size(), stderr);
                (void)std::fflush(stderr);
                return;
            }
            const std::string report = "Failed to log to " + file.filename().string() + "\n" +
                                       DefaultLoggerContext::formatFailure(e);
            (void)std::fwrite(report.data(), 1, report.size(), stderr);
            (void)std::fflush(stderr);
            // The time is stored before the flag because isLogging reads both without the mutex: a
            // reader that sees healthy false then also sees the new time, not an expired one.
            retryTime.store(now + kRetryMillis);
            healthy.store(false);
            tryRecover(text, flush);
        }
    }
};

FileLoggingContext::FileLoggingContext(LogLevel level, std::filesystem::path file, int maxFiles,
                                       int64_t maxSize, int64_t idleMillis, MillisClock clock)
    : AbstractLoggingContext(level) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        const auto folder = std::filesystem::absolute(file, ec).parent_path();
        if (!folder.empty()) {
            SecureFiles::ensureDirectories(folder);
        }
    }
    state_ =
        std::make_shared<State>(std::move(file), maxFiles, maxSize, idleMillis, std::move(clock));
    {
        std::lock_guard lock(state_->mutex);
        state_->createLogFile();
    }
    // Registered last, so a constructor that throws above leaves no hook behind. The weak pointer
    // keeps the registry from holding State alive; once locked, it keeps State valid even if the
    // destructor runs meanwhile.
    std::weak_ptr<State> weak = state_;
    exitHook_ = ExitHooks::add("FileLoggingContext", [weak] {
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->closeLog();
        }
    });
}

FileLoggingContext::~FileLoggingContext() {
    if (exitHook_ != 0) {
        ExitHooks::remove(exitHook_);
    }
    // Once exit has begun, remove fails and the hook may be running now. The mutex puts the two
    // closes in order, and the second finds fd at -1.
    std::lock_guard lock(state_->mutex);
    state_->closeLog();
}

bool FileLoggingContext::isLogging(LogLevel level) {
    if (!AbstractLoggingContext::isLogging(level) || state_->foreign.load()) {
        return false;
    }
    // Past the retry time this is true even while unhealthy, so that a caller sends the line that
    // serves as the next attempt.
    return state_->healthy.load() || state_->clock() >= state_->retryTime.load();
}

void FileLoggingContext::log(LogLevel level, std::string_view message,
                             const std::exception* failure, std::span<const std::string> args) {
    logToFile(DefaultLoggerContext::prepareLog(level, message, failure, args), true);
}

void FileLoggingContext::raw(LogLevel level, std::string_view text) {
    // Left in the buffer so that the flush of the text normally writes both together.
    logToFile(DefaultLoggerContext::prepareLog(level, "", nullptr, {}), false);
    logToFile(text, true);
}

void FileLoggingContext::newline() {
    logToFile("\r\n", true);
}

void FileLoggingContext::close() {
    std::lock_guard lock(state_->mutex);
    state_->closeLog();
}

void FileLoggingContext::logToFile(std::string_view text, bool flush) {
    state_->logToFile(text, flush);
}

void FileLoggingContext::closeLog() {
    std::lock_guard lock(state_->mutex);
    state_->closeLog();
}

const std::filesystem::path& FileLoggingContext::getFile() const noexcept {
    return state_->file;
}
int FileLoggingContext::getMaxFiles() const noexcept {
    return state_->maxFiles;
}
int64_t FileLoggingContext::getMaxSize() const noexcept {
    return state_->maxSize;
}
bool FileLoggingContext::isHealthy() const noexcept {
    return state_->healthy.load();
}
bool FileLoggingContext::isOpen() const noexcept {
    // fd is a plain int, unlike healthy, so reading it waits for a write in progress.
    std::lock_guard lock(state_->mutex);
    return state_->fd >= 0;
}

}  // namespace tarnwell::ssh
