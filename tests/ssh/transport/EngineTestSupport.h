#pragma once

// Shared by the engine's test binaries: a context without algorithm lists, a plain protocol on
// the transport base (echo, source or sink of bytes), loopback peers and waiting helpers.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ssh/common/ByteBuffer.h"
#include "ssh/transport/SocketConnection.h"
#include "ssh/transport/SshContext.h"
#include "ssh/transport/SshEngine.h"
#include "ssh/transport/TransportProtocol.h"

namespace tarnwell::ssh::test {

// Waits for the condition, checking every few milliseconds, at most `limit`.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The message of what the action throws, or "" when it returns.
inline std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The byte at offset i of every test stream: a period of 251 crosses every buffer boundary.
inline std::uint8_t patternByte(std::uint64_t i) {
    return static_cast<std::uint8_t>(i % 251);
}

// CPU seconds (user + system) the whole process has used.
inline double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class PlainProtocol;

// A context with no algorithm lists whose transports are PlainProtocols.
class TestContext : public SshContext {
  public:
    using Factory =
        std::function<std::shared_ptr<ProtocolEngine>(std::shared_ptr<ConnectRequestFuture>)>;

    TestContext() : SshContext(nullptr, SecurityLevel::WEAK) { initialise(); }
    void configureKeyExchanges() override {}
    std::string getSupportedPublicKeys() override { return ""; }
    std::shared_ptr<ProtocolEngine> createEngine(
        std::shared_ptr<ConnectRequestFuture> future) override {
        return factory(std::move(future));
    }

    Factory factory;
};

// A protocol that is connected from the start and either echoes what it reads, sends a fixed
// number of pattern bytes, or only counts what it reads. Its write callbacks check that they
// fire in the order of the fills.
class PlainProtocol : public TransportProtocol {
  public:
    enum class Mode { Echo, Source, Sink };

    PlainProtocol(std::shared_ptr<SshContext> context, std::shared_ptr<ConnectRequestFuture> future,
                  Mode mode, std::uint64_t sourceBytes = 0)
        : TransportProtocol(std::move(context), std::move(future)),
          mode_(mode),
          sourceBytes_(sourceBytes) {}

    std::string getName() override { return "plain"; }

    bool onSocketRead(ByteBuffer& buffer) override {
        auto bytes = buffer.readable();
        if (mode_ == Mode::Echo) {
            std::lock_guard lock(mutex_);
            pending_.insert(pending_.end(), bytes.begin(), bytes.end());
            pendingBytes_.store(pending_.size());
        }
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] != patternByte(received_ + i)) {
                corrupt_.store(true);
            }
        }
        received_ += bytes.size();
        receivedBytes_.store(received_);
        buffer.advance(bytes.size());
        if (mode_ == Mode::Echo) {
            if (auto socket = getSocketConnection()) {
                socket->flagWrite();
            }
        }
        return true;
    }

    std::shared_ptr<SocketWriteCallback> onSocketWrite(ByteBuffer& buffer) override {
        std::size_t n = 0;
        if (mode_ == Mode::Echo) {
            std::lock_guard lock(mutex_);
            n = std::min(pending_.size(), buffer.remaining());
            buffer.put(std::span<const std::uint8_t>(pending_.data(), n));
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
            pendingBytes_.store(pending_.size());
        } else if (mode_ == Mode::Source) {
            const std::uint64_t left = sourceBytes_ - produced_;
            n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.remaining()));
            auto room = buffer.writable();
            for (std::size_t i = 0; i < n; ++i) {
                room[i] = patternByte(produced_ + i);
            }
            buffer.advance(n);
            produced_ += n;
        }
        if (n == 0) {
            return nullptr;
        }
        return std::make_shared<Callback>(*this, ++fills_, n);
    }

    bool wantsToWrite() override {
        if (mode_ == Mode::Echo) {
            return pendingBytes_.load() != 0;
        }
        return mode_ == Mode::Source && written_.load() + inFlight() < sourceBytes_;
    }

    std::uint64_t received() const { return receivedBytes_.load(); }
    std::uint64_t written() const { return written_.load(); }
    int closes() const { return closes_.load(); }
    bool corrupt() const { return corrupt_.load(); }
    bool callbacksOutOfOrder() const { return outOfOrder_.load(); }

    void onSocketClose() override {
        if (!closed_.exchange(true)) {
            closes_.fetch_add(1);
        }
        TransportProtocol::onSocketClose();
    }

  protected:
    void startProtocol() override { setState(CONNECTED); }

  private:
    struct Callback : SocketWriteCallback {
        Callback(PlainProtocol& p, std::uint64_t seq, std::size_t n) : owner(p), seq(seq), n(n) {}
        void completedWrite() override {
            if (seq != owner.completed_ + 1) {
                owner.outOfOrder_.store(true);
            }
            owner.completed_ = seq;
            owner.written_.fetch_add(n);
        }
        PlainProtocol& owner;
        std::uint64_t seq;
        std::size_t n;
    };

    std::uint64_t inFlight() const { return 0; }

    const Mode mode_;
    const std::uint64_t sourceBytes_;
    std::mutex mutex_;
    std::vector<std::uint8_t> pending_;
    std::atomic<std::size_t> pendingBytes_{0};
    std::uint64_t received_ = 0;
    std::atomic<std::uint64_t> receivedBytes_{0};
    std::uint64_t produced_ = 0;
    std::uint64_t fills_ = 0;
    std::uint64_t completed_ = 0;
    std::atomic<std::uint64_t> written_{0};
    std::atomic<bool> corrupt_{false};
    std::atomic<bool> outOfOrder_{false};
    std::atomic<bool> closed_{false};
    std::atomic<int> closes_{0};
};

// A loopback listener for peers of the engine.
class Listener {
  public:
    explicit Listener(int backlog = 512) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, backlog);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    int fd() const { return fd_; }
    // A blocking accept with a time-out; -1 when nothing came.
    int accept(int timeoutMs = 5000) {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, timeoutMs) != 1) {
            return -1;
        }
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Reads exactly n bytes (or until the peer closes or the time passes); the count read.
inline std::size_t readFully(int fd, std::uint8_t* into, std::size_t n, int timeoutMs = 10000) {
    std::size_t got = 0;
    while (got < n) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, timeoutMs) != 1) {
            break;
        }
        const ssize_t r = ::recv(fd, into + got, n - got, 0);
        if (r <= 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// Resets the connection (an RST instead of a FIN) and closes the descriptor.
inline void resetAndClose(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// An engine of its own with small thread counts, stopped at the end.
struct EngineFixture {
    explicit EngineFixture(const SshEngine::Properties& properties = {}) {
        engine = SshEngine::create();
        started = engine->startup(properties);
        context = std::make_shared<TestContext>();
    }
    ~EngineFixture() { engine->shutdownNow(false, 0); }

    // Connects one plain protocol to the listener and returns it once registered.
    std::shared_ptr<PlainProtocol> connect(Listener& listener, PlainProtocol::Mode mode,
                                           std::uint64_t sourceBytes = 0) {
        std::shared_ptr<PlainProtocol> made;
        context->factory = [&](std::shared_ptr<ConnectRequestFuture> future) {
            made = std::make_shared<PlainProtocol>(context, std::move(future), mode, sourceBytes);
            return made;
        };
        engine->connect("127.0.0.1", listener.port(), context, 5000);
        waitUntil([&] { return made->getConnection() != nullptr; });
        return made;
    }

    std::shared_ptr<SshEngine> engine;
    bool started = false;
    std::shared_ptr<TestContext> context;
};

}  // namespace tarnwell::ssh::test
