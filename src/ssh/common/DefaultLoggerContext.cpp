/*
 * Fans log lines out to a list of outputs built from a properties file, or from the process
 * properties when that file is absent. A reload closes the outputs, reads the settings again and
 * builds new ones; a file watcher can trigger it. One mutex guards outputs and settings: methods
 * ending in Locked expect it to be held, and their callers take it through Hold, which recognises
 * a nested call from the same thread. An atomic maximum level turns unwanted lines away before the
 * lock. The static formatting functions do not use that mutex, so an output can call them while a
 * line is being written.
 */
#include "ssh/common/DefaultLoggerContext.h"

#include <climits>
#include <cstdio>
#include <ctime>
#include <exception>

#include "ssh/common/ConsoleLoggingContext.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/FileLoggingContext.h"
#include "ssh/common/FileWatchingService.h"
#include "ssh/common/IOUtils.h"
#include "ssh/common/LoggingProperties.h"
#include "ssh/common/Properties.h"
#include "ssh/common/ThreadNames.h"

namespace tarnwell::ssh {
namespace {

constexpr std::string_view kConsole = "tarnwell.log.console";
constexpr std::string_view kConsoleLevel = "tarnwell.log.console.level";
constexpr std::string_view kFile = "tarnwell.log.file";
constexpr std::string_view kFileLevel = "tarnwell.log.file.level";
constexpr std::string_view kFilePath = "tarnwell.log.file.path";
constexpr std::string_view kFileMaxFiles = "tarnwell.log.file.maxFiles";
constexpr std::string_view kFileMaxSize = "tarnwell.log.file.maxSize";
constexpr std::string_view kNoThread = "tarnwell.log.nothread";
constexpr int64_t kFileIdleMillis = 30000;

std::mutex gClockMutex;
DefaultLoggerContext::Clock gClock;
// Lets every line skip the clock lock unless a test has replaced the clock.
std::atomic<bool> gClockReplaced{false};

// The replacement clock runs under gClockMutex, so it must not call setClock or format a log line
// itself: both would lock the same mutex again. gClock is tested once more because setClock may
// have emptied it after the flag was read.
std::chrono::system_clock::time_point now() {
    if (!gClockReplaced.load(std::memory_order_acquire)) {
        return std::chrono::system_clock::now();
    }
    std::lock_guard lock(gClockMutex);
    return gClock ? gClock() : std::chrono::system_clock::now();
}

// Folds A to Z only, so the result does not depend on the locale. "TRUE" equals "true", while
// "true " with a trailing space does not.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

void printToStandardError(std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
    (void)std::fflush(stderr);
}

void printFailure(std::string_view headline, const std::exception& failure) {
    std::string text(headline);
    text.push_back('\n');
    text += DefaultLoggerContext::formatFailure(failure);
    printToStandardError(text);
}

// Makes the path independent of later changes of the working directory and lets the watcher
// callback compare paths by plain equality. From /opt/app, "conf/../a.properties" becomes
// "/opt/app/a.properties". If the system cannot resolve it, p is kept as given.
std::filesystem::path absoluteOf(const std::filesystem::path& p) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(p, ec);
    return ec ? p : absolute.lexically_normal();
}

// A decimal 32-bit integer, optionally signed, nothing else.
std::optional<int> parseDecimalInt(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
        // The bound is one above the largest int so that "-2147483648" gets through; the check
        // after the sign is applied then refuses "2147483648". Testing at each digit also keeps
        // value far from overflowing, however long the text is.
        if (value > 2147483648LL) {
            return std::nullopt;
        }
    }
    value = negative ? -value : value;
    if (value > 2147483647LL) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// An Exception without a message gives its kind name alone; an exception of another type has
// what() added to it.
void appendFailureLine(std::string& out, const std::exception& e, bool cause) {
    if (cause) {
        out += "Caused by: ";
    }
    out += exceptionKindName(e);
    const auto* ours = dynamic_cast<const Exception*>(&e);
    if (ours != nullptr) {
        if (ours->hasMessage()) {
            out += ": ";
            out += *ours->message();
        }
    } else {
        out += ": ";
        out += e.what();
    }
    out.push_back('\n');
}

// The cause of `e`: our own cause, else a nested exception.
std::exception_ptr causeOf(const std::exception& e) {
    // A cause set on our own exception wins. One without a cause goes on to the second test, as it
    // may still carry a nested exception.
    if (const auto* ours = dynamic_cast<const Exception*>(&e); ours != nullptr && ours->cause()) {
        return ours->cause();
    }
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
        return nested->nested_ptr();
    }
    return nullptr;
}

// The context whose lock the calling thread holds. Something that logs from inside a line or a
// reload (an output, a helper it calls) would otherwise deadlock on that lock; its calls are
// dropped instead.
thread_local const void* tHolding = nullptr;

// Takes the mutex for a scope unless the thread's current marker already names the same owner. In
// that case it locks nothing and reports reentered(), and the caller decides: logging calls and
// reloads return, while getProperty reads on under the lock the thread already has.
class Hold {
  public:
    Hold(std::mutex& mutex, const void* owner) : previous_(tHolding) {
        if (tHolding == owner) {
            reentered_ = true;
            return;
        }
        lock_ = std::unique_lock(mutex);
        tHolding = owner;
    }
    // The marker is put back before the mutex is released, since lock_ is destroyed after this
    // body. Restoring the previous value instead of null keeps the outer marker intact when a
    // re-entered Hold ends or when one context logs into another.
    ~Hold() { tHolding = previous_; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    bool reentered() const noexcept { return reentered_; }

  private:
    const void* previous_;
    bool reentered_ = false;
    std::unique_lock<std::mutex> lock_;
};

}  // namespace

DefaultLoggerContext::DefaultLoggerContext()
    : DefaultLoggerContext(Properties::get("tarnwell.log.config").value_or("logging.properties")) {}

// The file is loaded before the decision to watch it, because the file itself may set kNoThread.
// An explicit watch argument overrides that property. A failed registration is only printed: the
// context works on without reloads, and watching_ stays false, so the destructor has nothing to
// unregister.
DefaultLoggerContext::DefaultLoggerContext(const std::filesystem::path& propertiesFile,
                                           std::optional<bool> watch)
    : propertiesFile_(absoluteOf(propertiesFile)) {
    loadFile();
    if (!watch) {
        watch = !equalsIgnoreCase(getProperty(kNoThread, "false"), "true");
    }
    if (!*watch) {
        return;
    }
    try {
        const std::filesystem::path watched = propertiesFile_;
        FileWatchingService::getInstance().registerFile(
            watched, [this, watched](const std::filesystem::path& changed) {
                if (changed == watched) {
                    loadFile();
                }
            });
        watching_ = true;
    } catch (const std::exception& e) {
        printFailure("Logging context could not be initialized!", e);
    }
}

DefaultLoggerContext::~DefaultLoggerContext() {
    // Unregistering comes first and without the lock, because the callback captures this and takes
    // the same mutex in loadFile.
    if (watching_) {
        FileWatchingService::getInstance().unregisterFile(propertiesFile_);
    }
    const Hold hold(mutex_, this);
    for (auto& output : outputs_) {
        output->close();
    }
    outputs_.clear();
}

std::string DefaultLoggerContext::getProperty(std::string_view key, std::string_view defaultValue) {
    const Hold hold(mutex_, this);
    return propertyLocked(key, defaultValue);
}

// Looks the key up in one source only, then fills each ${name} from the process properties. With
// app.home set to /srv and x not set, "${app.home}/${x}.log" gives "/srv/${x}.log": unknown and
// empty names stay as written. Inserted text is not scanned again, so a property that refers to
// itself cannot loop.
std::string DefaultLoggerContext::propertyLocked(std::string_view key,
                                                 std::string_view defaultValue) const {
    // Owns the text that value may point into, so it has to live until the expansion is done.
    std::optional<std::string> live;
    std::string_view value = defaultValue;
    if (fromProcessProperties_) {
        live = Properties::get(key);
        if (live) {
            value = *live;
        }
    } else if (const auto found = properties_.find(key); found != properties_.end()) {
        value = found->second;
    }
    std::string out;
    size_t pos = 0;
    while (pos < value.size()) {
        const size_t open = value.find("${", pos);
        if (open == std::string_view::npos) {
            break;
        }
        const size_t close = value.find('}', open + 2);
        // An unclosed placeholder ends the scan; the append after the loop copies everything from
        // pos on unchanged.
        if (close == std::string_view::npos) {
            break;
        }
        out.append(value.substr(pos, open - pos));
        const std::string_view name = value.substr(open + 2, close - open - 2);
        std::optional<std::string> replacement;
        if (!name.empty()) {
            replacement = Properties::get(name);
        }
        if (replacement) {
            out += *replacement;
        } else {
            out.append(value.substr(open, close + 1 - open));
        }
        pos = close + 1;
    }
    out.append(value.substr(std::min(pos, value.size())));
    return out;
}

void DefaultLoggerContext::loadFile() {
    const Hold hold(mutex_, this);
    // A reload asked for from within a log call would empty outputs_ while that call is still
    // looping over it.
    if (hold.reentered()) {
        return;
    }
    loadLocked();
}

void DefaultLoggerContext::loadLocked() {
    for (auto& output : outputs_) {
        output->close();
    }
    outputs_.clear();
    // With no outputs the maximum falls to 0, so lines of other threads above that level are
    // turned away during the reload instead of waiting for the lock.
    updateMaxLevelLocked();

    std::error_code ec;
    properties_.clear();
    // An error from exists counts as absent too, which makes the process properties the source.
    fromProcessProperties_ = !std::filesystem::exists(propertiesFile_, ec);
    if (!fromProcessProperties_) {
        try {
            if (auto refused = LoggingProperties::read(propertiesFile_, properties_)) {
                // Skipped as if it were not there: a FIFO or device at the path is no setting.
                printToStandardError("Logging properties not read: " + *refused + "\n");
                fromProcessProperties_ = true;
            }
        } catch (const std::exception& e) {
            // After an exception the file's map remains the source, so a key missing from it takes
            // its default and not the process property of the same name.
            printFailure("Failed to read logging properties " + propertiesFile_.string(), e);
        }
    }

    if (equalsIgnoreCase(propertyLocked(kConsole, "false"), "true")) {
        const std::string levelName = propertyLocked(kConsoleLevel, "INFO");
        try {
            enableConsoleLocked(parseLogLevel(levelName));
        } catch (const std::exception& e) {
            // A bad level name leaves the console off, but the file settings below are still
            // applied.
            printFailure("Console logging not enabled: invalid " + std::string(kConsoleLevel) +
                             " \"" + levelName + "\"",
                         e);
        }
    }
    if (equalsIgnoreCase(propertyLocked(kFile, "false"), "true")) {
        // Holds the first problem found, in the order level, maxFiles, maxSize. One is enough to
        // keep file logging off: a default replaces a missing setting, not an invalid one.
        std::string problem;
        std::optional<LogLevel> level;
        const std::string levelName = propertyLocked(kFileLevel, "INFO");
        const std::string maxFilesText = propertyLocked(kFileMaxFiles, "10");
        const std::string maxSizeText = propertyLocked(kFileMaxSize, "20MB");
        const auto maxFiles = parseDecimalInt(maxFilesText);
        int64_t maxSize = 0;
        try {
            level = parseLogLevel(levelName);
        } catch (const std::exception&) {
            problem = "invalid " + std::string(kFileLevel) + " \"" + levelName + "\"";
        }
        if (problem.empty() && !maxFiles) {
            problem = "invalid " + std::string(kFileMaxFiles) + " \"" + maxFilesText + "\"";
        }
        if (problem.empty()) {
            try {
                maxSize = IOUtils::fromByteSize(maxSizeText);
            } catch (const std::exception&) {
                problem = "invalid " + std::string(kFileMaxSize) + " \"" + maxSizeText + "\"";
            }
        }
        if (problem.empty()) {
            enableFileLocked(*level, propertyLocked(kFilePath, "ostrel.log"), *maxFiles, maxSize);
        } else {
            printToStandardError("File logging not enabled: " + problem + "\n");
        }
    }

    const std::string name = propertiesFile_.filename().string();
    const std::string path = propertiesFile_.string();
    const std::array<std::string, 2> args{name, path};
    // Comes last so that it reaches the new outputs. The first load writes this line as well.
    logLocked(LogLevel::INFO, "Reloaded logging configuration {} [{}]", nullptr, args);
}

void DefaultLoggerContext::enableConsole(LogLevel level) {
    const Hold hold(mutex_, this);
    if (hold.reentered()) {
        return;
    }
    enableConsoleLocked(level);
}

// Adds at most one console output. If there is one already it keeps its own level, and the level
// passed in is not used.
void DefaultLoggerContext::enableConsoleLocked(LogLevel level) {
    bool present = false;
    for (const auto& output : outputs_) {
        present = present || dynamic_cast<ConsoleLoggingContext*>(output.get()) != nullptr;
    }
    if (!present) {
        outputs_.push_back(std::make_shared<ConsoleLoggingContext>(level));
        updateMaxLevelLocked();
    }
    logLocked(LogLevel::INFO, "Console logging enabled", nullptr, {});
}

void DefaultLoggerContext::enableFile(LogLevel level, const std::filesystem::path& file,
                                      int maxFiles, int64_t maxSize) {
    const Hold hold(mutex_, this);
    if (hold.reentered()) {
        return;
    }
    enableFileLocked(level, file, maxFiles, maxSize);
}

// Each call adds another file output, even for a path already in the list. If the constructor
// throws, nothing is added and the failure goes to standard error, so the other outputs carry on.
void DefaultLoggerContext::enableFileLocked(LogLevel level, const std::filesystem::path& file,
                                            int maxFiles, int64_t maxSize) {
    try {
        outputs_.push_back(
            std::make_shared<FileLoggingContext>(level, file, maxFiles, maxSize, kFileIdleMillis));
        updateMaxLevelLocked();
    } catch (const std::exception& e) {
        printFailure("Error logging to file", e);
    }
}

// Has to run after every change to outputs_, as the early tests rely on the result: a value too
// low would drop lines that an output wants, one too high only costs a lock. An output of another
// type does not reveal its level here, so TRACE is assumed and its own isLogging decides.
void DefaultLoggerContext::updateMaxLevelLocked() {
    int highest = 0;
    for (const auto& output : outputs_) {
        if (const auto* leveled = dynamic_cast<const AbstractLoggingContext*>(output.get())) {
            highest = std::max(highest, static_cast<int>(leveled->getLevel()));
        } else {
            highest = static_cast<int>(LogLevel::TRACE);
        }
    }
    maxLevel_.store(highest, std::memory_order_release);
}

// The atomic test can only give a quick no; past it, the outputs are asked one by one. A
// re-entered call gets false, which agrees with log dropping the line in that situation.
bool DefaultLoggerContext::isLogging(LogLevel level) {
    if (static_cast<int>(level) > maxLevel_.load(std::memory_order_acquire)) {
        return false;
    }
    const Hold hold(mutex_, this);
    if (hold.reentered()) {
        return false;
    }
    for (const auto& output : outputs_) {
        if (output->isLogging(level)) {
            return true;
        }
    }
    return false;
}

void DefaultLoggerContext::log(LogLevel level, std::string_view message,
                               const std::exception* failure, std::span<const std::string> args) {
    // This reads the maximum without the lock, so a reload may change the outputs before Hold gets
    // it. logLocked therefore asks each output again.
    if (static_cast<int>(level) > maxLevel_.load(std::memory_order_acquire)) {
        return;
    }
    const Hold hold(mutex_, this);
    if (hold.reentered()) {
        return;
    }
    logLocked(level, message, failure, args);
}

// Loading and enabling call this directly because they already hold the lock; through log their
// messages would count as re-entry and be dropped.
void DefaultLoggerContext::logLocked(LogLevel level, std::string_view message,
                                     const std::exception* failure,
                                     std::span<const std::string> args) {
    for (const auto& output : outputs_) {
        if (output->isLogging(level)) {
            output->log(level, message, failure, args);
        }
    }
}

// Has no early level test, so it takes the lock even when no output wants the text.
void DefaultLoggerContext::raw(LogLevel level, std::string_view text) {
    const Hold hold(mutex_, this);
    if (hold.reentered()) {
        return;
    }
    for (const auto& output : outputs_) {
        if (output->isLogging(level)) {
            output->raw(level, text);
        }
    }
}

// Text and newline reach an output under one hold of the lock, so a line from another thread using
// this context cannot land between them.
void DefaultLoggerContext::rawLine(LogLevel level, std::string_view text) {
    if (static_cast<int>(level) > maxLevel_.load(std::memory_order_acquire)) {
        return;
    }
    const Hold hold(mutex_, this);
    if (hold.reentered()) {
        return;
    }
    for (const auto& output : outputs_) {
        if (output->isLogging(level)) {
            output->raw(level, text);
            output->newline();
        }
    }
}

// A newline carries no level, so it goes to the outputs unfiltered.
void DefaultLoggerContext::newline() {
    const Hold hold(mutex_, this);
    if (hold.reentered()) {
        return;
    }
    for (const auto& output : outputs_) {
        output->newline();
    }
}

// Returns a copy of the list. The shared pointers keep the outputs alive after a reload, but the
// reload will have closed them.
std::vector<std::shared_ptr<LoggerContext>> DefaultLoggerContext::getOutputs() {
    const Hold hold(mutex_, this);
    return outputs_;
}

// Flag and clock change under one lock. A thread that sees the flag before the clock is stored
// waits in now() for the mutex and then finds the new clock. An empty clock brings the system time
// back.
void DefaultLoggerContext::setClock(Clock clock) {
    std::lock_guard lock(gClockMutex);
    gClockReplaced.store(static_cast<bool>(clock), std::memory_order_release);
    gClock = std::move(clock);
}

// Fills placeholders from left to right. "{} of {}" with the single argument "3" gives "3 of {}";
// surplus arguments are left out. The search moves on in message, not in the result, so an
// argument that contains "{}" is written as it is.
std::string DefaultLoggerContext::formatMessage(std::string_view message,
                                                std::span<const std::string> args) {
    if (args.empty() || message.find("{}") == std::string_view::npos) {
        return std::string(message);
    }
    std::string out;
    out.reserve(message.size() + 16 * args.size());
    size_t pos = 0;
    for (const std::string& arg : args) {
        const size_t placeholder = message.find("{}", pos);
        if (placeholder == std::string_view::npos) {
            break;
        }
        out.append(message.substr(pos, placeholder - pos));
        out += arg;
        pos = placeholder + 2;
    }
    out.append(message.substr(pos));
    return out;
}

// Writes the failure, then a "Caused by" line for each cause, up to 32. Rethrowing is how the
// object behind an exception_ptr is reached. If something throws on the way, the text gathered so
// far is returned.
std::string DefaultLoggerContext::formatFailure(const std::exception& failure) {
    std::string out;
    try {
        appendFailureLine(out, failure, false);
        std::exception_ptr cause = causeOf(failure);
        // Bounded: a cause chain that loops must not hang the logger.
        for (int depth = 0; cause && depth < 32; ++depth) {
            try {
                std::rethrow_exception(cause);
            } catch (const std::exception& e) {
                appendFailureLine(out, e, true);
                // Replacing cause here is fine although e came from it: causeOf has finished
                // reading e, and the running handler keeps the exception alive.
                cause = causeOf(e);
            } catch (...) {
                out += "Caused by: unknown failure\n";
                cause = nullptr;
            }
        }
    } catch (...) {
        // Formatting a failure must never fail the caller's log call.
    }
    return out;
}

// Builds the whole line as one string, for example "05 Mar 2024 14:07:09,042 [", the padded thread
// name, "] ", the padded level, " - " and the message.
std::string DefaultLoggerContext::prepareLog(LogLevel level, std::string_view message,
                                             const std::exception* failure,
                                             std::span<const std::string> args) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // localtime_r is slow and takes a process-wide lock, so each thread keeps the text of the
    // last second it formatted.
    struct DateCache {
        int64_t seconds = INT64_MIN;
        char text[40] = {};
        size_t length = 0;
    };
    thread_local DateCache cache;

    const auto sinceEpoch = now().time_since_epoch();
    // Rounds down rather than towards zero, so the milliseconds stay within 0 to 999 even before
    // 1970: -0.25 s becomes second -1 and 750 ms.
    const auto wholeSeconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - wholeSeconds).count();
    // Tests for a different second, not a later one, so a clock set back is formatted anew. The
    // INT64_MIN start value makes a thread's first line fill the cache.
    if (wholeSeconds.count() != cache.seconds) {
        const std::time_t seconds = static_cast<std::time_t>(wholeSeconds.count());
        std::tm local{};
        localtime_r(&seconds, &local);
        const int n =
            std::snprintf(cache.text, sizeof cache.text, "%02d %s %04d %02d:%02d:%02d",
                          local.tm_mday, kMonths[((local.tm_mon % 12) + 12) % 12],
                          local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
        cache.length = n > 0 ? static_cast<size_t>(n) : 0;
        cache.seconds = wholeSeconds.count();
    }
    char millisText[8];
    std::snprintf(millisText, sizeof millisText, ",%03d", static_cast<int>(millis));

    const std::string& thread = ThreadNames::current();
    const std::string_view levelName = logLevelName(level);
    std::string line;
    line.reserve(64 + thread.size() + message.size());
    line.append(cache.text, cache.length);
    // Exactly four characters: the comma and three digits, which the range of millis guarantees.
    line.append(millisText, 4);
    line += " [";
    // Padded, never cut: a long thread name is written whole.
    if (thread.size() < 20) {
        line.append(20 - thread.size(), ' ');
    }
    line += thread;
    line += "] ";
    if (levelName.size() < 6) {
        line.append(6 - levelName.size(), ' ');
    }
    line += levelName;
    line += " - ";
    line += formatMessage(message, args);
    line += "\r\n";
    if (failure != nullptr) {
        // The failure text ends its own lines, so the line break added after it leaves an empty
        // line before the next entry.
        line += formatFailure(*failure);
        line += "\r\n";
    }
    return line;
}

}  // namespace tarnwell::ssh
