#pragma once

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ssh/common/EventListener.h"
#include "ssh/common/SshConnection.h"
#include "ssh/transport/SocketChannel.h"

namespace tarnwell::ssh {

class LoggerContext;
class SshContext;
class TransportProtocol;

// What the registry needs of the connection protocol that runs once a connection has
// authenticated (the connection layer derives from it and adds channels).
class ConnectionService {
  public:
    virtual ~ConnectionService() = default;
    virtual std::shared_ptr<TransportProtocol> getTransport() = 0;
};

// One SSH connection as the rest of the system sees it: identity, start time, properties,
// addresses, the transport and, once authenticated, the connection protocol, with its own
// event listeners. Made by ConnectionManager::registerTransport. It holds its transport; the
// transport refers back to it weakly.
class Connection : public SshConnection {
  public:
    explicit Connection(std::shared_ptr<SshContext> context);

    // Delivers the event to a copy of the listener list, one event at a time per connection.
    void fireEvent(const Event& event) override;
    std::string getUUID() const override;
    LoggerContext* getLoggingContext() const override { return loggingContext_; }

    void addEventListener(EventListenerPtr listener) { listeners_.add(std::move(listener)); }
    bool removeEventListener(const EventListenerPtr& listener) {
        return listeners_.remove(listener);
    }

    // Nothing once closed; otherwise the transport's disconnect (11, "By Application"), then a
    // wait of at most 60000 ms for the transport to close.
    void disconnect();
    // The same with this description in the SSH_MSG_DISCONNECT (reason 11).
    void disconnect(const std::string& description);
    // The connection protocol, or IllegalStateException "Not connected." before authentication.
    std::shared_ptr<ConnectionService> requireConnectionProtocol() const;
    std::shared_ptr<ConnectionService> getConnectionProtocol() const;

    std::shared_ptr<TransportProtocol> getTransport() const;
    std::shared_ptr<SshContext> getContext() const { return context_; }
    std::chrono::system_clock::time_point getStarted() const noexcept { return started_; }
    const SocketAddress& getRemoteAddress() const noexcept { return remoteAddress_; }
    const SocketAddress& getLocalAddress() const noexcept { return localAddress_; }
    bool isClosed() const;
    // The user name the client authenticates as; empty until authentication starts.
    std::string getUsername() const;
    void setUsername(std::string username);

    // Values other parts attach to the connection.
    void setProperty(const std::string& name, std::any value);
    std::any getProperty(const std::string& name) const;
    bool containsProperty(const std::string& name) const;
    void removeProperty(const std::string& name);

  private:
    friend class ConnectionManager;

    const std::shared_ptr<SshContext> context_;
    const std::chrono::system_clock::time_point started_;
    mutable std::mutex mutex_;
    std::shared_ptr<TransportProtocol> transport_;
    std::shared_ptr<ConnectionService> connectionProtocol_;
    std::map<std::string, std::any> properties_;
    SocketAddress remoteAddress_;
    SocketAddress localAddress_;
    std::string uuid_;
    std::string username_;
    bool closed_ = false;
    LoggerContext* loggingContext_ = nullptr;
    EventListenerList listeners_;
};

}  // namespace tarnwell::ssh
