#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ssh/connection/ChannelEventListener.h"
#include "ssh/connection/ForwardingHandle.h"
#include "ssh/connection/ForwardingRequest.h"
#include "ssh/transport/SocketChannel.h"
#include "ssh/transport/SocketHandler.h"

namespace tarnwell::ssh {

class Connection;
class ConnectionProtocol;
class SocketForwardingChannel;

// The channels opened through one listener, from the accept on: stopping the listener ends
// them all, those still waiting for the server's confirmation included, and a channel whose
// confirmation does not come in time is ended.
class ActiveTunnelManager : public ChannelEventListener {
  public:
    void track(const std::shared_ptr<SocketForwardingChannel>& channel);
    void onChannelClose(ChannelNG& channel) override;
    // Ends every tracked channel; later tracks end their channel at once.
    void killAllTunnels();
    // Ends the channels still opening that were accepted before the deadline.
    void expirePending(std::chrono::steady_clock::time_point acceptedBefore);
    std::size_t size() const;

  private:
    struct Entry {
        std::weak_ptr<SocketForwardingChannel> channel;
        const ChannelNG* key;
        std::chrono::steady_clock::time_point accepted;
    };
    mutable std::recursive_mutex lock_;
    std::vector<Entry> channels_;
    bool stopping_ = false;
};

// The listening side of one local forwarding: binds its endpoint, hands it to the engine's
// accept threads, opens a forwarding channel for every accepted socket and stops. The handle
// bindInterface returns stops it.
class SocketListeningForwardingChannelFactoryImpl
    : public ClientAcceptor,
      public std::enable_shared_from_this<SocketListeningForwardingChannelFactoryImpl> {
  public:
    // How long an accepted socket waits for the server to confirm its channel.
    static constexpr std::chrono::seconds OPEN_CONFIRMATION_TIMEOUT{30};
    static constexpr int LISTEN_BACKLOG = 50;

    explicit SocketListeningForwardingChannelFactoryImpl(ForwardingRequest request)
        : request_(std::make_shared<const ForwardingRequest>(std::move(request))) {}
    ~SocketListeningForwardingChannelFactoryImpl() override;

    virtual std::string getChannelType() = 0;
    virtual std::int32_t getStartedEventCode() = 0;
    virtual std::int32_t getStoppedEventCode() = 0;

    // Binds (to `resolved` when given: the address the caller checked), listens and registers
    // with the accept threads. IOException when it cannot; nothing stays open then.
    std::shared_ptr<ForwardingHandle> bindInterface(const std::shared_ptr<ConnectionProtocol>& protocol,
                                                    const SocketAddress* resolved);
    void stopAccepting();
    void stopListening(bool force);

    const std::shared_ptr<const ForwardingRequest>& request() const noexcept { return request_; }
    const SocketAddress& boundAddress() const noexcept { return bound_; }
    ActiveTunnelManager& tunnels() noexcept { return tunnels_; }

  protected:
    bool finishAccept(const std::shared_ptr<SelectionKey>& key,
                      const std::shared_ptr<void>& attachment) override;
    // The forwarding channel for one accepted socket.
    virtual std::shared_ptr<SocketForwardingChannel> createChannel(
        const std::shared_ptr<Connection>& connection, const ForwardingRequest& request,
        std::shared_ptr<SocketChannel> socket) = 0;
    // Binds and listens; sets bound_.
    virtual std::shared_ptr<ServerSocketChannel> createListener(const SocketAddress* resolved) = 0;
    virtual std::shared_ptr<ForwardingHandle> createHandle() = 0;
    virtual void onAccept(SocketChannel& socket) = 0;
    // After the listening socket is closed (the Unix-domain one removes its file).
    virtual void onStopped() {}

    SocketAddress bound_;

  private:
    void watch(std::stop_token stop);

    const std::shared_ptr<const ForwardingRequest> request_;
    std::weak_ptr<ConnectionProtocol> protocol_;
    std::shared_ptr<ServerSocketChannel> listener_;
    ActiveTunnelManager tunnels_;
    std::mutex stopLock_;
    std::mutex stoppedLock_;
    std::condition_variable_any stopCv_;
    std::jthread watchdog_;
};

// A TCP listener.
class TCPSocketListeningForwardingChannelFactoryImpl
    : public SocketListeningForwardingChannelFactoryImpl {
  public:
    using SocketListeningForwardingChannelFactoryImpl::SocketListeningForwardingChannelFactoryImpl;

  protected:
    std::shared_ptr<ServerSocketChannel> createListener(const SocketAddress* resolved) override;
    std::shared_ptr<ForwardingHandle> createHandle() override;
    void onAccept(SocketChannel& socket) override;
};

namespace UnixDomainSockets {

// A listening socket put at its path by bindPrivately: the folder it was put in (an open
// descriptor, -1 when none), its name there and the socket file's identity.
struct PlacedSocket {
    int folder = -1;
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
};

// Binds `listener` at `path` so that the socket is never reachable by anyone else: it is bound in
// a fresh folder of mode 0700 beside the path, made 0600 and listening there, and then moved to
// the path without replacing anything, whatever the umask and whatever another user does to the
// names meanwhile; the path's folder is reached through no symbolic link another user made. No
// mode is ever changed by name outside that folder. A file already at the path fails ("Address
// already in use"). IOException when it cannot be done; nothing is left then.
PlacedSocket bindPrivately(ServerSocketChannel& listener, const std::string& path, int backlog);

}  // namespace UnixDomainSockets

// A Unix-domain listener, on the request's path or on a fresh one in a private temporary
// folder. The socket file is 0600 and listening before it appears at the path
// (UnixDomainSockets::bindPrivately); a file already at the path is refused, never replaced;
// closing removes only the file this listener created, from the folder it was put in.
class UnixDomainSocketForwardingChannelFactory : public SocketListeningForwardingChannelFactoryImpl {
  public:
    using SocketListeningForwardingChannelFactoryImpl::SocketListeningForwardingChannelFactoryImpl;
    ~UnixDomainSocketForwardingChannelFactory() override;

    bool isTemporary() const noexcept { return temporary_; }

  protected:
    std::shared_ptr<ServerSocketChannel> createListener(const SocketAddress* resolved) override;
    std::shared_ptr<ForwardingHandle> createHandle() override;
    void onAccept(SocketChannel& socket) override;
    void onStopped() override;

  private:
    bool temporary_ = false;
    std::string folder_;
    UnixDomainSockets::PlacedSocket placed_;
};

namespace UnixDomainSockets {

// A fresh socket path "tarnost-forward<random>.sock" in a new folder of mode 0700 under the
// temporary directory; the folder is removed when the forwarding closes or at process exit.
// Returns the path; `folder` receives the folder. IOException when it cannot be made.
std::string createTemporaryPath(std::string& folder);
// Removes a folder createTemporaryPath made (and the socket left in it).
void removeTemporaryFolder(const std::string& folder);

}  // namespace UnixDomainSockets

}  // namespace tarnwell::ssh
