#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace tarnwell::app {

// Numeric address text and port of one end of a TCP socket.
struct SocketAddress {
    std::string address;
    int port = 0;
};

namespace detail {

// A descriptor shared by the calls that use it. `closeDescriptor` marks it closed and shuts it
// down at once, which wakes a thread waiting on it; the descriptor itself is closed by the last
// call that still holds it (or at once when none does).
class SharedDescriptor {
  protected:
    // Holds the descriptor for the length of one call; throws "Socket is closed" after a close
    // and an I/O error with the given text while there is no descriptor yet.
    class Use {
      public:
        Use(const SharedDescriptor& d, const char* noDescriptor);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        bool closed() const;
        int fd;

      private:
        SharedDescriptor& d_;
    };

    SharedDescriptor() = default;
    ~SharedDescriptor();
    void closeDescriptor();

    mutable std::mutex mutex_;
    int fd_ = -1;
    int users_ = 0;
    bool closed_ = false;
};

}  // namespace detail

// A plain TCP socket of this process (not through SSH), as the socket tools hold it.
//
// Options may be set before `connect`; they are kept and applied when the descriptor is made.
// The descriptor is non-blocking and every wait uses poll with a bound, so reads and writes on
// several threads never wait past their time-out. `close` from any thread shuts the socket down
// first, which wakes a thread waiting in it; the descriptor itself is closed once no call holds
// it. Every failure is an `ssh::IOException` (socket faults, closed socket) or an
// `ssh::IllegalArgumentException` (option values the kernel would not check).
class TcpSocket : private detail::SharedDescriptor {
  public:
    // How a read ended.
    struct ReadResult {
        std::size_t bytesRead = 0;
        bool timedOut = false;
        bool eof = false;
    };

    TcpSocket();
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Resolves host and connects, trying each resolved address in turn, waiting at most
    // timeoutMs in all (0: the operating system's own limit, bounded by 120 s). A negative
    // time-out is refused. A failed connect closes the socket.
    void connect(const std::string& host, int port, int timeoutMs);

    // One read of up to buffer.size() bytes; returns as soon as any data is there. A waitMs below
    // 1 does not wait. A time-out is a result, not a failure.
    ReadResult read(std::span<std::uint8_t> buffer, int waitMs);

    // Sends every byte (MSG_NOSIGNAL), waiting for buffer space at most 30 s without progress.
    std::size_t write(std::span<const std::uint8_t> data);

    void close();

    void setTcpNoDelay(bool on);
    void setKeepAlive(bool on);
    void setReuseAddress(bool on);
    void setOobInline(bool on);
    void setSendBufferSize(int bytes);
    void setReceiveBufferSize(int bytes);
    // The socket's own read time-out, 0 meaning none. Kept for the socket's users; the tools'
    // reads always pass their own wait.
    void setSoTimeout(int ms);
    int getSoTimeout() const;
    // Lingering on with that many seconds for 0 or more, off for a negative value.
    void setSoLinger(int seconds);
    void setTrafficClass(int tc);

    bool getTcpNoDelay() const;
    int getReceiveBufferSize() const;

    bool isConnected() const;  // stays true after close
    bool isClosed() const;
    bool isInputShutdown() const;
    bool isOutputShutdown() const;
    std::optional<SocketAddress> localAddress() const;
    std::optional<SocketAddress> remoteAddress() const;

  private:
    friend class TcpListener;
    // Adopts a connected descriptor from accept.
    TcpSocket(int fd, SocketAddress local, SocketAddress remote);

    void applyPendingOptions(int fd, int family);
    void setIntOption(int level, int name, int value);

    int family_ = 0;
    bool connected_ = false;
    bool inputShutdown_ = false;
    bool outputShutdown_ = false;
    std::optional<SocketAddress> local_;
    std::optional<SocketAddress> remote_;
    int soTimeoutMs_ = 0;
    // Options set before a descriptor exists.
    std::optional<bool> tcpNoDelay_, keepAlive_, reuseAddress_, oobInline_;
    std::optional<int> sendBuffer_, receiveBuffer_, linger_, trafficClass_;
};

// A listening TCP socket of this process, with the same descriptor and close rules as
// `TcpSocket`.
class TcpListener : private detail::SharedDescriptor {
  public:
    TcpListener();
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // SO_REUSEADDR, on unless set to false before `bind`.
    void setReuseAddress(bool on);
    // Accepted connections start with this receive buffer; at least 1.
    void setReceiveBufferSize(int bytes);
    // The listener's own accept time-out, 0 meaning none. Kept for its users; the tools' accepts
    // always pass their own wait.
    void setSoTimeout(int ms);
    int getSoTimeout() const;

    // Resolves the address and binds and listens; a backlog below 1 asks for 50. A failed bind
    // closes the listener.
    void bind(const std::string& address, int port, int backlog);

    // Waits at most timeoutMs for one connection (below 1: does not wait). Empty on time-out.
    std::unique_ptr<TcpSocket> accept(int timeoutMs);

    void close();
    bool isClosed() const;
    std::optional<SocketAddress> localAddress() const;

  private:
    std::optional<SocketAddress> local_;
    int soTimeoutMs_ = 0;
    std::optional<bool> reuseAddress_;
    std::optional<int> receiveBuffer_;
};

}  // namespace tarnwell::app
