#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

// A host name that does not resolve: "Unknown host <name>", whatever the resolver said.
class UnknownHostException : public IOException {
  public:
    using IOException::IOException;
    const char* kindName() const noexcept override { return "UnknownHostException"; }
};

class SelectionKey;

// An IPv4, IPv6 or Unix-domain socket address (or an empty one) with the text form the logs
// show: "127.0.0.1:22", "[::1]:22", "/run/app.sock".
class SocketAddress {
  public:
    SocketAddress() = default;
    SocketAddress(const sockaddr* addr, socklen_t length);

    // IOException "Port out of range: <port>" unless 0 <= port <= 65535 (the resolver would
    // wrap larger ones silently).
    static void checkPort(int port);
    // The first address the host resolves to (a numeric address is used as it is; "" means
    // the wildcard when passive). UnknownHostException "Unknown host <name>" when it does not
    // resolve; IOException for a port out of range.
    static SocketAddress resolve(const std::string& host, int port, bool passive = false);
    // The address when the host is an IPv4 or IPv6 address literal (never asks a name server);
    // empty otherwise. IOException for a port out of range.
    static SocketAddress numeric(const std::string& host, int port);
    // A Unix-domain address; IOException for an empty path or one too long for the platform.
    static SocketAddress ofPath(const std::string& path);

    bool empty() const noexcept { return length_ == 0; }
    const sockaddr* data() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t size() const noexcept { return length_; }
    int family() const noexcept { return empty() ? AF_UNSPEC : storage_.ss_family; }
    bool isUnix() const noexcept { return family() == AF_UNIX; }
    // The socket path of a Unix-domain address; "" otherwise.
    std::string path() const;
    // The numeric host ("127.0.0.1", "::1"); "" when empty or Unix-domain.
    std::string host() const;
    int port() const noexcept;
    std::string toString() const;

  private:
    sockaddr_storage storage_{};
    socklen_t length_ = 0;
};

// A socket descriptor that selectors can watch.
//
// Closing may happen on any thread while a selector thread still watches the descriptor: close()
// marks the channel closed, shuts the socket down (so a peer and a blocked reader see the end at
// once) and cancels its registrations, but the descriptor itself stays open until the last
// selector has taken it out of its epoll set. Only then is it closed, so a descriptor number is
// never reused while an epoll set or a selector thread may still name it.
class SelectableChannel : public std::enable_shared_from_this<SelectableChannel> {
  public:
    explicit SelectableChannel(int fd) noexcept : fd_(fd) {}
    virtual ~SelectableChannel();

    SelectableChannel(const SelectableChannel&) = delete;
    SelectableChannel& operator=(const SelectableChannel&) = delete;

    // The descriptor; valid while the channel is registered or open.
    int fd() const noexcept { return fd_; }
    bool isOpen() const noexcept { return !closed_.load(std::memory_order_acquire); }
    // Idempotent, any thread; never throws.
    void close() noexcept;
    // Puts the descriptor in non-blocking (or blocking) mode; throws IOException.
    void configureBlocking(bool blocking);

  protected:
    // Holds the descriptor open for one system call: a close meanwhile releases it only once
    // the call has returned, so the call never reaches a reused descriptor number. Throws
    // IOException "Socket is closed" when the descriptor is already released.
    class Use {
      public:
        explicit Use(const SelectableChannel& channel);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

      private:
        SelectableChannel& channel_;
    };

  private:
    friend class Selector;
    friend class SelectionKey;

    // Called by a selector while it adds the descriptor to its epoll set, under the channel's
    // lock so that a concurrent close cannot release the descriptor in between. False when the
    // channel is closed (nothing registered).
    bool attachKey(const std::shared_ptr<SelectionKey>& key, int epfd, std::uint32_t events);
    // Called by a selector after it removed the descriptor from its epoll set.
    void detachKey(const SelectionKey* key) noexcept;
    // Under mutex_: closes the descriptor once closed, unwatched and unused.
    void releaseIfUnusedLocked() noexcept;

    const int fd_;
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    std::vector<std::weak_ptr<SelectionKey>> keys_;
    bool released_ = false;
    int uses_ = 0;
};

// A TCP (or Unix-domain) stream socket.
class SocketChannel : public SelectableChannel {
  public:
    // A new unconnected socket of the family (AF_INET, AF_INET6, AF_UNIX); throws IOException.
    static std::shared_ptr<SocketChannel> open(int family);
    // Adopts a connected descriptor (as accept4 returns it).
    static std::shared_ptr<SocketChannel> adopt(int fd);

    // Blocking connect with a time-out in milliseconds (0 waits without limit). The host name is
    // resolved; each address is tried in turn within the time-out. Leaves the socket blocking.
    // Throws IOException with the platform's text ("Connection refused", "Connect timed out").
    static std::shared_ptr<SocketChannel> connect(const std::string& host, int port, int timeoutMs);

    // Starts a non-blocking connect; true when it completed at once, false while it is in
    // progress (finish it with finishConnect once the selector reports connect readiness).
    bool connectNonBlocking(const SocketAddress& address);
    // Completes a non-blocking connect: true when connected, false while still in progress;
    // throws IOException with the connect's error.
    bool finishConnect();

    // One non-blocking read into `into`: the count read, 0 when nothing is available, -1 at end
    // of stream. Throws IOException on a socket error.
    long read(std::span<std::uint8_t> into);
    // One non-blocking write (MSG_NOSIGNAL): the count written, 0 when the socket takes nothing
    // now. Throws IOException on a socket error (a reset peer, a broken pipe).
    long write(std::span<const std::uint8_t> from);
    // The same for several pieces in order, in one gathering write (at most 64 pieces).
    long write(std::span<const std::span<const std::uint8_t>> pieces);
    // Waits up to timeoutMs for the socket to become ready for what is asked (OP_READ, OP_WRITE)
    // or for signalFd to become readable: the ready ops (an error or hang-up counts as all asked)
    // and, through `signalled`, whether signalFd woke it. 0 on a time-out or interruption.
    // Throws IOException "Socket is closed" once the descriptor is released.
    int awaitReady(int ops, int signalFd, int timeoutMs, bool& signalled);
    // How many received bytes make the socket readable (SO_RCVLOWAT); 1 is the default.
    // Throws IOException.
    void setReceiveLowWater(int bytes);

    // Ends the sending direction only (the peer reads end of stream; reading goes on).
    // Throws IOException.
    void shutdownOutput();
    // Whether the socket still has a peer (false once closed or never connected).
    bool isConnected() const;

    // Acknowledges what was received at once instead of after the delayed-acknowledgement
    // timer (TCP_QUICKACK, which the kernel drops again by itself). False when the socket has
    // no such option (not TCP); never throws.
    bool acknowledgeNow() noexcept;
    void setTcpNoDelay(bool on);
    void setKeepAlive(bool on);
    SocketAddress localAddress() const;
    SocketAddress remoteAddress() const;

  private:
    using SelectableChannel::SelectableChannel;
};

// A listening TCP or Unix-domain socket; accept gives non-blocking, close-on-exec sockets.
class ServerSocketChannel : public SelectableChannel {
  public:
    // Binds and listens (SO_REUSEADDR); port 0 chooses a free port. Throws IOException.
    static std::shared_ptr<ServerSocketChannel> bind(const std::string& host, int port,
                                                     int backlog);
    // An unbound listening socket of the family; TCP ones get SO_REUSEADDR. Throws IOException.
    static std::shared_ptr<ServerSocketChannel> open(int family);
    // Binds to exactly this address (resolved by the caller, so that what was checked is what
    // is bound). A Unix-domain path that exists already fails ("Address already in use"); it is
    // never replaced. Throws IOException.
    void bindTo(const SocketAddress& address);
    void listen(int backlog);
    // The accepted socket, or null when none is waiting.
    std::shared_ptr<SocketChannel> accept();
    SocketAddress localAddress() const;

  private:
    using SelectableChannel::SelectableChannel;
};

}  // namespace tarnwell::ssh
