/*
 * Gives selected connections a log file of their own and sends log calls to it. Opening a
 * connection subscribes to its events and tries the filters at once; the negotiated-protocol event
 * tries them again, because the peer's identification may be missing the first time. Both attempts
 * end in startLogging, which builds the file and enters it in files_ under the connection's
 * address. Log calls come from the other side: currentFile takes the connection bound to the
 * calling thread, finds its entry, and without one the call is dropped. Closing removes the entry
 * first and then closes the file.
 */
#include "ssh/transport/ConnectionLoggingContext.h"

#include <charconv>
#include <ctime>
#include <set>
#include <vector>

#include "ssh/common/DefaultLoggerContext.h"
#include "ssh/common/Event.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/FileLoggingContext.h"
#include "ssh/common/IOUtils.h"
#include "ssh/common/Log.h"
#include "ssh/transport/TransportProtocol.h"

namespace tarnwell::ssh {

namespace {

// No dot at the end, because the suffixes handed to getProperty bring their own.
constexpr std::string_view GENERAL = "tarnwell.log.connection";

// Maps ASCII letters only, so the comparison of names does not depend on the process locale; other
// bytes pass unchanged.
char upper(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) {
            return false;
        }
    }
    return true;
}

// Split at commas; trailing empty pieces are dropped, so "," alone is the empty set.
std::vector<std::string> splitValues(std::string_view text) {
    std::vector<std::string> values;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        values.emplace_back(text.substr(start, comma == std::string_view::npos ? text.npos
                                                                               : comma - start));
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    // Empty text arrives here as one empty piece and leaves as an empty vector, which callers read
    // as "no filter". Empty pieces in the middle stay: "a,,b," becomes "a", "", "b". Blanks around
    // a piece are kept too.
    while (!values.empty() && values.back().empty()) {
        values.pop_back();
    }
    return values;
}

// Strips every byte up to 0x20 at both ends, so CR, LF and tabs go as well as spaces. The casts
// matter where char is signed: without them bytes from 0x80 up would be negative and count as
// blanks.
std::string trim(std::string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) {
        ++b;
    }
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) {
        --e;
    }
    return std::string(text.substr(b, e - b));
}

// The peer chooses its identification line; in a file name it must not name another folder.
std::string fileNameSafe(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        // Unsigned for the control character test, so that bytes from 0x80 up, as in UTF-8 names,
        // are left alone. Replacement is one for one: "a/b" becomes "a_b".
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) {
            c = '_';
        }
    }
    return out;
}

void replaceAll(std::string& text, std::string_view token, std::string_view value) {
    std::size_t at = 0;
    while ((at = text.find(token, at)) != std::string::npos) {
        text.replace(at, token.size(), value);
        // Continues behind the inserted value, so a value that contains the token itself is not
        // expanded again and the loop ends. The token must not be empty.
        at += value.size();
    }
}

// Fills with zeros up to the width but cuts nothing: 7 in width 3 gives "007", 2024 in width 1
// gives "2024".
std::string pad(long value, std::size_t width) {
    std::string digits = std::to_string(value);
    return digits.size() >= width ? digits : std::string(width - digits.size(), '0') + digits;
}

ConnectionLoggingContext::Attributes readAttributes(const Connection& connection) {
    ConnectionLoggingContext::Attributes a;
    a.id = connection.getUUID();
    a.remoteHost = connection.getRemoteAddress().host();
    a.remotePort = connection.getRemoteAddress().port();
    a.localAddress = connection.getLocalAddress().host();
    a.localPort = connection.getLocalAddress().port();
    // Without a transport the identification stays empty and the remote host stays the address
    // read above.
    if (auto transport = connection.getTransport()) {
        a.identification = transport->getRemoteIdentification();
        const auto& future = transport->getConnectFuture();
        // A host name from the connect future replaces the address, so for such a connection the
        // .remoteAddr filter and ${remoteAddr} work with the name.
        if (future && !future->getHost().empty()) {
            a.remoteHost = future->getHost();
        }
    }
    const auto userName = connection.getProperty(ConnectionLoggingContext::USERNAME_PROPERTY);
    // The pointer form of any_cast gives null for an empty value or one of another type, so the
    // user stays unset instead of an exception being thrown.
    if (const auto* user = std::any_cast<std::string>(&userName)) {
        a.user = *user;
    }
    return a;
}

}  // namespace

// The default context is fetched at each look-up, not once at construction.
ConnectionLoggingContext::ConnectionLoggingContext(std::string managerName, LogLevel defaultLevel)
    : ConnectionLoggingContext(
          std::move(managerName), defaultLevel,
          [](std::string_view key, std::string_view defaultValue) {
              return Log::getDefaultContext().getProperty(key, defaultValue);
          },
          &readAttributes) {}

// An empty clock is replaced by the system clock. The two readers are called without a check, so
// both must be set.
ConnectionLoggingContext::ConnectionLoggingContext(std::string managerName, LogLevel defaultLevel,
                                                   PropertyReader properties,
                                                   AttributeReader attributes, Clock clock,
                                                   std::filesystem::path directory)
    : manager_(std::move(managerName)),
      defaultLevel_(defaultLevel),
      properties_(std::move(properties)),
      attributes_(std::move(attributes)),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::system_clock::now)),
      directory_(std::move(directory)) {}

ConnectionLoggingContext::~ConnectionLoggingContext() = default;

// The general value serves as default for the manager's own, so the manager's wins. For manager
// "m" and ".level", tarnwell.log.connection.level is read first and its result is the default for
// tarnwell.log.connection.m.level.
std::string ConnectionLoggingContext::getProperty(std::string_view suffix,
                                                  std::string_view defaultValue) const {
    const std::string general = properties_(std::string(GENERAL) + std::string(suffix), defaultValue);
    return properties_(std::string(GENERAL) + "." + manager_ + std::string(suffix), general);
}

LogLevel ConnectionLoggingContext::levelOrDefault(std::string_view name, LogLevel fallback) {
    // Walks the enumerators by number, which needs them to run without gaps from 0 to TRACE. A
    // level added after TRACE would not be found by name.
    for (int rank = 0; rank <= static_cast<int>(LogLevel::TRACE); ++rank) {
        const auto level = static_cast<LogLevel>(rank);
        if (equalsIgnoreCase(logLevelName(level), trim(name))) {
            return level;
        }
    }
    Log::warn("Unknown connection log level {}; using {}", std::string(name), fallback);
    return fallback;
}

// Compares whole values with regard to case: the filter "22,2222" accepts "22" and "2222" but not
// "222". An unset filter, or one of commas only, lets everything pass.
bool ConnectionLoggingContext::lookup(std::string_view suffix, std::string_view value) const {
    const std::string filter = getProperty(suffix, "");
    if (filter.empty()) {
        return true;
    }
    const auto values = splitValues(filter);
    if (values.empty()) {
        return true;
    }
    for (const auto& v : values) {
        if (v == value) {
            return true;
        }
    }
    return false;
}

bool ConnectionLoggingContext::isLoggingConnection(const Connection& connection) const {
    // The switch has no suffix and is read directly, without the general step. It is tested first,
    // so the attributes are not gathered for a manager that is switched off.
    const std::string enabled = properties_(std::string(GENERAL) + "." + manager_,
                                            defaultLevel_ == LogLevel::NONE ? "false" : "true");
    if (!equalsIgnoreCase(enabled, "true")) {
        return false;
    }
    const Attributes a = attributes_(connection);
    if (!lookup(".remoteAddr", a.remoteHost) || !lookup(".remotePort", std::to_string(a.remotePort)) ||
        !lookup(".localAddr", a.localAddress) || !lookup(".localPort", std::to_string(a.localPort))) {
        return false;
    }
    std::string ident = getProperty(".ident", "");
    // These 8 characters are taken once off the front of the whole filter text, before it is
    // split.
    if (ident.rfind("SSH-2.0-", 0) == 0) {
        ident.erase(0, 8);
    }
    const auto identValues = splitValues(ident);
    if (!identValues.empty()) {
        // Before the peer's line is accepted an identification filter cannot match; processEvent
        // repeats the check later.
        if (a.identification.empty()) {
            return false;
        }
        bool found = false;
        for (const auto& v : identValues) {
            // Unlike the other filters this one accepts a part of the text: "abc" matches
            // "SSH-2.0-xabcy".
            found = found || a.identification.find(v) != std::string::npos;
        }
        if (!found) {
            return false;
        }
    }
    const auto userValues = splitValues(getProperty(".user", ""));
    if (!userValues.empty()) {
        // With a user filter set, a connection whose user is not known at the time of the check
        // does not match.
        if (!a.user) {
            return false;
        }
        bool found = false;
        for (const auto& v : userValues) {
            found = found || v == *a.user;
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// Options are read and parsed before files_ is touched, so an exception from a bad one leaves the
// map as it was.
void ConnectionLoggingContext::startLogging(const std::shared_ptr<Connection>& connection) {
    const LogLevel level =
        levelOrDefault(getProperty(".level", logLevelName(defaultLevel_)), defaultLevel_);
    if (getFile(*connection)) {
        return;
    }
    const std::string pattern = getProperty(".filenameFormat", "${timestamp}__${uuid}.log");
    const std::string maxFilesText = getProperty(".maxFiles", "10");
    int maxFiles = 0;
    // The whole text has to be a decimal number: "10" passes, while "", " 10" and "10x" raise the
    // exception below. The end pointer is what catches "10x", since from_chars itself reports
    // success there.
    const auto [end, ec] =
        std::from_chars(maxFilesText.data(), maxFilesText.data() + maxFilesText.size(), maxFiles);
    if (ec != std::errc() || end != maxFilesText.data() + maxFilesText.size()) {
        throw NumberFormatException("For input string: \"" + maxFilesText + "\"");
    }
    const std::int64_t maxSize = IOUtils::fromByteSize(getProperty(".maxSize", "20MB"));
    const std::string timestampFormat = getProperty(".timestampFormat", "yyyy-MM-dd-HH-mm-ss-SSS");
    // .timestampPattern takes precedence; .timestampFormat only supplies its default.
    const std::string timestampPattern = getProperty(".timestampPattern", timestampFormat);
    const std::string name = fileName(pattern, timestampPattern, attributes_(*connection), clock_());
    auto file = std::make_shared<FileLoggingContext>(level, directory_ / name, maxFiles, maxSize,
                                                     30000);
    std::unique_lock lock(filesMutex_);
    // Assignment also replaces an entry left by a destroyed connection that had the same address.
    files_[connection.get()] = Entry{connection, std::move(file)};
    // Stored while the lock is held, here and in close, so the counter changes in the same order
    // as the map.
    fileCount_.store(files_.size(), std::memory_order_release);
}

std::string ConnectionLoggingContext::fileName(std::string_view pattern,
                                               std::string_view timestampPattern,
                                               const Attributes& a,
                                               std::chrono::system_clock::time_point now) {
    std::string name(pattern);
    // Each token may occur several times or not at all. With id "ab" and remote port 22,
    // "${uuid}_${remotePort}.log" gives "ab_22.log".
    replaceAll(name, "${timestamp}", formatTimestamp(timestampPattern, now));
    replaceAll(name, "${uuid}", a.id);
    replaceAll(name, "${remotePort}", std::to_string(a.remotePort));
    replaceAll(name, "${remoteAddr}", fileNameSafe(a.remoteHost));
    replaceAll(name, "${localPort}", std::to_string(a.localPort));
    replaceAll(name, "${localAddr}", a.localAddress);
    // Trimmed first, so a line end is dropped and does not turn into an underscore.
    replaceAll(name, "${ident}", fileNameSafe(trim(a.identification)));
    replaceAll(name, "${user}", fileNameSafe(a.user.value_or("")));
    return name;
}

std::string ConnectionLoggingContext::formatTimestamp(std::string_view pattern,
                                                      std::chrono::system_clock::time_point time) {
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    const long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() %
        1000);
    // localtime_r fills this local structure, so threads formatting at the same time share no
    // buffer.
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        const char c = pattern[i];
        if (c == '\'') {
            const auto close = pattern.find('\'', i + 1);
            if (close == std::string_view::npos) {
                throw IllegalArgumentException("Unterminated quote in date-time pattern " +
                                               std::string(pattern));
            }
            // Two quotes in a row give one literal quote; otherwise the text between them is
            // copied as it stands, so 'T' gives T.
            out += close == i + 1 ? std::string("'") : std::string(pattern.substr(i + 1, close - i - 1));
            i = close + 1;
            continue;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
            out.push_back(c);
            ++i;
            continue;
        }
        // The length of a run of the same letter selects the width or form of the field.
        std::size_t n = 1;
        while (i + n < pattern.size() && pattern[i + n] == c) {
            ++n;
        }
        switch (c) {
            case 'y':
                // For 2024, "yy" gives "24", while "y" and "yyyy" give "2024".
                out += n == 2 ? pad((tm.tm_year + 1900) % 100, 2) : pad(tm.tm_year + 1900, n);
                break;
            case 'M':
                // For March, "M" gives "3", "MM" gives "03" and three or more letters give "Mar".
                out += n >= 3 ? std::string(MONTHS[tm.tm_mon]) : pad(tm.tm_mon + 1, n);
                break;
            case 'd':
                out += pad(tm.tm_mday, n);
                break;
            case 'H':
                out += pad(tm.tm_hour, n);
                break;
            case 'h':
                // Twelve-hour clock: hours 0 and 12 both give 12, and 13 gives 1.
                out += pad(tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, n);
                break;
            case 'm':
                out += pad(tm.tm_min, n);
                break;
            case 's':
                out += pad(tm.tm_sec, n);
                break;
            case 'S':
                // Milliseconds as a whole number, not as a decimal fraction: 7 ms is "7" with "S"
                // and "007" with "SSS".
                out += pad(millis, n);
                break;
            case 'E':
                out += DAYS[tm.tm_wday];
                break;
            case 'a':
                out += tm.tm_hour < 12 ? "AM" : "PM";
                break;
            default:
                throw IllegalArgumentException(std::string("Illegal pattern character '") + c +
                                               "'");
        }
        i += n;
    }
    return out;
}

void ConnectionLoggingContext::open(const std::shared_ptr<Connection>& connection) {
    // Subscribed before the first check, so an event fired in between is not missed.
    // shared_from_this requires that a shared_ptr already owns this object.
    connection->addEventListener(shared_from_this());
    startIfMatching(connection);
}

void ConnectionLoggingContext::processEvent(const Event& event) {
    if (event.getId() != EventCodes::EVENT_NEGOTIATED_PROTOCOL) {
        return;
    }
    // An event without a connection, or with another kind of SshConnection, gives null here and is
    // ignored.
    auto connection = std::dynamic_pointer_cast<Connection>(event.getConnection());
    if (connection && !getFile(*connection)) {
        startIfMatching(connection);
    }
}

// Both attempts pass through here, so a bad option met while registering or while an event is
// delivered ends as a warning.
void ConnectionLoggingContext::startIfMatching(const std::shared_ptr<Connection>& connection) {
    try {
        if (isLoggingConnection(*connection)) {
            startLogging(connection);
        }
    } catch (const std::exception& e) {
        Log::warn("Could not open the log of connection {}: {}", connection->getUUID(),
                  std::string(e.what()));
    }
}

void ConnectionLoggingContext::close(const std::shared_ptr<Connection>& connection) {
    std::shared_ptr<FileLoggingContext> file;
    {
        std::unique_lock lock(filesMutex_);
        auto it = files_.find(connection.get());
        if (it == files_.end()) {
            return;
        }
        // The file is taken out under the lock but closed after it is released, so look-ups for
        // other connections do not wait for the closing. A connection without a file has already
        // returned.
        file = std::move(it->second.file);
        files_.erase(it);
        fileCount_.store(files_.size(), std::memory_order_release);
    }
    file->closeLog();
}

std::shared_ptr<FileLoggingContext> ConnectionLoggingContext::getFile(
    const Connection& connection) const {
    std::shared_lock lock(filesMutex_);
    auto it = files_.find(&connection);
    // The address alone is not enough: after a connection is destroyed, another may get the same
    // one. The old owner then locks to null and the entry is ignored.
    if (it == files_.end() || it->second.owner.lock().get() != &connection) {
        return nullptr;
    }
    return it->second.file;
}

std::shared_ptr<FileLoggingContext> ConnectionLoggingContext::currentFile() const {
    // Asked on every level check of the packet path; most runs have no connection files at all.
    if (fileCount_.load(std::memory_order_acquire) == 0) {
        return nullptr;
    }
    // A thread with no connection bound to it gets no file, even while other connections have
    // theirs.
    const auto connection = ConnectionManager::getCurrentConnection();
    return connection ? getFile(*connection) : nullptr;
}

bool ConnectionLoggingContext::isLogging(LogLevel level) {
    const auto file = currentFile();
    return file && file->isLogging(level);
}

// The level is handed on without a check here. The shared_ptr keeps the file object alive through
// the call even if close removes its entry meanwhile.
void ConnectionLoggingContext::log(LogLevel level, std::string_view message,
                                   const std::exception* failure,
                                   std::span<const std::string> args) {
    if (const auto file = currentFile()) {
        file->log(level, message, failure, args);
    }
}

void ConnectionLoggingContext::raw(LogLevel level, std::string_view text) {
    if (const auto file = currentFile()) {
        file->raw(level, text);
    }
}

void ConnectionLoggingContext::newline() {
    if (const auto file = currentFile()) {
        file->newline();
    }
}

}  // namespace tarnwell::ssh
