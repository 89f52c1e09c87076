#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <span>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ssh/common/EventListener.h"
#include "ssh/common/LoggerContext.h"
#include "ssh/transport/ConnectionManager.h"

namespace tarnwell::ssh {

class FileLoggingContext;

// Log files of their own for selected connections of one manager.
//
// Options come from the logging properties, each in two steps: "tarnwell.log.connection" +
// suffix with the built-in default, then "tarnwell.log.connection." + manager + suffix with
// the first step as default. The switch "tarnwell.log.connection." + manager (default on when
// the manager's level is not NONE) must be "true" in any case, and the six filters (remote
// address and port, local address and port, identification, user) must pass. A connection is
// matched when it is registered and again when the peer's identification has been accepted.
//
// A bad option (an unknown level name is not one: it falls back to the manager's level with a
// warning) leaves the connection without a file and is logged; connection set-up never fails
// for it. Files are created 0600 by the rolling file output.
//
// Threads: open/close run under the manager's lock, processEvent on the firing thread, the
// LoggerContext calls on any thread bound to a connection; the file map has its own
// reader-writer lock, held only for the look-up (never while a line is written).
class ConnectionLoggingContext final : public ConnectionLogging,
                                       public LoggerContext,
                                       public EventListener,
                                       public std::enable_shared_from_this<ConnectionLoggingContext> {
  public:
    // What the filters and the file-name template see of a connection.
    struct Attributes {
        std::string id;
        std::string remoteHost;  // the host name connected to, else the numeric address
        int remotePort = 0;
        std::string localAddress;
        int localPort = 0;
        std::string identification;  // the peer's line, empty until accepted
        std::optional<std::string> user;
    };
    // Logging property look-up (key, default) -> value, tokens already replaced.
    using PropertyReader = std::function<std::string(std::string_view, std::string_view)>;
    using AttributeReader = std::function<Attributes(const Connection&)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The connection property the default attribute reader takes the user name from (a text,
    // set once authentication has begun).
    static constexpr const char* USERNAME_PROPERTY = "username";

    // Reads the default logging context's properties and the connection's own attributes.
    ConnectionLoggingContext(std::string managerName, LogLevel defaultLevel);
    ConnectionLoggingContext(std::string managerName, LogLevel defaultLevel,
                             PropertyReader properties, AttributeReader attributes,
                             Clock clock = {}, std::filesystem::path directory = {});
    ~ConnectionLoggingContext() override;

    // ConnectionLogging
    void open(const std::shared_ptr<Connection>& connection) override;
    void close(const std::shared_ptr<Connection>& connection) override;
    LoggerContext& context() override { return *this; }

    // EventListener: the negotiated-protocol event starts a file for a connection that matches
    // only now.
    void processEvent(const Event& event) override;

    // LoggerContext, for the connection bound to the calling thread.
    void close() override {}
    bool isLogging(LogLevel level) override;
    void log(LogLevel level, std::string_view message, const std::exception* failure,
             std::span<const std::string> args) override;
    void newline() override;
    void raw(LogLevel level, std::string_view text) override;

    bool isLoggingConnection(const Connection& connection) const;
    // Opens the connection's file unless it has one. Throws for a bad option.
    void startLogging(const std::shared_ptr<Connection>& connection);
    // The file of a connection, or null.
    std::shared_ptr<FileLoggingContext> getFile(const Connection& connection) const;

    // The two-step option look-up.
    std::string getProperty(std::string_view suffix, std::string_view defaultValue) const;
    // The file name the template gives for the attributes at `now`.
    static std::string fileName(std::string_view pattern, std::string_view timestampPattern,
                                const Attributes& attributes,
                                std::chrono::system_clock::time_point now);
    // A date-time pattern (y M d H h m s S E a, 'quoted text') applied to local time. Throws
    // IllegalArgumentException for a letter it does not know or an unclosed quote.
    static std::string formatTimestamp(std::string_view pattern,
                                       std::chrono::system_clock::time_point time);
    // The level whose name is `name` in any letter case; an unknown name gives `fallback` and a
    // warning.
    static LogLevel levelOrDefault(std::string_view name, LogLevel fallback);

  private:
    // Never throws: a bad option is logged and the connection goes on without a file.
    void startIfMatching(const std::shared_ptr<Connection>& connection);
    std::shared_ptr<FileLoggingContext> currentFile() const;
    bool lookup(std::string_view suffix, std::string_view value) const;

    const std::string manager_;
    const LogLevel defaultLevel_;
    PropertyReader properties_;
    AttributeReader attributes_;
    Clock clock_;
    std::filesystem::path directory_;
    mutable std::shared_mutex filesMutex_;
    struct Entry {
        // A connection destroyed without close() must not hand its file to a newcomer at the
        // same address.
        std::weak_ptr<Connection> owner;
        std::shared_ptr<FileLoggingContext> file;
    };
    std::map<const Connection*, Entry> files_;
    std::atomic<std::size_t> fileCount_{0};  // files_.size(), read without the lock
};

}  // namespace tarnwell::ssh
