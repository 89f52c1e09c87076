#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ssh/connection/ForwardingHandle.h"
#include "ssh/connection/ForwardingRequest.h"

namespace tarnwell::ssh {

class Connection;
class ConnectionProtocol;
class SocketAddress;
class SocketListeningForwardingChannelFactoryImpl;

// Makes the listener of one local forwarding.
class ForwardingFactory {
  public:
    virtual ~ForwardingFactory() = default;
    virtual std::shared_ptr<SocketListeningForwardingChannelFactoryImpl> createChannelFactory(
        const ForwardingRequest& request) = 0;
    virtual bool isHandled(const ForwardingRequest& request) = 0;
};

// Asks the server to listen on the client's behalf.
class RemoteForwardRequestHandler {
  public:
    virtual ~RemoteForwardRequestHandler() = default;
    virtual bool isHandled(const ForwardingRequest& request, ConnectionProtocol& protocol) = 0;
    // The running forwarding; SshException when the server refuses.
    virtual std::shared_ptr<ForwardingHandle> startRemoteForward(
        const ForwardingRequest& request, const std::shared_ptr<ConnectionProtocol>& protocol) = 0;
};

// What the manager returns: answers from the delegate; close closes the delegate and then,
// also when that failed, runs the close action.
class WrappingForwardingHandle : public ForwardingHandle,
                                 public std::enable_shared_from_this<WrappingForwardingHandle> {
  public:
    using CloseAction = std::function<void(WrappingForwardingHandle&)>;
    WrappingForwardingHandle(std::shared_ptr<ForwardingHandle> delegate, CloseAction action)
        : delegate_(std::move(delegate)), action_(std::move(action)) {}

    void close() override { close(true); }
    void close(bool force) override;
    std::optional<std::string> boundPath() const override { return delegate_->boundPath(); }
    std::optional<std::int32_t> boundPort() const override { return delegate_->boundPort(); }
    std::shared_ptr<const ForwardingRequest> request() const override {
        return delegate_->request();
    }
    ForwardingType type() const override { return delegate_->type(); }
    // "{LOCAL} : <request> = <bound port>".
    std::string toString() const override;
    const std::shared_ptr<ForwardingHandle>& delegate() const noexcept { return delegate_; }

  private:
    const std::shared_ptr<ForwardingHandle> delegate_;
    std::mutex closeLock_;
    CloseAction action_;
};

// Starts, tracks per connection and stops the forwardings of one client context.
//
// Local forwardings are set up one at a time under the manager's lock (so no conflicting
// request gets between the check and the bind); remote ones under the handler list's lock.
// Each connection keeps its forwardings in its properties with a listener that closes them all
// when the connection ends.
class ForwardingManager {
  public:
    void addForwardingFactory(std::shared_ptr<ForwardingFactory> factory);
    void addRemoteForwardRequestHandler(std::shared_ptr<RemoteForwardRequestHandler> handler);

    // SshException "<bind name> already in use" (reason 14) on a conflict with a running local
    // forwarding; "Failed to start listening socket on <bind name>" (14) when no listener could
    // bind. resolved: the bind address the caller resolved and checked (TCP), bound as it is.
    std::shared_ptr<ForwardingHandle> bindLocal(const ForwardingRequest& request,
                                                const std::shared_ptr<ConnectionProtocol>& protocol,
                                                const SocketAddress* resolved = nullptr);
    // The handler's failure, or SshException "Nothing handled the remote forwarding request."
    // (reason 5).
    std::shared_ptr<ForwardingHandle> bindRemote(const ForwardingRequest& request,
                                                 const std::shared_ptr<ConnectionProtocol>& protocol);

    static std::shared_ptr<ForwardingHandle> attachToConnection(
        Connection& connection, std::shared_ptr<ForwardingHandle> handle);
    static bool detachFromConnection(Connection& connection, const ForwardingHandle& handle);
    // A snapshot of the connection's forwardings of that type.
    static std::vector<std::shared_ptr<ForwardingHandle>> attached(ForwardingType type,
                                                                   const Connection& connection);

    std::size_t activeLocalForwardings() const;

  private:
    std::mutex lock_;
    std::vector<std::shared_ptr<ForwardingFactory>> factories_;
    std::mutex remoteLock_;
    std::vector<std::shared_ptr<RemoteForwardRequestHandler>> handlers_;
    mutable std::mutex activeLock_;
    std::map<const ForwardingHandle*, std::pair<std::weak_ptr<ForwardingHandle>,
                                                std::shared_ptr<SocketListeningForwardingChannelFactoryImpl>>>
        active_;
};

}  // namespace tarnwell::ssh
