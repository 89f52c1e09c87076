/*
 * Makes TCP sockets and listeners on non-blocking descriptors, with timed connect, read, write and
 * accept that try the system call first and poll in short slices while it would block. Socket and
 * listener share one scheme for the descriptor: an operation holds a Use while it runs, and a
 * close marks the object closed, shuts the descriptor down and leaves the actual closing to the
 * last Use. Options set before connect or bind are kept and applied to the new descriptor. A
 * connect that runs out of addresses or time, or a bind that fails on the system's side, closes
 * the object for good.
 */
#include "app/core/LocalSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "ssh/common/Exceptions.h"

namespace tarnwell::app {

namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices so that a close on another thread is noticed even where the kernel
// does not wake the waiter.
constexpr int POLL_SLICE_MS = 200;
// Stands in for a connect time-out of 0, so that 0 does not mean an endless wait.
constexpr int DEFAULT_CONNECT_LIMIT_MS = 120000;
// Limits the time without progress, not the whole write: the count starts afresh whenever the
// kernel takes some bytes.
constexpr int WRITE_STALL_LIMIT_MS = 30000;
constexpr int DEFAULT_BACKLOG = 50;
constexpr int MAX_LINGER_SECONDS = 65535;

// The error number is passed in rather than read here, since building the message could overwrite
// errno. With an empty what, the message is the bare system text.
[[noreturn]] void throwErrno(const std::string& what, int err) {
    throw ssh::IOException(what.empty() ? std::string(std::strerror(err))
                                        : what + ": " + std::strerror(err));
}

[[noreturn]] void throwClosed() {
    throw ssh::IOException(std::string("Socket is closed"));
}

// A family other than IPv4 or IPv6 leaves the address text empty and the port at its default.
SocketAddress toAddress(const sockaddr_storage& ss) {
    char text[INET6_ADDRSTRLEN] = {0};
    SocketAddress out;
    if (ss.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        out.port = ntohs(in->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        // The IPv4 address sits in the last 4 of the 16 bytes, hence the offset 12 below.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            // A dual-stack socket's IPv4 peer: shown as the IPv4 address it is.
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        }
        out.port = ntohs(in6->sin6_port);
    }
    out.address = text;
    return out;
}

// Empty when the system call fails, so that a missing address does not undo a connect or bind that
// has already succeeded.
std::optional<SocketAddress> localOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return std::nullopt;
    }
    return toAddress(ss);
}

std::optional<SocketAddress> remoteOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return std::nullopt;
    }
    return toAddress(ss);
}

// Frees the resolver's list on every way out of the scope, exceptions included. The list stays
// null when resolving fails. It is handed on by reference, because a copy would free the same list
// twice.
struct AddrInfo {
    addrinfo* list = nullptr;
    ~AddrInfo() {
        if (list) {
            freeaddrinfo(list);
        }
    }
};

void resolve(const std::string& host, int port, bool passive, AddrInfo& out) {
    addrinfo hints{};
    // Asks for IPv4 and IPv6 alike; connect walks the whole list, while bind takes its first
    // entry.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | (passive ? AI_PASSIVE : 0);
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &out.list);
    if (rc != 0) {
        // For EAI_SYSTEM the real reason is in errno; the other codes have texts of their own.
        std::string detail = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
        throw ssh::IOException(host + ": " + detail);
    }
}

// Rounds down to whole milliseconds and stops at 0, so a deadline 0.9 ms away already counts as
// reached. Callers take 0 as expired.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

int newSocket(int family) {
    // Non-blocking, so that the waiting happens in pollOnce, where a close and the deadline can be
    // checked between slices. Close-on-exec keeps the descriptor out of programs the process
    // starts.
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throwErrno("socket", errno);
    }
    return fd;
}

void setOpt(int fd, int level, int name, int value) {
    if (setsockopt(fd, level, name, &value, sizeof value) != 0) {
        throwErrno("", errno);
    }
}

// A negative value turns lingering off, and larger ones are capped: 70000 becomes 65535. Zero is
// not "off": it turns lingering on with no wait, which makes a TCP close drop unsent data and
// reset the connection.
void setLinger(int fd, int seconds) {
    linger l{};
    l.l_onoff = seconds >= 0 ? 1 : 0;
    l.l_linger = seconds >= 0 ? std::min(seconds, MAX_LINGER_SECONDS) : 0;
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
        throwErrno("", errno);
    }
}

// IPv4 and IPv6 keep this byte under different options, so the socket's family decides which one
// is set.
void setTrafficClassOn(int fd, int family, int tc) {
    if (family == AF_INET6) {
        setOpt(fd, IPPROTO_IPV6, IPV6_TCLASS, tc);
    } else {
        setOpt(fd, IPPROTO_IP, IP_TOS, tc);
    }
}

// One poll on fd for the events, at most ms (sliced); false when nothing came.
bool pollOnce(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        int rc = ::poll(&p, 1, ms);
        // An error or hang-up on the descriptor also ends the wait with true, so a caller has to
        // repeat its system call, or read SO_ERROR, to learn what happened.
        if (rc > 0) {
            return true;
        }
        if (rc == 0) {
            return false;
        }
        // A signal restarts the wait with the full ms; the callers' own deadlines bound the total.
        if (errno != EINTR) {
            throwErrno("poll", errno);
        }
    }
}

}  // namespace

namespace detail {

// Counts the caller in as a user under the lock, so a close from another thread cannot release the
// descriptor number, and let the system hand it to something else, while a call still uses it. It
// protects the descriptor only: the object itself must outlive the Use.
SharedDescriptor::Use::Use(const SharedDescriptor& d, const char* noDescriptor)
    : d_(const_cast<SharedDescriptor&>(d)) {
    std::lock_guard lock(d_.mutex_);
    // Tested before the descriptor, because a closed object may have none left and would otherwise
    // be reported as not connected or not bound.
    if (d_.closed_) {
        throwClosed();
    }
    if (d_.fd_ < 0) {
        throw ssh::IOException(std::string(noDescriptor));
    }
    fd = d_.fd_;
    ++d_.users_;
}

SharedDescriptor::Use::~Use() {
    std::lock_guard lock(d_.mutex_);
    // The last user out does the closing that closeDescriptor had to put off.
    if (--d_.users_ == 0 && d_.closed_ && d_.fd_ >= 0) {
        ::close(d_.fd_);
        d_.fd_ = -1;
    }
}

bool SharedDescriptor::Use::closed() const {
    std::lock_guard lock(d_.mutex_);
    return d_.closed_;
}

// Covers an object that was never closed explicitly; after a completed close fd_ is -1 and nothing
// is closed twice.
SharedDescriptor::~SharedDescriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Repeated calls do nothing. With two reads running, the close shuts the connection down and
// returns at once; the first read to end lowers users_ from 2 to 1, and the second lowers it to 0
// and closes the descriptor.
void SharedDescriptor::closeDescriptor() {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return;
    }
    closed_ = true;
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        if (users_ == 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
}

}  // namespace detail

namespace {
constexpr const char* NOT_CONNECTED = "Socket is not connected";
constexpr const char* NOT_BOUND = "Socket is not bound yet";
}  // namespace

TcpSocket::TcpSocket() = default;

// Takes over a descriptor that is already connected, as accept returns it. The family is read back
// because setTrafficClass needs it later.
TcpSocket::TcpSocket(int fd, SocketAddress local, SocketAddress remote)
    : connected_(true), local_(std::move(local)), remote_(std::move(remote)) {
    fd_ = fd;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    family_ = getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 ? ss.ss_family : AF_INET;
}

TcpSocket::~TcpSocket() = default;

// The caller holds mutex_. Options that were never set are skipped, leaving the system's defaults.
// This runs before the connection is made, so that the receive buffer size can count in the window
// scale agreed during the handshake.
void TcpSocket::applyPendingOptions(int fd, int family) {
    if (tcpNoDelay_)
        setOpt(fd, IPPROTO_TCP, TCP_NODELAY, *tcpNoDelay_ ? 1 : 0);
    if (keepAlive_)
        setOpt(fd, SOL_SOCKET, SO_KEEPALIVE, *keepAlive_ ? 1 : 0);
    if (reuseAddress_)
        setOpt(fd, SOL_SOCKET, SO_REUSEADDR, *reuseAddress_ ? 1 : 0);
    if (oobInline_)
        setOpt(fd, SOL_SOCKET, SO_OOBINLINE, *oobInline_ ? 1 : 0);
    if (sendBuffer_)
        setOpt(fd, SOL_SOCKET, SO_SNDBUF, *sendBuffer_);
    if (receiveBuffer_)
        setOpt(fd, SOL_SOCKET, SO_RCVBUF, *receiveBuffer_);
    if (linger_)
        setLinger(fd, *linger_);
    if (trafficClass_)
        setTrafficClassOn(fd, family, *trafficClass_);
}

void TcpSocket::connect(const std::string& host, int port, int timeoutMs) {
    if (timeoutMs < 0) {
        throw ssh::IllegalArgumentException(std::string("Connect time-out must not be negative"));
    }
    if (port < 0 || port > 65535) {
        throw ssh::IllegalArgumentException("Port out of range: " + std::to_string(port));
    }
    {
        // An early check only: the lock is released here because resolving and connecting may take
        // long, and a close must be able to get in meanwhile.
        std::lock_guard lock(mutex_);
        if (closed_) {
            throwClosed();
        }
        if (connected_) {
            throw ssh::IOException(std::string("Socket is already connected"));
        }
    }
    AddrInfo addrs;
    resolve(host, port, false, addrs);
    // One deadline covers all the addresses, counted from the end of name resolution. With 5000
    // ms, a first address that is refused after 3000 leaves 2000 for the next.
    auto deadline = Clock::now() + std::chrono::milliseconds(
                                       timeoutMs == 0 ? DEFAULT_CONNECT_LIMIT_MS : timeoutMs);
    int lastErr = ECONNREFUSED;
    bool timedOut = false;
    for (addrinfo* ai = addrs.list; ai != nullptr; ai = ai->ai_next) {
        int fd = newSocket(ai->ai_family);
        try {
            {
                std::lock_guard lock(mutex_);
                applyPendingOptions(fd, ai->ai_family);
            }
            int err = 0;
            if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
                err = errno;
                if (err == EINPROGRESS) {
                    // Stands unless the poll loop below replaces it, so running out of time needs
                    // no extra flag.
                    err = ETIMEDOUT;
                    while (remainingMs(deadline) > 0) {
                        if (isClosed()) {
                            throwClosed();
                        }
                        // Writable means the attempt has ended, well or badly. SO_ERROR then tells
                        // which, giving 0 on success.
                        if (pollOnce(fd, POLLOUT, std::min(POLL_SLICE_MS, remainingMs(deadline)))) {
                            socklen_t len = sizeof err;
                            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                            break;
                        }
                    }
                }
            }
            if (err == 0) {
                std::lock_guard lock(mutex_);
                // Checked again under the lock that publishes fd_: a close during the attempt
                // found no descriptor to shut down, so without this test the socket would come up
                // open after its close.
                if (closed_) {
                    throwClosed();
                }
                fd_ = fd;
                family_ = ai->ai_family;
                connected_ = true;
                local_ = localOf(fd);
                remote_ = remoteOf(fd);
                return;
            }
            ::close(fd);
            lastErr = err;
            if (err == ETIMEDOUT) {
                timedOut = true;
            }
            // With no time left the remaining addresses are not tried.
            if (remainingMs(deadline) == 0) {
                break;
            }
        } catch (...) {
            ::close(fd);
            // The new descriptor is not yet in fd_ when an attempt throws, so it is closed
            // separately above; this call marks the object itself closed.
            close();
            throw;
        }
    }
    close();
    // A time-out on one address outranks a later refusal on another in the message.
    if (timedOut) {
        throw ssh::IOException(std::string("Connect timed out"));
    }
    throwErrno("", lastErr);
}

// Tries recv before waiting, so a waitMs of 0 or less is a single look at what has already
// arrived. The result tells the outcomes apart: bytes, end of stream, or timedOut.
TcpSocket::ReadResult TcpSocket::read(std::span<std::uint8_t> buffer, int waitMs) {
    Use use(*this, NOT_CONNECTED);
    ReadResult result;
    if (buffer.empty()) {
        return result;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, waitMs));
    for (;;) {
        ssize_t n = ::recv(use.fd, buffer.data(), buffer.size(), 0);
        // Must come before n is judged: the shutdown done by a close makes recv return 0, which
        // would otherwise pass for the peer's end of stream.
        if (use.closed()) {
            throwClosed();
        }
        if (n > 0) {
            result.bytesRead = static_cast<std::size_t>(n);
            return result;
        }
        if (n == 0) {
            result.eof = true;
            return result;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            throwErrno("", errno);
        }
        int left = remainingMs(deadline);
        if (left == 0) {
            result.timedOut = true;
            return result;
        }
        // The outcome is ignored, since the next recv decides. With 450 ms left the waits are 200,
        // 200 and then about 50.
        pollOnce(use.fd, POLLIN, std::min(POLL_SLICE_MS, left));
    }
}

// Returns only once everything has been handed to the kernel, so the result equals data.size().
// When it throws, part of the data may already be on its way.
std::size_t TcpSocket::write(std::span<const std::uint8_t> data) {
    Use use(*this, NOT_CONNECTED);
    std::size_t sent = 0;
    auto stallDeadline = Clock::now() + std::chrono::milliseconds(WRITE_STALL_LIMIT_MS);
    while (sent < data.size()) {
        if (use.closed()) {
            throwClosed();
        }
        // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a
        // SIGPIPE that could end the process.
        ssize_t n = ::send(use.fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            stallDeadline = Clock::now() + std::chrono::milliseconds(WRITE_STALL_LIMIT_MS);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            throwErrno("", errno);
        }
        int left = remainingMs(stallDeadline);
        if (left == 0) {
            throw ssh::IOException(std::string("Write timed out"));
        }
        pollOnce(use.fd, POLLOUT, std::min(POLL_SLICE_MS, left));
    }
    return sent;
}

void TcpSocket::close() {
    closeDescriptor();
}

// Applies an option to a live descriptor; the setters store the value first, so before a
// connection there is nothing more to do.
void TcpSocket::setIntOption(int level, int name, int value) {
    int family;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            throwClosed();
        }
        if (fd_ < 0) {
            return;  // kept, applied when the descriptor is made
        }
        family = family_;
    }
    // Use takes mutex_ itself, so the block above ends first. A close in between makes this throw.
    Use use(*this, NOT_CONNECTED);
    if (level == IPPROTO_IP && name == IP_TOS) {
        setTrafficClassOn(use.fd, family, value);
    } else if (level == SOL_SOCKET && name == SO_LINGER) {
        setLinger(use.fd, value);
    } else {
        setOpt(use.fd, level, name, value);
    }
}

// Stores a setter's value under the lock and refuses it on a closed socket. The do-while form
// makes the macro act as one statement.
#define TW_KEEP(field, value)         \
    do {                              \
        std::lock_guard lock(mutex_); \
        if (closed_)                  \
            throwClosed();            \
        field = value;                \
    } while (0)

void TcpSocket::setTcpNoDelay(bool on) {
    TW_KEEP(tcpNoDelay_, on);
    setIntOption(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}
void TcpSocket::setKeepAlive(bool on) {
    TW_KEEP(keepAlive_, on);
    setIntOption(SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0);
}
void TcpSocket::setReuseAddress(bool on) {
    TW_KEEP(reuseAddress_, on);
    setIntOption(SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}
void TcpSocket::setOobInline(bool on) {
    TW_KEEP(oobInline_, on);
    setIntOption(SOL_SOCKET, SO_OOBINLINE, on ? 1 : 0);
}
void TcpSocket::setSendBufferSize(int bytes) {
    if (bytes < 1) {
        throw ssh::IllegalArgumentException(std::string("Send buffer size must be at least 1"));
    }
    TW_KEEP(sendBuffer_, bytes);
    setIntOption(SOL_SOCKET, SO_SNDBUF, bytes);
}
void TcpSocket::setReceiveBufferSize(int bytes) {
    if (bytes < 1) {
        throw ssh::IllegalArgumentException(std::string("Receive buffer size must be at least 1"));
    }
    TW_KEEP(receiveBuffer_, bytes);
    setIntOption(SOL_SOCKET, SO_RCVBUF, bytes);
}
// Only stores the value for getSoTimeout; read waits by its own waitMs argument.
void TcpSocket::setSoTimeout(int ms) {
    if (ms < 0) {
        throw ssh::IllegalArgumentException(std::string("Read time-out must not be negative"));
    }
    TW_KEEP(soTimeoutMs_, ms);
}
void TcpSocket::setSoLinger(int seconds) {
    TW_KEEP(linger_, seconds);
    setIntOption(SOL_SOCKET, SO_LINGER, seconds);
}
void TcpSocket::setTrafficClass(int tc) {
    if (tc < 0 || tc > 255) {
        throw ssh::IllegalArgumentException(std::string("Traffic class must be in range 0..255"));
    }
    TW_KEEP(trafficClass_, tc);
    // IP_TOS serves as a marker here: setIntOption swaps in the IPv6 option when the socket's
    // family calls for it.
    setIntOption(IPPROTO_IP, IP_TOS, tc);
}

int TcpSocket::getSoTimeout() const {
    std::lock_guard lock(mutex_);
    return soTimeoutMs_;
}

// Asks the kernel rather than the stored option, so it throws before a connection exists even if
// the option has been set.
bool TcpSocket::getTcpNoDelay() const {
    Use use(*this, NOT_CONNECTED);
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(use.fd, IPPROTO_TCP, TCP_NODELAY, &value, &len) != 0) {
        throwErrno("", errno);
    }
    return value != 0;
}

// Gives the kernel's figure, which may differ from the size asked for: Linux doubles the requested
// value to cover its own overhead.
int TcpSocket::getReceiveBufferSize() const {
    Use use(*this, NOT_CONNECTED);
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(use.fd, SOL_SOCKET, SO_RCVBUF, &value, &len) != 0) {
        throwErrno("", errno);
    }
    return value;
}

// Stays true after a close, which does not touch connected_; combine it with isClosed to learn
// whether the socket is usable.
bool TcpSocket::isConnected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}
bool TcpSocket::isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}
bool TcpSocket::isInputShutdown() const {
    std::lock_guard lock(mutex_);
    return inputShutdown_;
}
bool TcpSocket::isOutputShutdown() const {
    std::lock_guard lock(mutex_);
    return outputShutdown_;
}
std::optional<SocketAddress> TcpSocket::localAddress() const {
    std::lock_guard lock(mutex_);
    return local_;
}
// Recorded when the connection was made, so it can still be read after the close.
std::optional<SocketAddress> TcpSocket::remoteAddress() const {
    std::lock_guard lock(mutex_);
    return remote_;
}

// ---------------------------------------------------------------------------------------------

TcpListener::TcpListener() = default;

TcpListener::~TcpListener() = default;

void TcpListener::setReuseAddress(bool on) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        throwClosed();
    }
    reuseAddress_ = on;
    // Safe without a Use, because holding mutex_ keeps closeDescriptor from running until the
    // option is set.
    if (fd_ >= 0) {
        setOpt(fd_, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
    }
}

void TcpListener::setReceiveBufferSize(int bytes) {
    if (bytes < 1) {
        throw ssh::IllegalArgumentException(std::string("Receive buffer size must be at least 1"));
    }
    std::lock_guard lock(mutex_);
    if (closed_) {
        throwClosed();
    }
    receiveBuffer_ = bytes;
    if (fd_ >= 0) {
        setOpt(fd_, SOL_SOCKET, SO_RCVBUF, bytes);
    }
}

// Only stores the value; accept waits by its own timeoutMs argument.
void TcpListener::setSoTimeout(int ms) {
    if (ms < 0) {
        throw ssh::IllegalArgumentException(std::string("Accept time-out must not be negative"));
    }
    std::lock_guard lock(mutex_);
    if (closed_) {
        throwClosed();
    }
    soTimeoutMs_ = ms;
}

int TcpListener::getSoTimeout() const {
    std::lock_guard lock(mutex_);
    return soTimeoutMs_;
}

// Creates, binds and listens in one step, and publishes the descriptor only when all three have
// worked.
void TcpListener::bind(const std::string& address, int port, int backlog) {
    if (port < 0 || port > 65535) {
        throw ssh::IllegalArgumentException("Port out of range: " + std::to_string(port));
    }
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            throwClosed();
        }
        if (fd_ >= 0) {
            throw ssh::IOException(std::string("Already bound"));
        }
    }
    AddrInfo addrs;
    try {
        resolve(address, port, true, addrs);
    } catch (...) {
        close();
        throw;
    }
    // Only the first resolved address is used; there is no fallback to the others as in connect.
    addrinfo* ai = addrs.list;
    int fd = -1;
    try {
        fd = newSocket(ai->ai_family);
        {
            std::lock_guard lock(mutex_);
            // On unless asked otherwise: a port whose accepted connections sit in TIME_WAIT
            // can then be listened on again at once.
            setOpt(fd, SOL_SOCKET, SO_REUSEADDR, reuseAddress_.value_or(true) ? 1 : 0);
            // Set before listen, since accepted connections take their receive buffer size from
            // the listener.
            if (receiveBuffer_)
                setOpt(fd, SOL_SOCKET, SO_RCVBUF, *receiveBuffer_);
        }
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            throwErrno("", errno);
        }
        if (::listen(fd, backlog < 1 ? DEFAULT_BACKLOG : backlog) != 0) {
            throwErrno("", errno);
        }
        std::lock_guard lock(mutex_);
        // The listener may have been closed while the lock was free; publishing the descriptor
        // then would leave a closed object listening.
        if (closed_) {
            throwClosed();
        }
        fd_ = fd;
        // Read back from the system because port 0 lets the kernel choose: the port stored here is
        // the real one.
        local_ = localOf(fd);
    } catch (...) {
        if (fd >= 0) {
            ::close(fd);
        }
        close();
        throw;
    }
}

// Returns null when the time runs out and throws on a close or a system error. A timeoutMs of 0 or
// less makes a single attempt.
std::unique_ptr<TcpSocket> TcpListener::accept(int timeoutMs) {
    Use use(*this, NOT_BOUND);
    auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    for (;;) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        // The flags are given again because on Linux an accepted descriptor does not inherit them
        // from the listener.
        int fd = ::accept4(use.fd, reinterpret_cast<sockaddr*>(&peer), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        // A connection that arrives together with the close is dropped here, so its descriptor
        // does not leak.
        if (use.closed()) {
            if (fd >= 0) {
                ::close(fd);
            }
            throwClosed();
        }
        if (fd >= 0) {
            auto local = localOf(fd).value_or(SocketAddress{});
            return std::unique_ptr<TcpSocket>(new TcpSocket(fd, std::move(local), toAddress(peer)));
        }
        // ECONNABORTED concerns one peer that gave up while queued; the listener itself still
        // works.
        if (errno == EINTR || errno == ECONNABORTED) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            throwErrno("", errno);
        }
        int left = remainingMs(deadline);
        if (left == 0) {
            return nullptr;
        }
        pollOnce(use.fd, POLLIN, std::min(POLL_SLICE_MS, left));
    }
}

void TcpListener::close() {
    closeDescriptor();
}

bool TcpListener::isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::optional<SocketAddress> TcpListener::localAddress() const {
    std::lock_guard lock(mutex_);
    return local_;
}

}  // namespace tarnwell::app
