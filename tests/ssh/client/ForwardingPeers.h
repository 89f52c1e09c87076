/*
 * A test takes digestOf its own data, pushes the data through a tunnel with sendHalfCloseAndRead,
 * and compares the text that comes back. DigestServer answers only when its reading ends, so the
 * client must end its write side while keeping its read side open. The server runs one accepting
 * thread plus one thread per connection, and its destructor waits for all of them. The connect
 * helpers return a plain descriptor, or -1, and the caller closes it.
 */
#pragma once

// Loopback peers for the forwarding tests: a server that answers each connection with a digest
// of everything it read up to the end of stream (after an optional pause before reading), and
// blocking client helpers with bounded waits.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::ssh::test {

// FNV-1a over the bytes and their count, as text: what the digest server answers.
inline std::string digestOf(const std::vector<std::uint8_t>& data) {
    std::uint64_t h = 1469598103934665603ull;
    for (auto b : data) {
        h = (h ^ b) * 1099511628211ull;
    }
    // The count in front lets a failed comparison show whether bytes were lost or only altered.
    return std::to_string(data.size()) + ":" + std::to_string(h);
}

inline std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed = 7) {
    std::vector<std::uint8_t> out(n);
    // A fixed seed gives the same bytes on every run, so a failure can be repeated; callers pass
    // different seeds to tell streams apart.
    std::mt19937 rng(seed);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

// Waits for readability/writability at most ms; false on time-out.
inline bool waitFd(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    // A hang-up or socket error also counts as ready, so true means only that there is something
    // to collect; the recv or send that follows tells which. A failed poll gives false, like a
    // time-out.
    return ::poll(&p, 1, ms) > 0;
}

// A listening socket (TCP on 127.0.0.1 port 0, or a Unix-domain path) whose thread answers
// every connection with digestOf(what it read until EOF), then closes it.
class DigestServer {
  public:
    explicit DigestServer(std::string unixPath = {}, std::chrono::milliseconds pause = {})
        : path_(std::move(unixPath)), pause_(pause) {
        if (path_.empty()) {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                throw std::runtime_error("bind");
            }
            // The bind left the port at 0, so the kernel chose one; it has to be read back before
            // port() can report it.
            socklen_t len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        } else {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
            ::unlink(path_.c_str());
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                throw std::runtime_error("bind " + path_);
            }
            ::chmod(path_.c_str(), 0666);
        }
        ::listen(fd_, 64);
        // Started last, when the socket already listens: a client may connect as soon as the
        // constructor returns.
        thread_ = std::thread([this] { run(); });
    }
    ~DigestServer() {
        // Set before the shutdown, so that the loop it wakes sees the flag and ends.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        // Joined before the descriptor is closed, since run() still polls it. This also waits for
        // connections being served.
        thread_.join();
        ::close(fd_);
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }

  private:
    void run() {
        std::vector<std::thread> workers;
        while (!stop_) {
            // The short wait bounds how long a change of stop_ can go unnoticed.
            if (!waitFd(fd_, POLLIN, 100)) {
                continue;
            }
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                continue;
            }
            ++accepted_;
            workers.emplace_back([this, c] { serve(c); });
        }
        // The workers use this object, and destroying a joinable std::thread would terminate the
        // process.
        for (auto& w : workers) {
            w.join();
        }
    }
    void serve(int c) {
        // Until the pause ends nothing is read, so the buffers on the way fill and hold the sender
        // back.
        if (pause_.count() > 0) {
            std::this_thread::sleep_for(pause_);
        }
        std::vector<std::uint8_t> got;
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            // After 20 s of silence the digest of what did arrive is sent, so a stalled stream
            // shows up as a mismatch.
            if (!waitFd(c, POLLIN, 20000)) {
                break;
            }
            ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
        const std::string reply = digestOf(got);
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
    }

    std::string path_;
    std::chrono::milliseconds pause_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

inline int connectTcp(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int connectUnix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // close() may change errno, and a caller checks it for EACCES to tell a refusal by
        // permissions from other failures.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Sends everything in odd-sized pieces, ends the write side, and returns what came back until
// the peer closed (at most `limitMs` in all).
inline std::string sendHalfCloseAndRead(int fd, const std::vector<std::uint8_t>& data,
                                        int limitMs = 30000) {
    // One deadline covers sending and reading together, so each wait gets only what remains.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    auto left = [&] {
        // Clamped at 0 because poll takes a negative time-out as waiting without end.
        return static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now())
                   .count()));
    };
    std::size_t sent = 0;
    while (sent < data.size()) {
        if (!waitFd(fd, POLLOUT, left())) {
            return "<send timed out>";
        }
        // Pieces are at most 12961 bytes: 100 bytes go in one, 30000 as 12961, 12961 and 4078 if
        // each send takes its whole piece.
        const std::size_t piece = std::min<std::size_t>(997 * 13, data.size() - sent);
        ssize_t n = ::send(fd, data.data() + sent, piece, MSG_NOSIGNAL);
        if (n <= 0) {
            return "<send failed>";
        }
        // send may take less than the piece; the next one starts where it stopped.
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[4096];
    for (;;) {
        if (!waitFd(fd, POLLIN, left())) {
            // The partial reply stays in the text, so a failed comparison shows how far it got.
            return reply + "<read timed out>";
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        reply.append(buf, static_cast<std::size_t>(n));
    }
    return reply;
}

}  // namespace tarnwell::ssh::test
