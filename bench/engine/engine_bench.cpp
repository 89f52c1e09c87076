// Loopback throughput through the engine (selector threads, executor, ordered queues), next to
// plain blocking send/recv socket pairs, the limit of the machine's loopback.
//
// Each benchmark moves kChunk bytes per connection per iteration. Counters: bytes_per_second
// (wall), cpu_s_per_GiB (CPU of the whole process, all threads, per GiB moved).

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <atomic>
#include <thread>

#include "ssh/transport/EngineTestSupport.h"

namespace tarnwell::ssh::test {
namespace {

// Moves 32 MiB per connection and iteration over loopback TCP, with the engine on one end and
// blocking socket threads on the other, or with such threads on both ends. Setup connects the
// engine to a local listener and keeps the protocol objects beside the accepted descriptors. The
// benchmark thread grants an allowance to the sources or starts socket writers, then polls atomic
// byte counters until the expected total has arrived. Those counters grow over the whole run, so
// targets are cumulative too.
constexpr std::uint64_t kChunk = 32ull << 20;

// Sends as much as it is allowed; the bytes' content is left as the pool's buffer holds it.
class AllowanceSource : public TransportProtocol {
  public:
    using TransportProtocol::TransportProtocol;
    std::string getName() override { return "bench-source"; }
    bool onSocketRead(ByteBuffer& buffer) override {
        // Marks incoming bytes as consumed without looking at them.
        buffer.position(buffer.limit());
        return true;
    }
    std::shared_ptr<SocketWriteCallback> onSocketWrite(ByteBuffer& buffer) override {
        // Cannot wrap below zero: allowed just grows, and produced advances by no more than the
        // difference.
        const std::uint64_t left = allowed.load() - produced;
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.remaining()));
        buffer.advance(n);
        produced += n;
        // Publishes the plain counter for wantsToWrite, which may be asked from a different
        // thread.
        producedBytes.store(produced);
        return nullptr;
    }
    bool wantsToWrite() override { return producedBytes.load() < allowed.load(); }
    void allow(std::uint64_t more) {
        // The allowance must be raised before the engine is woken. In the reverse order it could
        // call wantsToWrite, see nothing to send and go idle with the new bytes still waiting.
        allowed.fetch_add(more);
        if (auto socket = getSocketConnection()) {
            socket->flagWrite();
        }
    }

    std::atomic<std::uint64_t> allowed{0};
    // Touched by onSocketWrite alone, hence not atomic; other methods read producedBytes.
    std::uint64_t produced = 0;
    std::atomic<std::uint64_t> producedBytes{0};

  protected:
    // There is no handshake, so the protocol counts as connected as soon as it starts.
    void startProtocol() override { setState(CONNECTED); }
};

class CountingSink : public TransportProtocol {
  public:
    using TransportProtocol::TransportProtocol;
    std::string getName() override { return "bench-sink"; }
    bool onSocketRead(ByteBuffer& buffer) override {
        // The count has to be taken before the position moves to the limit, after which remaining
        // is 0.
        received.fetch_add(buffer.remaining());
        buffer.position(buffer.limit());
        return true;
    }
    std::shared_ptr<SocketWriteCallback> onSocketWrite(ByteBuffer&) override { return nullptr; }
    bool wantsToWrite() override { return false; }
    std::atomic<std::uint64_t> received{0};

  protected:
    void startProtocol() override { setState(CONNECTED); }
};

// Owns the listener, the engine and the connections of one benchmark run. Connections are made one
// at a time, so peers[i] is the far end of protocols[i].
template <class P>
struct Setup {
    explicit Setup(int connections) {
        engine = SshEngine::create();
        engine->startup({});
        context = std::make_shared<TestContext>();
        for (int i = 0; i < connections; ++i) {
            std::shared_ptr<P> made;
            // The factory fills this iteration's made, so it is replaced before each connect. It
            // must have run by the time the wait below dereferences made.
            context->factory = [&](std::shared_ptr<ConnectRequestFuture> future) {
                made = std::make_shared<P>(context, std::move(future));
                return made;
            };
            engine->connect("127.0.0.1", listener.port(), context, 5000);
            peers.push_back(listener.accept());
            waitUntil([&] { return made->getConnection() != nullptr; });
            protocols.push_back(made);
        }
    }
    ~Setup() {
        for (int fd : peers) {
            ::close(fd);
        }
        engine->shutdownNow(false, 0);
    }
    Listener listener;
    std::shared_ptr<SshEngine> engine;
    std::shared_ptr<TestContext> context;
    std::vector<std::shared_ptr<P>> protocols;
    // Raw descriptors owned by this struct and closed in its destructor; threads using them have
    // to be joined before that.
    std::vector<int> peers;
};

void report(benchmark::State& state, std::uint64_t bytes, double cpu) {
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    // For example, 0.01 CPU seconds for 32 MiB, which is 0.03125 GiB, gives 0.32.
    state.counters["cpu_s_per_GiB"] = cpu / (static_cast<double>(bytes) / (1ull << 30));
}

// Peers read with blocking recv on one thread each.
void BM_EngineSend(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Setup<AllowanceSource> setup(n);
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int fd : setup.peers) {
        readers.emplace_back([fd, &received, &stop] {
            std::vector<char> sink(1 << 18);
            while (!stop.load()) {
                // Blocks while nothing arrives, so the stop flag alone cannot end the thread; the
                // shutdown after the timed loop makes this call return.
                const ssize_t r = ::recv(fd, sink.data(), sink.size(), 0);
                if (r <= 0) {
                    return;
                }
                received.fetch_add(static_cast<std::uint64_t>(r));
            }
        });
    }
    std::uint64_t target = 0;
    // Sampled after the connections are up, so their setup is left out. The reader threads belong
    // to this process, so their CPU time is included.
    const double cpu0 = processCpuSeconds();
    for (auto _ : state) {
        // A total over the connections, because the readers share one counter: with 64 connections
        // it rises by 2 GiB per iteration.
        target += kChunk * static_cast<std::uint64_t>(n);
        for (auto& p : setup.protocols) {
            p->allow(kChunk);
        }
        while (received.load() < target) {
            // Sleeping instead of spinning keeps the wait itself from inflating the CPU figure, at
            // the price of up to about 200 microseconds per iteration.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // Reported before the readers are stopped, so teardown does not count.
    report(state, target, processCpuSeconds() - cpu0);
    stop.store(true);
    for (int fd : setup.peers) {
        ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : readers) {
        t.join();
    }
}

// Peers write with blocking send on one thread each.
void BM_EngineReceive(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Setup<CountingSink> setup(n);
    std::uint64_t target = 0;
    const double cpu0 = processCpuSeconds();
    for (auto _ : state) {
        // Per connection, unlike in BM_EngineSend, since each sink has its own counter; the report
        // multiplies by n.
        target += kChunk;
        std::vector<std::thread> writers;
        for (int fd : setup.peers) {
            writers.emplace_back([fd] {
                std::vector<char> block(1 << 18);
                std::uint64_t sent = 0;
                while (sent < kChunk) {
                    // The minimum stops the writer at exactly kChunk even after partial sends; a
                    // byte too many would count towards the next iteration's target. MSG_NOSIGNAL
                    // turns a broken connection into an error return instead of a SIGPIPE that
                    // would end the process.
                    const ssize_t w =
                        ::send(fd, block.data(),
                               std::min<std::uint64_t>(block.size(), kChunk - sent), MSG_NOSIGNAL);
                    if (w <= 0) {
                        return;
                    }
                    sent += static_cast<std::uint64_t>(w);
                }
            });
        }
        for (auto& t : writers) {
            t.join();
        }
        // Joined writers have merely handed their bytes to the kernel, so the iteration ends once
        // each sink has counted its share.
        for (auto& p : setup.protocols) {
            while (p->received.load() < target) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }
    report(state, target * static_cast<std::uint64_t>(n), processCpuSeconds() - cpu0);
}

// The limit: n loopback TCP pairs, a blocking sender thread and a blocking receiver thread each.
void BM_PlainSocketPairs(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Listener listener;
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < n; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(listener.port()));
        ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Connecting and accepting on one thread works because the kernel completes the handshake
        // through the listen backlog.
        pairs.emplace_back(client, listener.accept());
    }
    std::uint64_t total = 0;
    const double cpu0 = processCpuSeconds();
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (auto [client, server] : pairs) {
            // The descriptor is copied into the lambda, as the loop variables are gone before the
            // thread finishes.
            threads.emplace_back([client = client] {
                std::vector<char> block(1 << 18);
                std::uint64_t sent = 0;
                while (sent < kChunk) {
                    const ssize_t w =
                        ::send(client, block.data(),
                               std::min<std::uint64_t>(block.size(), kChunk - sent), MSG_NOSIGNAL);
                    if (w <= 0) {
                        return;
                    }
                    sent += static_cast<std::uint64_t>(w);
                }
            });
            threads.emplace_back([server = server] {
                std::vector<char> sink(1 << 18);
                std::uint64_t got = 0;
                // Reading exactly kChunk leaves the connection empty for the next iteration, which
                // uses the same sockets.
                while (got < kChunk) {
                    const ssize_t r = ::recv(server, sink.data(), sink.size(), 0);
                    if (r <= 0) {
                        return;
                    }
                    got += static_cast<std::uint64_t>(r);
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        total += kChunk * static_cast<std::uint64_t>(n);
    }
    report(state, total, processCpuSeconds() - cpu0);
    for (auto [client, server] : pairs) {
        ::close(client);
        ::close(server);
    }
}

// Wall time is the measure because the transfer happens on other threads; the benchmark thread's
// own CPU time would mostly show it sleeping.
BENCHMARK(BM_EngineSend)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineReceive)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSocketPairs)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell::ssh::test

BENCHMARK_MAIN();
