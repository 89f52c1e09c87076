#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ssh/common/ExecutorOperationSupport.h"
#include "ssh/common/RequestFuture.h"
#include "ssh/transport/ConnectRequestFuture.h"
#include "ssh/transport/IdleStateManager.h"
#include "ssh/transport/ProtocolEngine.h"
#include "ssh/transport/SocketChannel.h"

namespace tarnwell::ssh {

class Connection;
class SelectorThread;
class SshContext;
class TransportProtocol;

// Completed with success when the transport has closed.
class DisconnectRequestFuture : public AbstractRequestFuture {};

// Completed when the connection authenticates (true) or is lost first (false).
class AuthenticatedFuture : public AbstractRequestFuture {
  public:
    explicit AuthenticatedFuture(std::string connectionId)
        : connectionId_(std::move(connectionId)) {}
    void done(bool success) override;

  private:
    const std::string connectionId_;
};

// The base of the SSH transport of one TCP connection, as the engine drives it. This base
// carries what the engine relies on: the connection's identity and state, its registration in
// the connection registry when the socket connects (the socket tasks refuse a missing
// connection), idle tracking with the selector thread, the ordered queues, and the close that
// every path ends in. The protocol itself (identification, packets, key exchange, keep-alive,
// the DISCONNECT message, per-connection logs) fills the hooks below in the subclasses.
class TransportProtocol : public ExecutorOperationSupport,
                          public ProtocolEngine,
                          public IdleStateListener,
                          public std::enable_shared_from_this<TransportProtocol> {
  public:
    static constexpr int NEGOTIATING_PROTOCOL = 1;
    static constexpr int PERFORMING_KEYEXCHANGE = 2;
    static constexpr int CONNECTED = 3;
    static constexpr int DISCONNECTED = 4;

    inline static const int32_t ACTIVE_SERVICE_IN =
        ExecutorOperationQueues::generateUniqueQueue("TransportProtocol.activeService.in");

    TransportProtocol(std::shared_ptr<SshContext> context,
                      std::shared_ptr<ConnectRequestFuture> connectFuture);
    ~TransportProtocol() override;

    // ProtocolEngine. onSocketConnect records the socket, starts idle tracking, calls
    // onConnected() (which must register the connection) and then startProtocol(); a transport
    // left without a connection closes its socket.
    void onSocketConnect(const std::shared_ptr<SocketConnection>& connection) override;
    // Runs once, whichever path closes the socket: under the transport's lock, state
    // DISCONNECTED, idle tracking ended and onClosing(); then, outside it, the disconnect future
    // done and the close notifications queued on the events queue (the disconnected event,
    // disconnected(), onDisconnected()).
    void onSocketClose() override;
    std::shared_ptr<SshConnection> getConnection() override;
    std::string getName() override { return "transport"; }
    bool isConnected() override;
    void addSocketTask(std::shared_ptr<Runnable> task) override;

    // ExecutorOperationSupport
    SshContextBase& getContext() override;

    // IdleStateListener: true once disconnected; otherwise the subclass decides.
    bool idle() override;

    // Ends the connection; this base closes the socket at once. Any thread.
    virtual void disconnect(int reason, const std::string& description);
    // Closes the socket and the transport without a DISCONNECT message.
    void kill();
    // Marks activity now (also for the selector thread's idle tracking).
    void resetIdleState();

    const std::string& getUUID() const noexcept { return uuid_; }
    std::shared_ptr<SshContext> getSshContext() const { return context_; }
    const std::shared_ptr<ConnectRequestFuture>& getConnectFuture() const noexcept {
        return connectFuture_;
    }
    std::shared_ptr<SocketConnection> getSocketConnection() const;
    std::shared_ptr<Connection> getConnectionEntry() const;
    // The socket's addresses, recorded when it connected (empty before).
    SocketAddress getRemoteAddress() const;
    SocketAddress getLocalAddress() const;
    int getState() const noexcept { return state_.load(std::memory_order_acquire); }
    void setState(int state) noexcept { state_.store(state, std::memory_order_release); }
    std::int64_t getLastActivity() const noexcept {
        return lastActivity_.load(std::memory_order_acquire);
    }
    const std::shared_ptr<DisconnectRequestFuture>& getDisconnectFuture() const noexcept {
        return disconnectFuture_;
    }
    const std::shared_ptr<AuthenticatedFuture>& getAuthenticatedFuture() const noexcept {
        return authenticatedFuture_;
    }
    std::chrono::system_clock::time_point getStarted() const noexcept { return started_; }

  protected:
    // Registers the transport in the connection registry and records the entry (setConnection).
    // The default registers it with the process's "client" manager.
    virtual void onConnected();
    // After registration: the identification exchange starts here.
    virtual void startProtocol() {}
    // Inside onSocketClose, under the transport's lock: stop the active service.
    virtual void onClosing() {}
    // Tells the subclass's listeners of the disconnect (close notification task).
    virtual void disconnected() {}
    // Removes the connection from the registry (close notification task, after disconnected).
    virtual void onDisconnected();
    void setConnection(std::shared_ptr<Connection> connection);

    // The transport's own lock (identification and close).
    std::recursive_mutex& transportLock() noexcept { return lock_; }

  private:
    const std::string uuid_;
    const std::shared_ptr<SshContext> context_;
    const std::shared_ptr<ConnectRequestFuture> connectFuture_;
    const std::chrono::system_clock::time_point started_;
    std::atomic<int> state_{NEGOTIATING_PROTOCOL};
    std::atomic<std::int64_t> lastActivity_;
    std::atomic<bool> closeHandled_{false};
    std::shared_ptr<DisconnectRequestFuture> disconnectFuture_;
    std::shared_ptr<AuthenticatedFuture> authenticatedFuture_;

    mutable std::mutex refsMutex_;
    std::weak_ptr<SocketConnection> socketConnection_;
    std::weak_ptr<Connection> connection_;
    std::shared_ptr<SelectorThread> selectorThread_;
    SocketAddress remoteAddress_;
    SocketAddress localAddress_;

    std::recursive_mutex lock_;
};

}  // namespace tarnwell::ssh
