/*
 * Holds the state behind the logging front end: a context pointer per thread, one default context
 * for the process and the console target, next to the text helpers that toLogText uses. log and
 * raw try the thread's pointer first and then ask defaultContext, which creates the default
 * through getDefaultContext when needed. isLevelEnabled follows the same order, so its answer
 * agrees with where a line would go.
 */
#include "ssh/common/Log.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "ssh/common/DefaultLoggerContext.h"

namespace tarnwell::ssh {
namespace {

// Not owned: a context must be cleared here before it is destroyed, or later calls on the thread
// would use a dangling pointer.
thread_local LoggerContext* tCurrentContext = nullptr;
// Set on the thread that is creating the default context: its own logging calls are dropped
// instead of re-entering the creation.
thread_local bool tCreatingDefault = false;

std::atomic<DefaultLoggerContext*> gDefaultContext{nullptr};
std::mutex gCreationMutex;
std::atomic<ConsoleTarget> gConsoleTarget{ConsoleTarget::StandardError};

// The default context, or null while this thread is creating it.
DefaultLoggerContext* defaultContext() {
    if (DefaultLoggerContext* existing = gDefaultContext.load(std::memory_order_acquire)) {
        return existing;
    }
    // This thread already holds gCreationMutex, which is not recursive, so going on to
    // getDefaultContext would lock it twice.
    if (tCreatingDefault) {
        return nullptr;
    }
    return &Log::getDefaultContext();
}

}  // namespace

namespace log_detail {

std::string formatTimePoint(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[64];
    // strftime returns 0 when the text does not fit, which gives an empty string.
    const size_t n = std::strftime(buffer, sizeof buffer, "%a %b %d %H:%M:%S %Z %Y", &local);
    return std::string(buffer, n);
}

std::string formatDouble(double v) {
    char buffer[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same value, so
    // 0.1 stays "0.1".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
}

std::string addressText(const void* p) {
    char buffer[32];
    const int n = std::snprintf(buffer, sizeof buffer, "%p", p);
    return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string objectText(const std::type_info& type, const void* p) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = (status == 0 && demangled != nullptr) ? demangled : type.name();
    // The demangler allocates its result with malloc; on failure the pointer is null, which free
    // accepts, and the raw type name is used.
    std::free(demangled);
    return out + "@" + addressText(p);
}

}  // namespace log_detail

DefaultLoggerContext& Log::getDefaultContext() {
    if (DefaultLoggerContext* existing = gDefaultContext.load(std::memory_order_acquire)) {
        return *existing;
    }
    std::lock_guard lock(gCreationMutex);
    // Another thread may have finished the creation while this one waited for the lock.
    if (DefaultLoggerContext* existing = gDefaultContext.load(std::memory_order_acquire)) {
        return *existing;
    }
    // A guard object, so the flag is also reset when the constructor throws; nothing is stored
    // then, and a later call can try again.
    struct CreatingFlag {
        CreatingFlag() { tCreatingDefault = true; }
        ~CreatingFlag() { tCreatingDefault = false; }
    } flag;
    // Kept for the life of the process: outputs and the watcher may be in use during exit.
    auto* created = new DefaultLoggerContext();
    // Published only once fully built; the release store pairs with the acquire loads that read
    // the pointer without the lock.
    gDefaultContext.store(created, std::memory_order_release);
    return *created;
}

void Log::setupCurrentContext(LoggerContext& context) noexcept {
    tCurrentContext = &context;
}

void Log::clearCurrentContext() noexcept {
    tCurrentContext = nullptr;
}

LoggerContext* Log::getCurrentContext() noexcept {
    return tCurrentContext;
}

bool Log::isLevelEnabled(Level level) {
    if (LoggerContext* current = tCurrentContext; current != nullptr && current->isLogging(level)) {
        return true;
    }
    // A current context that declines the level does not settle the answer; the default context
    // may still accept it.
    DefaultLoggerContext* fallback = defaultContext();
    return fallback != nullptr && fallback->isLogging(level);
}

void Log::log(Level level, std::string_view message, const std::exception* failure,
              std::span<const std::string> args) {
    if (LoggerContext* current = tCurrentContext; current != nullptr && current->isLogging(level)) {
        current->log(level, message, failure, args);
        return;
    }
    // Null only while this thread is creating the default context, and the line is then dropped.
    if (DefaultLoggerContext* fallback = defaultContext()) {
        fallback->log(level, message, failure, args);
    }
}

void Log::raw(Level level, std::string_view text, bool /*newline*/) {
    if (LoggerContext* current = tCurrentContext; current != nullptr && current->isLogging(level)) {
        current->raw(level, text);
        current->newline();
        return;
    }
    if (DefaultLoggerContext* fallback = defaultContext()) {
        fallback->rawLine(level, text);
    }
}

void Log::setConsoleTarget(ConsoleTarget target) noexcept {
    gConsoleTarget.store(target, std::memory_order_release);
}

ConsoleTarget Log::getConsoleTarget() noexcept {
    return gConsoleTarget.load(std::memory_order_acquire);
}

}  // namespace tarnwell::ssh
