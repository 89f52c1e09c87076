/*
 * Wraps stream sockets in channel objects that epoll selectors can watch, and turns failed socket
 * calls into IOException carrying the platform's error text. Addresses are parsed or resolved
 * first, then connected to or bound; accepted connections come back as channels of their own.
 * Closing is shared work: mutex_ guards the registered keys, the count of system calls in progress
 * and the released flag, and whichever of close(), the last detachKey or the last Use finds
 * nothing left closes the descriptor. Reads, writes and waits therefore take a Use before they
 * touch the descriptor.
 */
#include "ssh/transport/SocketChannel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "ssh/common/Exceptions.h"
#include "ssh/transport/Selector.h"

namespace tarnwell::ssh {

namespace {

// The local or peer address of a socket; empty when the kernel has none to give.
SocketAddress socketName(int fd, int (*query)(int, sockaddr*, socklen_t*)) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // Failure is an ordinary answer here: getpeername fails on an unconnected socket, and
    // isConnected relies on the empty address that results.
    if (query(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return {};
    }
    return SocketAddress(reinterpret_cast<sockaddr*>(&addr), len);
}

// Takes the code as an argument because finishConnect gets its error from SO_ERROR, not from
// errno.
[[noreturn]] void throwErrno(int error) {
    throw IOException(std::string(std::strerror(error)));
}

[[noreturn]] void throwErrno() {
    throwErrno(errno);
}

// One non-blocking send, retried when interrupted: the count, 0 when the socket takes nothing now.
template <class Send>
long sendNow(Send&& send) {
    for (;;) {
        const ssize_t n = send();
        if (n >= 0) {
            // The count may be short of what was offered; sending the rest is the caller's task.
            return n;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        throwErrno();
    }
}

// getaddrinfo for a stream socket. An address literal is taken as it is: AI_ADDRCONFIG would make
// the resolver list the machine's interfaces (a netlink dump) on every call, once per forwarded
// connection, only to learn what the literal already says.
int lookupLiteral(const char* host, const std::string& service, int flags, addrinfo** found) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Of the caller's flags only AI_PASSIVE is kept. AI_NUMERICHOST makes a host name fail here at
    // once instead of reaching a name server.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (flags & AI_PASSIVE);
    return ::getaddrinfo(host, service.c_str(), &hints, found);
}

int lookup(const char* host, const std::string& service, int flags, addrinfo** found) {
    if (host != nullptr && lookupLiteral(host, service, flags, found) == 0) {
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return ::getaddrinfo(host, service.c_str(), &hints, found);
}

}  // namespace

SocketAddress::SocketAddress(const sockaddr* addr, socklen_t length) {
    // The copy never runs past storage_, whatever length the caller states.
    length_ = std::min<socklen_t>(length, sizeof storage_);
    std::memcpy(&storage_, addr, length_);
}

void SocketAddress::checkPort(int port) {
    if (port < 0 || port > 65535) {
        throw IOException("Port out of range: " + std::to_string(port));
    }
}

SocketAddress SocketAddress::resolve(const std::string& host, int port, bool passive) {
    checkPort(port);
    addrinfo* found = nullptr;
    const int rc = lookup(host.empty() && passive ? nullptr : host.c_str(), std::to_string(port),
                          AI_NUMERICSERV | (passive ? AI_PASSIVE : AI_ADDRCONFIG), &found);
    // A temporary resolver failure (EAI_AGAIN) counts as unknown too, so callers cannot tell it
    // from a name that does not exist.
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_AGAIN || rc == EAI_FAIL) {
        throw UnknownHostException("Unknown host " + host);
    }
    if (rc != 0 || found == nullptr) {
        throw IOException(host + ": " + ::gai_strerror(rc));
    }
    // The bytes are copied, so the list can be freed right after. Only the first entry is used,
    // unlike in SocketChannel::connect, which can go on to later ones.
    SocketAddress address(found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    return address;
}

SocketAddress SocketAddress::numeric(const std::string& host, int port) {
    checkPort(port);
    addrinfo* found = nullptr;
    // A lookup that fails for whatever reason gives the empty address, so callers test empty()
    // rather than catch; only the port check throws.
    if (host.empty() || lookupLiteral(host.c_str(), std::to_string(port), 0, &found) != 0 ||
        found == nullptr) {
        return {};
    }
    SocketAddress address(found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    return address;
}

SocketAddress SocketAddress::ofPath(const std::string& path) {
    sockaddr_un un{};
    // One byte must stay free for the ending NUL: with Linux's 108-byte sun_path the longest path
    // accepted has 107 characters. A NUL inside the path is refused because the kernel and path()
    // would read a different name from the one given.
    if (path.empty() || path.size() >= sizeof un.sun_path || path.find('\0') != std::string::npos) {
        throw IOException("Invalid socket path " + path);
    }
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, path.data(), path.size());
    // The length covers the family field, the path and its NUL, which the zeroed structure
    // supplies. On Linux "/run/app.sock" gives 2 + 13 + 1 = 16.
    return SocketAddress(reinterpret_cast<const sockaddr*>(&un),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1));
}

std::string SocketAddress::path() const {
    // An unnamed Unix socket, such as the client end of a connection, has an address holding the
    // family alone, so there is no path to read.
    if (family() != AF_UNIX || length_ <= offsetof(sockaddr_un, sun_path)) {
        return {};
    }
    const auto* un = reinterpret_cast<const sockaddr_un*>(&storage_);
    const std::size_t max = length_ - offsetof(sockaddr_un, sun_path);
    // The search for the NUL is bounded by the stored length, since an address from the kernel
    // need not end in one. A name that starts with NUL (Linux's abstract sockets) gives "".
    return std::string(un->sun_path, ::strnlen(un->sun_path, max));
}

std::string SocketAddress::host() const {
    // Zeroed so that a family other than the two below gives "". An IPv6 scope id is not part of
    // the text.
    char text[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, text,
                    sizeof text);
    } else if (family() == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, text,
                    sizeof text);
    }
    return text;
}

int SocketAddress::port() const noexcept {
    if (family() == AF_INET) {
        // The port is stored in network byte order: 22 is kept as bytes 0 and 22, which a
        // little-endian machine would read as 5632 without ntohs.
        return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
    }
    if (family() == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
    }
    return 0;
}

// The brackets keep the colons of an IPv6 host apart from the one before the port. An empty
// address prints as "null", an unnamed Unix one as "".
std::string SocketAddress::toString() const {
    if (family() == AF_INET6) {
        return "[" + host() + "]:" + std::to_string(port());
    }
    if (family() == AF_INET) {
        return host() + ":" + std::to_string(port());
    }
    if (family() == AF_UNIX) {
        return path();
    }
    return "null";
}

// The constness is cast away so that const methods such as localAddress can count themselves too.
// The lock covers the count alone, not the system call, so a read and a write may overlap and
// close() need not wait for either.
SelectableChannel::Use::Use(const SelectableChannel& channel)
    : channel_(const_cast<SelectableChannel&>(channel)) {
    std::lock_guard lock(channel_.mutex_);
    // Tests released_, not closed_: while a selector or another call still holds the descriptor of
    // a closed channel, new calls get through and meet the shut-down socket.
    if (channel_.released_) {
        throw IOException(std::string("Socket is closed"));
    }
    ++channel_.uses_;
}

// May be what closes the descriptor. With a reader inside recv, uses_ is 1 and close() can only
// shut the socket down; recv then returns, the count drops to 0 here and, with no keys left, the
// descriptor goes.
SelectableChannel::Use::~Use() {
    std::lock_guard lock(channel_.mutex_);
    --channel_.uses_;
    channel_.releaseIfUnusedLocked();
}

void SelectableChannel::releaseIfUnusedLocked() noexcept {
    if (!released_ && uses_ == 0 && keys_.empty() && closed_.load(std::memory_order_acquire)) {
        // Set before the descriptor is closed and never reset, so it is closed once; a second
        // close could hit a number the process has since reused.
        released_ = true;
        ::close(fd_);
    }
}

// Needs no lock, as no other owner is left. This also closes the descriptor of a channel that was
// dropped without close().
SelectableChannel::~SelectableChannel() {
    if (!released_) {
        ::close(fd_);
    }
}

void SelectableChannel::close() noexcept {
    // The flag is set before the lock is taken. An attachKey running meanwhile either sees it and
    // refuses, or has already put its key in keys_, where the code below finds it.
    if (closed_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    std::vector<std::shared_ptr<SelectionKey>> live;
    {
        std::lock_guard lock(mutex_);
        // Between setting the flag and taking this lock, another thread's ending Use or detachKey
        // may have released the descriptor already.
        if (!released_) {
            ::shutdown(fd_, SHUT_RDWR);
        }
        // Keys that died without being detached would keep keys_ from becoming empty and so hold
        // back the release.
        std::erase_if(keys_, [](const auto& weak) { return weak.expired(); });
        for (auto& weak : keys_) {
            if (auto key = weak.lock()) {
                live.push_back(std::move(key));
            }
        }
        releaseIfUnusedLocked();
    }
    // Each selector takes its key out of the epoll set and the last one releases the descriptor.
    for (auto& key : live) {
        // Cancelled after the lock is dropped, because detachKey takes the same non-recursive
        // mutex. The strong references in live keep the keys alive until then.
        key->cancel();
    }
}

void SelectableChannel::configureBlocking(bool blocking) {
    const Use use(*this);
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) {
        throwErrno();
    }
    // Only O_NONBLOCK changes; the other status flags are written back as read, and nothing is
    // written when the mode is already right.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && ::fcntl(fd_, F_SETFL, wanted) != 0) {
        throwErrno();
    }
}

bool SelectableChannel::attachKey(const std::shared_ptr<SelectionKey>& key, int epfd,
                                  std::uint32_t events) {
    std::lock_guard lock(mutex_);
    if (closed_.load(std::memory_order_acquire) || released_) {
        return false;
    }
    epoll_event ev{};
    ev.events = events;
    // The epoll set stores a raw pointer and keys_ only a weak one, so the key must be kept alive
    // elsewhere for as long as the descriptor is in the set.
    ev.data.ptr = key.get();
    // A failed add throws before the key is recorded, so it cannot hold back a later release.
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd_, &ev) != 0) {
        throwErrno();
    }
    std::erase_if(keys_, [](const auto& weak) { return weak.expired(); });
    keys_.push_back(key);
    return true;
}

void SelectableChannel::detachKey(const SelectionKey* key) noexcept {
    std::lock_guard lock(mutex_);
    std::erase_if(keys_, [key](const auto& weak) {
        auto locked = weak.lock();
        // Expired entries go as well, so that the release check that follows sees only keys still
        // alive.
        return !locked || locked.get() == key;
    });
    releaseIfUnusedLocked();
}

std::shared_ptr<SocketChannel> SocketChannel::open(int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throwErrno();
    }
    return std::shared_ptr<SocketChannel>(new SocketChannel(fd));
}

// The channel owns the descriptor from here on and closes it; the caller must not. Its blocking
// mode is left as it was.
std::shared_ptr<SocketChannel> SocketChannel::adopt(int fd) {
    return std::shared_ptr<SocketChannel>(new SocketChannel(fd));
}

std::shared_ptr<SocketChannel> SocketChannel::connect(const std::string& host, int port,
                                                      int timeoutMs) {
    SocketAddress::checkPort(port);
    addrinfo* found = nullptr;
    const int rc = lookup(host.c_str(), std::to_string(port), AI_ADDRCONFIG | AI_NUMERICSERV, &found);
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_AGAIN || rc == EAI_FAIL) {
        throw UnknownHostException("Unknown host " + host);
    }
    if (rc != 0) {
        throw IOException(host + ": " + ::gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);

    using Clock = std::chrono::steady_clock;
    // One deadline serves the whole list: with 5000 ms, a first address that fails after 3000
    // leaves 2000 for the next. Name resolution has finished by now and is not counted.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string lastError = "Connection refused";
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        auto channel = open(ai->ai_family);
        channel->configureBlocking(false);
        if (channel->connectNonBlocking(SocketAddress(ai->ai_addr, ai->ai_addrlen))) {
            channel->configureBlocking(true);
            return channel;
        }
        bool timedOut = false;
        for (;;) {
            int waitMs = -1;
            if (timeoutMs > 0) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count();
                // The remainder is cut to whole milliseconds, so 0.4 ms left counts as expired. A
                // negative value must not reach poll, which would take it as waiting without
                // limit.
                if (left <= 0) {
                    timedOut = true;
                    break;
                }
                waitMs = static_cast<int>(left);
            }
            pollfd pfd{channel->fd(), POLLOUT, 0};
            const int n = ::poll(&pfd, 1, waitMs);
            if (n < 0 && errno == EINTR) {
                // Going round again recomputes the time left, so interruptions do not stretch the
                // deadline.
                continue;
            }
            if (n < 0) {
                throwErrno();
            }
            if (n == 0) {
                timedOut = true;
            }
            break;
        }
        if (timedOut) {
            channel->close();
            // A time-out ends the whole attempt, since the shared deadline leaves nothing for
            // further addresses.
            throw IOException(std::string("Connect timed out"));
        }
        try {
            // Poll also reports a failed connect as ready, so the outcome has to be asked for. A
            // failure found here is kept as lastError and the next address is tried.
            if (channel->finishConnect()) {
                channel->configureBlocking(true);
                return channel;
            }
        } catch (const IOException& e) {
            lastError = e.what();
        }
        channel->close();
    }
    throw IOException(lastError);
}

// The socket must already be in non-blocking mode; otherwise the connect waits for its result and
// never reports EINPROGRESS.
bool SocketChannel::connectNonBlocking(const SocketAddress& address) {
    const Use use(*this);
    for (;;) {
        if (::connect(fd(), address.data(), address.size()) == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EINPROGRESS) {
            return false;
        }
        throwErrno();
    }
}

bool SocketChannel::finishConnect() {
    const Use use(*this);
    int error = 0;
    socklen_t len = sizeof error;
    // Reading SO_ERROR also clears it, so a failed connect is reported by one call only; callers
    // must act on the exception rather than ask again.
    if (::getsockopt(fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
        throwErrno();
    }
    if (error == EINPROGRESS || error == EALREADY) {
        return false;
    }
    if (error != 0) {
        throwErrno(error);
    }
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    // SO_ERROR is 0 both after success and while the connect is pending. Only a connected socket
    // has a peer name, so ENOTCONN means not yet.
    if (::getpeername(fd(), reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
        if (errno == ENOTCONN) {
            return false;
        }
        throwErrno();
    }
    return true;
}

long SocketChannel::read(std::span<std::uint8_t> into) {
    const Use use(*this);
    for (;;) {
        // The descriptor's own mode decides whether this waits, as no MSG_DONTWAIT is passed: a
        // channel from connect() is blocking until configureBlocking(false).
        const ssize_t n = ::recv(fd(), into.data(), into.size(), 0);
        if (n > 0) {
            return n;
        }
        if (n == 0) {
            // recv gives 0 for an empty buffer as well as at end of stream; only the second may be
            // reported as -1.
            return into.empty() ? 0 : -1;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        throwErrno();
    }
}

int SocketChannel::awaitReady(int ops, int signalFd, int timeoutMs, bool& signalled) {
    const Use use(*this);
    pollfd fds[2]{};
    fds[0].fd = fd();
    fds[0].events = static_cast<short>(((ops & OP_READ) != 0 ? POLLIN : 0) |
                                       ((ops & OP_WRITE) != 0 ? POLLOUT : 0));
    fds[1].fd = signalFd;
    fds[1].events = POLLIN;
    signalled = false;
    // A negative signalFd leaves the second entry out. Failures of poll also end up as 0, so
    // callers must be ready to wait again.
    if (::poll(fds, signalFd >= 0 ? 2 : 1, timeoutMs) <= 0) {
        return 0;
    }
    signalled = signalFd >= 0 && (fds[1].revents & POLLIN) != 0;
    const short got = fds[0].revents;
    if ((got & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        // Reporting the asked ops sends the caller on to a read or write, which then meets the
        // error or end of stream itself. This is also how a close() on another thread ends the
        // wait.
        return ops;
    }
    return ((got & POLLIN) != 0 ? (ops & OP_READ) : 0) |
           ((got & POLLOUT) != 0 ? (ops & OP_WRITE) : 0);
}

void SocketChannel::setReceiveLowWater(int bytes) {
    const Use use(*this);
    if (::setsockopt(fd(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) != 0) {
        throwErrno();
    }
}

long SocketChannel::write(std::span<const std::uint8_t> from) {
    const Use use(*this);
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default; this way it becomes an IOException.
    return sendNow([&] { return ::send(fd(), from.data(), from.size(), MSG_NOSIGNAL); });
}

long SocketChannel::write(std::span<const std::span<const std::uint8_t>> pieces) {
    if (pieces.size() == 1) {
        return write(pieces.front());
    }
    constexpr std::size_t kMaxPieces = 64;
    if (pieces.size() > kMaxPieces) {
        throw IllegalArgumentException(std::string("Too many pieces for one socket write"));
    }
    iovec vectors[kMaxPieces];
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // iov_base is not const because reads share the structure; sendmsg does not write through
        // it.
        vectors[i].iov_base = const_cast<std::uint8_t*>(pieces[i].data());
        vectors[i].iov_len = pieces[i].size();
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = pieces.size();
    const Use use(*this);
    // The count runs across the pieces and may end inside one: for pieces of 4 and 10 bytes, 7
    // means the first is gone and 3 bytes of the second.
    return sendNow([&] { return ::sendmsg(fd(), &message, MSG_NOSIGNAL); });
}

void SocketChannel::shutdownOutput() {
    const Use use(*this);
    // A socket that is no longer connected has no sending direction left to end, so ENOTCONN is
    // not an error.
    if (::shutdown(fd(), SHUT_WR) != 0 && errno != ENOTCONN) {
        throwErrno();
    }
}

bool SocketChannel::isConnected() const {
    // Asked first because the descriptor of a closed channel can stay open for a while. An unnamed
    // Unix peer still counts as connected, since its address has a length.
    if (!isOpen()) {
        return false;
    }
    return !remoteAddress().empty();
}

bool SocketChannel::acknowledgeNow() noexcept {
    try {
        const Use use(*this);
        const int value = 1;
        // Only ENOPROTOOPT gives false. Other failures, and a descriptor already released, give
        // true, so they are not mistaken for a missing option.
        return ::setsockopt(fd(), IPPROTO_TCP, TCP_QUICKACK, &value, sizeof value) == 0 ||
               errno != ENOPROTOOPT;
    } catch (const IOException&) {
        return true;
    }
}

void SocketChannel::setTcpNoDelay(bool on) {
    const Use use(*this);
    const int value = on ? 1 : 0;
    if (::setsockopt(fd(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
        throwErrno();
    }
}

void SocketChannel::setKeepAlive(bool on) {
    const Use use(*this);
    const int value = on ? 1 : 0;
    if (::setsockopt(fd(), SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value) != 0) {
        throwErrno();
    }
}

// Returns an empty address instead of throwing once the descriptor is released, so it can be
// called at any point in the channel's life.
SocketAddress SocketChannel::localAddress() const {
    try {
        const Use use(*this);
        return socketName(fd(), ::getsockname);
    } catch (const IOException&) {
        return {};
    }
}

SocketAddress SocketChannel::remoteAddress() const {
    try {
        const Use use(*this);
        return socketName(fd(), ::getpeername);
    } catch (const IOException&) {
        return {};
    }
}

std::shared_ptr<ServerSocketChannel> ServerSocketChannel::bind(const std::string& host, int port,
                                                               int backlog) {
    SocketAddress::checkPort(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc =
        ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        throw IOException(host + ": " + ::gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
    // Only the first resolved address is bound. With an empty host, AI_PASSIVE makes that the
    // wildcard address.
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throwErrno();
    }
    // The channel takes the descriptor over before the calls that may fail, so the exception below
    // closes it through the destructor.
    auto channel = std::shared_ptr<ServerSocketChannel>(new ServerSocketChannel(fd));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
        throwErrno();
    }
    return channel;
}

// bindTo and then listen must follow before accept can give connections. The socket starts in
// blocking mode.
std::shared_ptr<ServerSocketChannel> ServerSocketChannel::open(int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throwErrno();
    }
    auto channel = std::shared_ptr<ServerSocketChannel>(new ServerSocketChannel(fd));
    if (family != AF_UNIX) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    return channel;
}

void ServerSocketChannel::bindTo(const SocketAddress& address) {
    const Use use(*this);
    if (!address.isUnix()) {
        SocketAddress::checkPort(address.port());
    }
    if (::bind(fd(), address.data(), address.size()) != 0) {
        throwErrno();
    }
}

void ServerSocketChannel::listen(int backlog) {
    const Use use(*this);
    if (::listen(fd(), backlog) != 0) {
        throwErrno();
    }
}

std::shared_ptr<SocketChannel> ServerSocketChannel::accept() {
    const Use use(*this);
    for (;;) {
        // SOCK_NONBLOCK applies to the accepted socket only. The listening one needs
        // configureBlocking(false) for accept to return null instead of waiting.
        const int fd = ::accept4(this->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            return SocketChannel::adopt(fd);
        }
        // ECONNABORTED means that one connection was dropped while it was queued; others may be
        // waiting behind it.
        if (errno == EINTR || errno == ECONNABORTED) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return nullptr;
        }
        throwErrno();
    }
}

// After a bind to port 0, this is where the port the kernel chose can be read.
SocketAddress ServerSocketChannel::localAddress() const {
    try {
        const Use use(*this);
        return socketName(fd(), ::getsockname);
    } catch (const IOException&) {
        return {};
    }
}

}  // namespace tarnwell::ssh
