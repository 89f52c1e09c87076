#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ssh/common/GatheredWrites.h"
#include "ssh/connection/ChannelNG.h"
#include "ssh/transport/SocketChannel.h"
#include "ssh/transport/SocketHandler.h"

namespace tarnwell::ssh {

class Connection;
class SshContext;
class SelectorThread;

// The base of the forwarding channels.
class ForwardingChannel : public ChannelNG {
  public:
    using ChannelNG::ChannelNG;
};

// Joins one SSH channel to one non-blocking local socket (TCP or Unix-domain) and copies bytes
// both ways under window flow control.
//
// Socket to channel: read events (on this channel's own "in" queue) read the socket into
// channelCache; its own "out" queue sends what is there with the blocking channel send, straight
// out of the cache into the packet, then the EOF once the socket's end of stream follows all its
// data. Read interest is off from when channelCache fills until half of it is free again.
// Channel to socket: the peer's data goes to the socket straight from its packet while nothing
// waits ahead of it; what the socket does not take goes into the receive cache (never more than
// the window we granted, so it never waits), which write events drain. The packets of one socket
// read that lie in its buffer go to the socket together, in one gathering write once the read's
// packets are done. Each channel has its own queues, so a tunnel blocked on its remote window
// never holds up another.
//
// Ends: the socket's end of stream sends EOF (the peer's reply still arrives); the peer's EOF
// half-closes the socket once everything before it is written; the channel closes when both
// directions are done, when the peer closes (after delivering what it sent), or when the socket
// fails (a failed write sends EOF first). The socket is closed once the channel has closed.
//
// Locks: the channel's lock guards the closing decisions; each cache's own lock its buffer
// (socket writes run under the receive cache's lock, which charges the local window inside).
class SocketForwardingChannel : public ForwardingChannel,
                                public SocketHandler,
                                public gathered_writes::Flusher {
  public:
    SocketForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection,
                            std::shared_ptr<SocketChannel> socket = nullptr);
    ~SocketForwardingChannel() override;

    // ---- SocketHandler ----
    void registrationCompleted(const std::shared_ptr<SelectableChannel>& channel,
                               const std::shared_ptr<SelectionKey>& key,
                               SelectorThread& thread) override;
    void setSelectionKey(const std::shared_ptr<SelectionKey>& key) override;
    void addTask(std::shared_ptr<ConnectionAwareTask> task) override;
    // Socket events never wait here (a read fills the cache and queues the send, a write drains
    // the cache, a close goes to a pool thread), so they run on the selector thread when idle.
    void runOrAddTask(std::shared_ptr<ConnectionAwareTask> task) override;
    std::shared_ptr<SshConnection> getConnection() override;
    int getInitialOps() override { return OP_READ; }
    std::string getName() override { return getChannelType(); }
    std::shared_ptr<SelectorThread> getSelectorThread() override;
    bool processReadEvent() override;
    bool processWriteEvent() override;
    void setThread(std::shared_ptr<SelectorThread> thread) override;
    bool wantsRead() override;
    bool wantsWrite() override;

    bool canClose() override;
    using ChannelNG::log;
    void log() override;
    // The destination, for log lines: "host:port" or the socket path.
    virtual std::string targetToConnect() const = 0;

    // Ends the forwarding at once: the socket is closed (nothing more is read or written) and
    // the channel's close begins; a channel still waiting for the peer's confirmation is closed
    // at once, its number kept by the connection protocol until the answer comes. Any thread.
    void abort();
    std::shared_ptr<SocketChannel> socket() const;
    std::uint64_t bytesIn() const noexcept { return in_.load(); }
    std::uint64_t bytesOut() const noexcept { return out_.load(); }
    // What one write event writes of the cache to the socket: as much as the socket takes, or
    // with singleWrite one socket write only (the property "tarnwell.disableMaximumWrite",
    // read when the channel is made).
    static std::size_t writeToSocket(CachingDataWindow& cache, SocketChannel& socket,
                                     bool singleWrite);

  protected:
    void setSocket(std::shared_ptr<SocketChannel> socket);
    // Hands the socket to a transfer selector thread; IOException when it cannot.
    void registerSocket();
    // Runs the task on this channel's ordered "out" queue.
    void addOutTask(std::function<void()> task);
    std::shared_ptr<SshContext> context() const { return context_; }

    std::unique_ptr<CachingDataWindow> createCache(std::size_t size) override;
    // Half the window (or its minimum, when that is more). A peer whose TCP holds its last
    // partial segment back until the one before is acknowledged (Nagle) must never be left with
    // all of its remaining window inside that segment while we, still above the level, owe it no
    // adjustment: the transfer then waits out our delayed acknowledgement (about 40 ms) once per
    // window. A minimum below the segment size (32768 against 65483 on loopback) allows that;
    // half of the window does not, and the peer keeps sending while the adjustment travels.
    std::int64_t reopenLevel() const override {
        return std::max(getLocalWindow().getMinimumWindowSpace(),
                        getLocalWindow().getMaximumWindowSpace() / 2);
    }
    void onChannelClosed() override;
    void onChannelData(std::span<const std::uint8_t> data) override;
    void onExtendedData(std::span<const std::uint8_t> data, int type) override;
    void onLocalEOF() override { evaluateClosure(); }
    void onRemoteEOF() override { evaluateClosure(); }
    void onRemoteClose() override;
    virtual void onRegistrationComplete() {}
    // Writes the peer's data kept from the read buffer (gatherData), the rest into the cache.
    void flushGathered() noexcept override;

  private:
    class Queues;

    // Keeps a view of the peer's data for one write at the end of the read (on the reading
    // thread, which alone touches the views); false when it is to be written now.
    bool gatherData(std::span<const std::uint8_t> data);
    void scheduleSend();
    void runSend();
    void flushToSocket();
    // Counts bytes written to the socket.
    void countWritten(std::size_t n);
    void changeInterestedOps();
    // The interest set for what the channel wants now.
    int wantedOps();
    void evaluateClosure();
    void cleanupSocket();
    void socketFailed(const char* what, const std::exception& e);

    const std::shared_ptr<SshContext> context_;
    const std::shared_ptr<Queues> queues_;
    const std::weak_ptr<Connection> connection_;
    mutable std::mutex socketLock_;
    std::shared_ptr<SocketChannel> socket_;
    std::weak_ptr<SelectorThread> selectorThread_;
    std::shared_ptr<SelectionKey> selectionKey_;
    std::unique_ptr<CachingDataWindow> channelCache_;
    std::atomic<bool> readEOF_{false};
    std::atomic<bool> socketDead_{false};
    std::atomic<bool> outputShut_{false};
    std::atomic<bool> sending_{false};
    std::atomic<bool> closePending_{false};
    std::atomic<std::uint64_t> in_{0};
    std::atomic<std::uint64_t> out_{0};
    const bool singleWrite_;
    static constexpr std::size_t kGatherPieces = 16;
    std::array<std::span<const std::uint8_t>, kGatherPieces> gathered_;
    std::size_t gatheredCount_ = 0;
    // Bytes kept as views: they count as unwritten for the closing decisions (any thread).
    std::atomic<std::size_t> gatheredBytes_{0};
};

// A channel we open for a socket one of our listeners accepted: the socket is read only once
// the peer has confirmed; a refusal closes it.
class AbstractLocalSocketForwardingChannel : public SocketForwardingChannel {
  public:
    using SocketForwardingChannel::SocketForwardingChannel;

  protected:
    void onChannelOpenConfirmation() override;
    void onChannelOpenFailure() override;
    void onRegistrationComplete() override;
};

// A channel the peer opens for a connection to one of our remote forwardings: openChannel finds
// the forwarding, checks the policy and starts a non-blocking connect to its destination. A
// connect done at once is confirmed with the open; one in progress waits on the engine's connect
// selector, which confirms it or refuses it with reason 2 "Connection failed."; a destination
// named by host name is resolved and connected off the message task instead.
class AbstractRemoteSocketForwardingChannel : public SocketForwardingChannel {
  public:
    // How long the connect to the destination may take.
    static constexpr int CONNECT_TIMEOUT_MS = 30000;

    AbstractRemoteSocketForwardingChannel(std::string channelType,
                                          const std::shared_ptr<Connection>& connection)
        : SocketForwardingChannel(std::move(channelType), connection) {}
    // Replaces CONNECT_TIMEOUT_MS (0: no limit); before the open. A connect in progress is
    // checked against it by the connect selector's idle service, about once per idle period.
    void setConnectTimeout(int timeoutMs) noexcept { connectTimeoutMs_ = timeoutMs; }

  protected:
    int connectTimeoutMs() const noexcept { return connectTimeoutMs_; }
    // Finds the destination and checks it; ChannelOpenException (reason 1) to refuse.
    virtual void matchForwarding(std::span<const std::uint8_t> requestData) = 0;
    // The destination's address when it is known without asking a name server (an address
    // literal, a socket path); empty otherwise. Throws IOException.
    virtual SocketAddress knownAddress() const = 0;
    // Resolves the destination's name and connects (blocking, bounded); throws IOException.
    virtual std::shared_ptr<SocketChannel> connectByName();

    std::vector<std::uint8_t> openChannel(std::span<const std::uint8_t> requestData) override;
    void onChannelOpenConfirmation() override;
    void onChannelOpenFailure() override;
    void onRegistrationComplete() override;

  private:
    class Connector;

    // Opens the socket and starts the connect: true when it is connected already.
    bool startConnect(const SocketAddress& address);
    // Hands the connect in progress to the engine's connect selector; throws IOException.
    void awaitConnect();
    // The connect selector's answer: the socket is ready, or the connect ran out of time.
    void finishConnect();
    void connectTimedOut();
    // The pool task for a destination named by host name.
    void connectNamedDestination();
    // True for the first answer to the open; a later one only logs.
    bool claimAnswer();
    void confirmConnected();
    void refuseConnect(const std::string& why);

    std::atomic<bool> connectFinished_{false};
    int connectTimeoutMs_ = CONNECT_TIMEOUT_MS;
    std::shared_ptr<Connector> connector_;
};

// "direct-tcpip" for an accepted TCP socket.
class LocalForwardingChannel : public AbstractLocalSocketForwardingChannel {
  public:
    LocalForwardingChannel(const std::shared_ptr<Connection>& connection, std::string hostToConnect,
                           std::int32_t portToConnect, std::shared_ptr<SocketChannel> socket);
    std::vector<std::uint8_t> createChannel() override;
    std::string targetToConnect() const override;

  private:
    const std::string host_;
    const std::int32_t port_;
};

// "direct-streamlocal@openssh.com" for an accepted Unix-domain socket.
class UnixDomainSocketLocalForwardingChannel : public AbstractLocalSocketForwardingChannel {
  public:
    UnixDomainSocketLocalForwardingChannel(const std::shared_ptr<Connection>& connection,
                                           std::string pathToConnect,
                                           std::shared_ptr<SocketChannel> socket);
    std::vector<std::uint8_t> createChannel() override;
    std::string targetToConnect() const override { return path_; }

  private:
    const std::string path_;
};

// "forwarded-tcpip": matched by the address exactly as we sent it and the bound port.
class RemoteForwardingChannel : public AbstractRemoteSocketForwardingChannel {
  public:
    explicit RemoteForwardingChannel(const std::shared_ptr<Connection>& connection,
                                     std::string channelType = "forwarded-tcpip")
        : AbstractRemoteSocketForwardingChannel(std::move(channelType), connection) {}
    std::string targetToConnect() const override;

  protected:
    void matchForwarding(std::span<const std::uint8_t> requestData) override;
    SocketAddress knownAddress() const override;
    std::shared_ptr<SocketChannel> connectByName() override;

  private:
    std::string host_;
    std::int32_t port_ = 0;
};

// "forwarded-streamlocal@openssh.com": matched by the socket path.
class UnixDomainSocketRemoteForwardingChannel : public AbstractRemoteSocketForwardingChannel {
  public:
    explicit UnixDomainSocketRemoteForwardingChannel(
        const std::shared_ptr<Connection>& connection,
        std::string channelType = "forwarded-streamlocal@openssh.com")
        : AbstractRemoteSocketForwardingChannel(std::move(channelType), connection) {}
    std::string targetToConnect() const override { return path_; }

  protected:
    void matchForwarding(std::span<const std::uint8_t> requestData) override;
    SocketAddress knownAddress() const override { return SocketAddress::ofPath(path_); }

  private:
    std::string path_;
};

}  // namespace tarnwell::ssh
