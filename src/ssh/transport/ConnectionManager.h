#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ssh/common/LogLevel.h"
#include "ssh/transport/Connection.h"

namespace tarnwell::ssh {

class LoggerContext;

// Opens and closes the per-connection logs of a manager's connections; the manager's logging
// context routes the lines of a bound thread to its connection's log.
class ConnectionLogging {
  public:
    virtual ~ConnectionLogging() = default;
    // Throws IOException when the log cannot be opened.
    virtual void open(const std::shared_ptr<Connection>& connection) = 0;
    virtual void close(const std::shared_ptr<Connection>& connection) = 0;
    // The context a bound thread logs through.
    virtual LoggerContext& context() = 0;
};

// The live connections of one kind by id. It binds a connection to the thread that works for
// it, and opens and closes the per-connection logging.
class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
  public:
    // The level is the one named by the logging property "tarnwell.log.connection.level"
    // (default "NONE"). A second manager of the same name fails with IllegalArgumentException
    // "There is already a connection manager registered named <name>".
    static std::shared_ptr<ConnectionManager> create(const std::string& name);
    static std::shared_ptr<ConnectionManager> create(const std::string& name, LogLevel level);
    // The manager registered under the name, or null.
    static std::shared_ptr<ConnectionManager> getInstance(const std::string& name);
    // The manager registered under the name, created when there is none.
    static std::shared_ptr<ConnectionManager> getOrCreate(const std::string& name);

    // The new connection carries the context's connection event listeners from the start, so
    // they hear the first key exchange's events.
    std::shared_ptr<Connection> registerTransport(
        const std::shared_ptr<TransportProtocol>& transport,
        const std::shared_ptr<SshContext>& context);
    std::shared_ptr<Connection> registerTransport(
        const std::shared_ptr<TransportProtocol>& transport);
    // Throws IllegalArgumentException "Cannot set connection instance on non-existent
    // transport!" when the protocol's transport is not registered.
    std::shared_ptr<Connection> registerConnection(
        const std::shared_ptr<ConnectionService>& connectionProtocol);
    void unregisterTransport(const TransportProtocol& transport);

    // Binds the connection (and its logging context) to the calling thread.
    static void setupConnection(const std::shared_ptr<Connection>& connection);
    static void clearConnection();
    static std::shared_ptr<Connection> getCurrentConnection();

    // Installs the per-connection logging (null: none).
    void setConnectionLogging(std::shared_ptr<ConnectionLogging> logging);
    const std::string& getName() const noexcept { return name_; }
    LogLevel getLogLevel() const noexcept { return level_; }
    std::size_t size() const;
    std::shared_ptr<Connection> getConnection(const std::string& id) const;

  private:
    ConnectionManager(std::string name, LogLevel level);

    const std::string name_;
    const LogLevel level_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Connection>> connections_;
    std::shared_ptr<ConnectionLogging> logging_;
};

}  // namespace tarnwell::ssh
