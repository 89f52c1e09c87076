#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ssh/connection/ForwardingListeners.h"
#include "ssh/connection/ForwardingManager.h"
#include "ssh/connection/SocketForwardingChannel.h"

namespace tarnwell::ssh {

class ConnectionProtocol;

// The listener of one local TCP forwarding: "direct-tcpip" channels.
class LocalForwardingChannelFactoryImpl : public TCPSocketListeningForwardingChannelFactoryImpl {
  public:
    using TCPSocketListeningForwardingChannelFactoryImpl::TCPSocketListeningForwardingChannelFactoryImpl;
    std::string getChannelType() override { return "direct-tcpip"; }
    std::int32_t getStartedEventCode() override;
    std::int32_t getStoppedEventCode() override;

  protected:
    std::shared_ptr<SocketForwardingChannel> createChannel(
        const std::shared_ptr<Connection>& connection, const ForwardingRequest& request,
        std::shared_ptr<SocketChannel> socket) override;
};

// The listener of one local Unix-domain forwarding: "direct-streamlocal@openssh.com" channels.
class UnixDomainSocketClientLocalForwardingChannelFactoryImpl
    : public UnixDomainSocketForwardingChannelFactory {
  public:
    using UnixDomainSocketForwardingChannelFactory::UnixDomainSocketForwardingChannelFactory;
    std::string getChannelType() override { return "direct-streamlocal@openssh.com"; }
    std::int32_t getStartedEventCode() override;
    std::int32_t getStoppedEventCode() override;

  protected:
    std::shared_ptr<SocketForwardingChannel> createChannel(
        const std::shared_ptr<Connection>& connection, const ForwardingRequest& request,
        std::shared_ptr<SocketChannel> socket) override;
};

class LocalClientForwardingFactory : public ForwardingFactory {
  public:
    std::shared_ptr<SocketListeningForwardingChannelFactoryImpl> createChannelFactory(
        const ForwardingRequest& request) override {
        return std::make_shared<LocalForwardingChannelFactoryImpl>(request);
    }
    bool isHandled(const ForwardingRequest& request) override {
        return request.protocol() == ForwardingRequest::Protocol::TCP;
    }
};

class UnixDomainSocketClientForwardingFactory : public ForwardingFactory {
  public:
    std::shared_ptr<SocketListeningForwardingChannelFactoryImpl> createChannelFactory(
        const ForwardingRequest& request) override {
        return std::make_shared<UnixDomainSocketClientLocalForwardingChannelFactoryImpl>(request);
    }
    bool isHandled(const ForwardingRequest& request) override {
        return request.protocol() == ForwardingRequest::Protocol::DOMAIN_SOCKETS;
    }
};

// How long the server has to answer a forwarding request or its cancel.
inline constexpr std::int64_t REMOTE_FORWARD_TIMEOUT_MS = 60000;

// "tcpip-forward": the server listens on the client's behalf. A request whose wait ran out is
// cancelled should the grant still come, so that no listener is left that no handle owns.
class DefaultRemoteForwardRequestHandler
    : public RemoteForwardRequestHandler,
      public std::enable_shared_from_this<DefaultRemoteForwardRequestHandler> {
  public:
    explicit DefaultRemoteForwardRequestHandler(std::int64_t timeoutMs = REMOTE_FORWARD_TIMEOUT_MS)
        : timeoutMs_(timeoutMs) {}
    bool isHandled(const ForwardingRequest& request, ConnectionProtocol&) override {
        return request.protocol() == ForwardingRequest::Protocol::TCP;
    }
    // SshException "Remote forwarding on interface <address>:<port> failed" (14) when refused,
    // with the reason added when the server did not answer in time or, for port 0, named no
    // port or one outside 1 to 65535. A non-zero port asked for is the port bound, whatever
    // the reply holds.
    std::shared_ptr<ForwardingHandle> startRemoteForward(
        const ForwardingRequest& request, const std::shared_ptr<ConnectionProtocol>& protocol) override;
    // Nothing when the connection is gone (its listeners went with it); SshException "Cancel
    // remote forwarding on interface <address>:<port> failed: the server refused to cancel it"
    // (14) when refused, or "...: the server did not answer within <n> ms".
    void stopRemoteForward(const std::string& address, std::int32_t port,
                           ConnectionProtocol& protocol);

  private:
    const std::int64_t timeoutMs_;
};

// "streamlocal-forward@openssh.com".
class UnixDomainSocketRemoteForwardRequestHandler
    : public RemoteForwardRequestHandler,
      public std::enable_shared_from_this<UnixDomainSocketRemoteForwardRequestHandler> {
  public:
    explicit UnixDomainSocketRemoteForwardRequestHandler(
        std::int64_t timeoutMs = REMOTE_FORWARD_TIMEOUT_MS)
        : timeoutMs_(timeoutMs) {}
    bool isHandled(const ForwardingRequest& request, ConnectionProtocol&) override {
        return request.protocol() == ForwardingRequest::Protocol::DOMAIN_SOCKETS;
    }
    std::shared_ptr<ForwardingHandle> startRemoteForward(
        const ForwardingRequest& request, const std::shared_ptr<ConnectionProtocol>& protocol) override;
    void stopRemoteForward(const std::string& path, ConnectionProtocol& protocol);

  private:
    const std::int64_t timeoutMs_;
};

// The channels the server opens for our remote forwardings.
class RemoteForwardingClientChannel : public RemoteForwardingChannel {
  public:
    using RemoteForwardingChannel::RemoteForwardingChannel;
};
class UnixDomainSocketRemoteForwardingClientChannel : public UnixDomainSocketRemoteForwardingChannel {
  public:
    using UnixDomainSocketRemoteForwardingChannel::UnixDomainSocketRemoteForwardingChannel;
};

// A manager with the client's two local factories and two remote handlers.
std::shared_ptr<ForwardingManager> createClientForwardingManager();

}  // namespace tarnwell::ssh
