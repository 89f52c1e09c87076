// Loopback traffic through the engine's selector threads, executor and ordered queues.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <map>
#include <numeric>

#include "ssh/common/Event.h"
#include "ssh/common/EventCodes.h"
#include "ssh/transport/ConnectionManager.h"
#include "ssh/transport/EngineTestSupport.h"

namespace tarnwell::ssh::test {
namespace {

using Mode = PlainProtocol::Mode;

// Adds up the load over the threads the pool lists at this moment, so the result does not depend
// on how connections are spread. Tests compare it with the number of open connections, and wait
// for 0 to see that each registration was released.
int transferLoad(SshEngine& engine) {
    int load = 0;
    for (const auto& thread : engine.getTransferPool()->threads()) {
        load += thread->getThreadLoad();
    }
    return load;
}

// Drives many peer sockets at once: each sends its stream in 997-byte blocks and reads the echo
// back, checking every byte.
struct EchoPeers {
    // Both counters double as stream offsets: the next byte to send is patternByte(sent), the next
    // one expected back is patternByte(received).
    struct Peer {
        int fd;
        std::uint64_t sent = 0;
        std::uint64_t received = 0;
        bool corrupt = false;
    };

    // The sockets become non-blocking because run() serves all of them from one thread, where one
    // blocking call would hold up the rest. Other descriptor flags are kept. The descriptors stay
    // the caller's to close.
    explicit EchoPeers(std::vector<int> fds, std::uint64_t bytesEach) : total(bytesEach) {
        for (int fd : fds) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            peers.push_back(Peer{fd});
        }
    }

    // True when every peer got its whole stream back within the time.
    bool run(std::chrono::seconds limit) {
        // The deadline is tested once per round, after the completion check, so peers that finish
        // in the last round still count. The 100 ms poll limit keeps a silent round from missing
        // it for long.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<std::uint8_t> block(997);
        std::vector<std::uint8_t> in(65536);
        for (;;) {
            std::vector<pollfd> pfds;
            for (auto& p : peers) {
                short events = 0;
                if (p.received < total) {
                    events |= POLLIN;
                }
                // Write readiness is asked for only while something is left to send. An idle
                // socket is nearly always writable, so asking for longer would make poll return at
                // once and the loop spin.
                if (p.sent < total) {
                    events |= POLLOUT;
                }
                pfds.push_back(pollfd{p.fd, events, 0});
            }
            // Corruption does not end the run early: a corrupt peer still reads up to its total,
            // and only then does the result turn false.
            if (std::all_of(peers.begin(), peers.end(),
                            [&](const Peer& p) { return p.received >= total; })) {
                return std::none_of(peers.begin(), peers.end(),
                                    [](const Peer& p) { return p.corrupt; });
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            ::poll(pfds.data(), pfds.size(), 100);
            for (std::size_t i = 0; i < peers.size(); ++i) {
                Peer& p = peers[i];
                if ((pfds[i].revents & POLLOUT) != 0 && p.sent < total) {
                    // The last block is cut to what remains. With a total of 49863 and 49850 bytes
                    // sent, n is 13.
                    const std::size_t n =
                        static_cast<std::size_t>(std::min<std::uint64_t>(997, total - p.sent));
                    for (std::size_t k = 0; k < n; ++k) {
                        block[k] = patternByte(p.sent + k);
                    }
                    // The socket may take only part of the block. The offset moves by what was
                    // taken, and the next round rebuilds the block from there; a failed send
                    // leaves it unchanged and is tried again. MSG_NOSIGNAL keeps a closed
                    // connection from killing the test process with SIGPIPE.
                    const ssize_t w = ::send(p.fd, block.data(), n, MSG_NOSIGNAL);
                    if (w > 0) {
                        p.sent += static_cast<std::uint64_t>(w);
                    }
                }
                // poll reports POLLHUP and POLLERR even when not requested. End of stream or an
                // error adds nothing to received, so a connection that closes too early shows up
                // as a missed deadline.
                if ((pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    const ssize_t r = ::recv(p.fd, in.data(), in.size(), 0);
                    for (ssize_t k = 0; k < r; ++k) {
                        // The offset moves only after the whole chunk is checked, so received + k
                        // is the stream position of in[k].
                        if (in[static_cast<std::size_t>(k)] != patternByte(p.received + k)) {
                            p.corrupt = true;
                        }
                    }
                    if (r > 0) {
                        p.received += static_cast<std::uint64_t>(r);
                    }
                }
            }
        }
    }

    std::uint64_t total;
    std::vector<Peer> peers;
};

TEST(EngineLoopback, EchoesManyConnectionsAtOnce) {
    constexpr int kConnections = 300;
    EngineFixture fx;
    ASSERT_TRUE(fx.started);
    Listener listener;
    std::vector<std::shared_ptr<PlainProtocol>> protocols;
    std::vector<int> peerFds;
    for (int i = 0; i < kConnections; ++i) {
        protocols.push_back(fx.connect(listener, Mode::Echo));
        const int fd = listener.accept();
        ASSERT_GE(fd, 0);
        peerFds.push_back(fd);
    }
    // Checked without waiting: each registration is expected to count by the time its connection
    // has been set up.
    EXPECT_EQ(transferLoad(*fx.engine), kConnections);

    // 50 * 997 + 13 is 49863 bytes per peer, so the stream does not end on a block boundary.
    EchoPeers peers(peerFds, 50 * 997 + 13);
    EXPECT_TRUE(peers.run(std::chrono::seconds(60)));
    for (const auto& protocol : protocols) {
        EXPECT_FALSE(protocol->corrupt());
        EXPECT_FALSE(protocol->callbacksOutOfOrder());
    }

    for (int fd : peerFds) {
        ::close(fd);
    }
    EXPECT_TRUE(waitUntil([&] {
        return std::all_of(protocols.begin(), protocols.end(),
                           [](const auto& p) { return p->closes() == 1; });
    }));
    // Waited for separately, since a counted close does not yet show that the thread has given up
    // the registration.
    EXPECT_TRUE(waitUntil([&] { return transferLoad(*fx.engine) == 0; }));
}

// Writes larger than the pool's buffers, in sizes that cross every boundary, reach the peer
// whole and in order, and each fill's callback fires once, in order.
TEST(EngineLoopback, LargeAndOddSizedWritesArriveWhole) {
    // The sizes sit on, just past and just short of multiples of 69632; 3 * 69632 - 1, for
    // instance, is 208895.
    const std::uint64_t sizes[] = {1, 997, 69632, 69633, 3 * 69632 - 1, 8 * 1024 * 1024 + 13};
    EngineFixture fx;
    ASSERT_TRUE(fx.started);
    Listener listener;
    for (const std::uint64_t size : sizes) {
        SCOPED_TRACE(size);
        auto protocol = fx.connect(listener, Mode::Source, size);
        const int fd = listener.accept();
        ASSERT_GE(fd, 0);
        std::vector<std::uint8_t> got(size);
        // A short read must stop the test here, or the loop below would compare bytes that never
        // arrived.
        ASSERT_EQ(readFully(fd, got.data(), size), size);
        for (std::uint64_t i = 0; i < size; ++i) {
            ASSERT_EQ(got[i], patternByte(i)) << "at " << i;
        }
        EXPECT_TRUE(waitUntil([&] { return protocol->written() == size; }));
        EXPECT_FALSE(protocol->callbacksOutOfOrder());
        ::close(fd);
        EXPECT_TRUE(waitUntil([&] { return protocol->closes() == 1; }));
    }
}

// A peer that stops reading fills the socket; the engine then waits for write readiness
// without spinning, and carries on when the peer reads again.
TEST(EngineLoopback, BackPressureWaitsWithoutSpinning) {
    EngineFixture fx;
    ASSERT_TRUE(fx.started);
    Listener listener;
    // 2^34 bytes is 16 GiB, far more than socket buffers hold, so the source cannot run out during
    // the test and a pause in writing means the peer is not reading.
    auto protocol = fx.connect(listener, Mode::Source, std::uint64_t{1} << 34);
    const int fd = listener.accept();
    ASSERT_GE(fd, 0);

    // Stalled once nothing more is written for a while.
    std::uint64_t last = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::uint64_t now = protocol->written();
            // Stalled means two equal samples at least 100 ms apart. The test for 0 keeps the
            // starting value of last from matching before the first write. Samples of 0, 500, 900,
            // 900 succeed on the fourth call.
            if (now != 0 && now == last) {
                return true;
            }
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return false;
        },
        std::chrono::seconds(20)));

    // CPU time covers the whole process, so a spinning thread anywhere in the engine shows. Over
    // 0.5 s of wall time the limit is 0.1 s, while one spinning thread would use close to 0.5 s.
    // Wall time is measured because a sleep can overrun.
    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpu = processCpuSeconds() - cpuBefore;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    EXPECT_LT(cpu, 0.2 * wall) << "cpu " << cpu << "s over " << wall << "s while blocked";

    std::vector<std::uint8_t> sink(1 << 20);
    // Sampled before the first read, so any growth past it comes from the room that draining
    // makes.
    const std::uint64_t stalledAt = protocol->written();
    std::size_t drained = 0;
    // Reads at least 8 MiB in pieces of up to 1 MiB. A short piece is fine, but an empty one means
    // that the engine did not resume.
    while (drained < (8u << 20)) {
        const std::size_t n = readFully(fd, sink.data(), sink.size(), 5000);
        ASSERT_GT(n, 0u);
        drained += n;
    }
    EXPECT_TRUE(waitUntil([&] { return protocol->written() > stalledAt; }));
    ::close(fd);
    EXPECT_TRUE(waitUntil([&] { return protocol->closes() == 1; }));
}

// A peer that resets the connection, idle or while the engine writes to it, closes the
// transport exactly once.
TEST(EngineLoopback, PeerResetClosesOnce) {
    struct Case {
        const char* name;
        Mode mode;
        std::uint64_t bytes;
    };
    const Case cases[] = {{"idle", Mode::Echo, 0},
                          {"writing", Mode::Source, std::uint64_t{1} << 34}};
    EngineFixture fx;
    ASSERT_TRUE(fx.started);
    Listener listener;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto protocol = fx.connect(listener, c.mode, c.bytes);
        const int fd = listener.accept();
        ASSERT_GE(fd, 0);
        // Waiting for the first written bytes makes the reset land during the transfer. The echo
        // case has nothing to wait for, as its peer never sends.
        if (c.mode == Mode::Source) {
            ASSERT_TRUE(waitUntil([&] { return protocol->written() > 0; }));
        }
        auto manager = ConnectionManager::getInstance("client");
        ASSERT_TRUE(manager);
        // Fetched before the reset, because the registry lookup returns null afterwards while
        // isClosed() is still checked through this handle.
        auto connection = protocol->getConnectionEntry();
        ASSERT_EQ(manager->getConnection(protocol->getUUID()), connection);
        // Atomic because the listener may run on an engine thread while the test thread reads the
        // count.
        std::atomic<int> disconnectedEvents{0};
        connection->addEventListener(makeEventListener([&](const Event& event) {
            if (event.getId() == EventCodes::EVENT_DISCONNECTED) {
                ++disconnectedEvents;
            }
        }));
        resetAndClose(fd);
        // The count moves as the close begins; the state and the disconnect future follow.
        EXPECT_TRUE(waitUntil([&] { return protocol->closes() == 1; }));
        EXPECT_TRUE(waitUntil(
            [&] { return protocol->getState() == TransportProtocol::DISCONNECTED; }));
        EXPECT_TRUE(protocol->getDisconnectFuture()->waitFor(5000).isDone());
        // The close notifications: the disconnected event, then the registry lets it go.
        EXPECT_TRUE(
            waitUntil([&] { return manager->getConnection(protocol->getUUID()) == nullptr; }));
        // Read only after the registry has dropped the connection, which follows the event, so the
        // count is no longer about to change from 0 to 1.
        EXPECT_EQ(disconnectedEvents.load(), 1);
        EXPECT_TRUE(connection->isClosed());
        // A connection that dies before authentication must still complete this future, as a
        // failure, or whoever waits on it would hang.
        EXPECT_TRUE(protocol->getAuthenticatedFuture()->isDone());
        EXPECT_FALSE(protocol->getAuthenticatedFuture()->isSuccess());
    }
    EXPECT_TRUE(waitUntil([&] { return transferLoad(*fx.engine) == 0; }));
}

// Closing from a thread that is neither the selector thread nor the connection's task, while
// data flows both ways, ends the connection once and frees its registration.
TEST(EngineLoopback, CloseFromForeignThreadWhileDataFlows) {
    EngineFixture fx;
    ASSERT_TRUE(fx.started);
    Listener listener;
    auto protocol = fx.connect(listener, Mode::Echo);
    const int fd = listener.accept();
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        std::vector<std::uint8_t> block(997);
        std::vector<std::uint8_t> in(65536);
        std::uint64_t sent = 0;
        while (!stop.load()) {
            for (std::size_t k = 0; k < block.size(); ++k) {
                block[k] = patternByte(sent + k);
            }
            // The 50 ms limit lets the thread notice stop even when the socket is silent.
            pollfd pfd{fd, POLLIN | POLLOUT, 0};
            if (::poll(&pfd, 1, 50) <= 0) {
                continue;
            }
            if ((pfd.revents & POLLOUT) != 0) {
                const ssize_t w =
                    ::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                // EAGAIN only means the socket is full, so the loop goes on; any other error means
                // the connection is gone. The echoed bytes are discarded unchecked, as this thread
                // exists to keep traffic moving.
                if (w < 0 && errno != EAGAIN) {
                    break;
                }
                sent += w > 0 ? static_cast<std::uint64_t>(w) : 0;
            }
            if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                if (::recv(fd, in.data(), in.size(), MSG_DONTWAIT) == 0) {
                    break;
                }
            }
        }
    });
    // Ensures that the echo is well under way before the close, so the close really meets data in
    // flight.
    ASSERT_TRUE(waitUntil([&] { return protocol->received() > 100000; }));
    std::thread closer([&] { protocol->getSocketConnection()->closeConnection(true); });
    closer.join();
    EXPECT_TRUE(waitUntil([&] { return protocol->closes() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return transferLoad(*fx.engine) == 0; }));
    // The descriptor is closed only after the peer thread has been joined, so that thread cannot
    // use a number that is already closed or reused.
    stop.store(true);
    peer.join();
    ::close(fd);
    // Checked again after the peer has gone, to catch a second close arriving late.
    EXPECT_EQ(protocol->closes(), 1);
}

// When every permanent transfer thread is full, connections go to temporary threads, which end
// once their last connection has gone.
TEST(EngineLoopback, TemporaryThreadsTakeOverflowAndEnd) {
    // With one permanent thread and two channels per thread, five connections spread as 2, 2 and
    // 1, which gives the three threads expected below.
    EngineFixture fx(
        {{"tarnwell.config.transfer.threads", "1"}, {"tarnwell.config.channelsPerThread", "2"}});
    ASSERT_TRUE(fx.started);
    Listener listener;
    std::vector<std::shared_ptr<PlainProtocol>> protocols;
    std::vector<int> fds;
    for (int i = 0; i < 5; ++i) {
        protocols.push_back(fx.connect(listener, Mode::Echo));
        fds.push_back(listener.accept());
    }
    // This copy of the list keeps the temporary threads within reach for the hasEnded() checks,
    // after the pool's own list has shrunk to one.
    auto threads = fx.engine->getTransferPool()->threads();
    ASSERT_EQ(threads.size(), 3u);
    EXPECT_TRUE(threads[0]->isPermanent());
    EXPECT_FALSE(threads[1]->isPermanent());
    EXPECT_FALSE(threads[2]->isPermanent());
    EXPECT_EQ(threads[2]->getName(), "SSHD-TRANSFER-3");

    EchoPeers peers(fds, 4 * 997);
    EXPECT_TRUE(peers.run(std::chrono::seconds(20)));
    for (int fd : fds) {
        ::close(fd);
    }
    EXPECT_TRUE(waitUntil([&] { return fx.engine->getTransferPool()->threads().size() == 1; },
                          std::chrono::seconds(10)));
    EXPECT_TRUE(waitUntil([&] { return threads[1]->hasEnded() && threads[2]->hasEnded(); }));
    EXPECT_FALSE(threads[0]->hasEnded());
}

// A registration that races with a temporary thread's decision to end is never lost: every
// connection made while temporary threads come and go gets registered and served.
TEST(EngineLoopback, RegistrationRacingARetiringThreadIsNotLost) {
    // No permanent thread and one channel per thread: every connection depends on a temporary
    // thread, which loses its only connection when the round ends.
    EngineFixture fx(
        {{"tarnwell.config.transfer.threads", "0"}, {"tarnwell.config.channelsPerThread", "1"}});
    ASSERT_TRUE(fx.started);
    Listener listener;
    for (int round = 0; round < 20; ++round) {
        auto protocol = fx.connect(listener, Mode::Echo);
        const int fd = listener.accept();
        ASSERT_GE(fd, 0);
        const std::uint8_t byte = patternByte(0);
        // One echoed byte proves that the connection was registered and served; a lost
        // registration would leave the read below empty.
        ASSERT_EQ(::send(fd, &byte, 1, MSG_NOSIGNAL), 1);
        std::uint8_t back = 0;
        ASSERT_EQ(readFully(fd, &back, 1, 5000), 1u) << "round " << round;
        ::close(fd);
        // Waits for the close only, not for the thread to end, so the next round's connection can
        // arrive while that thread is retiring. Waiting longer here would remove the race under
        // test.
        ASSERT_TRUE(waitUntil([&] { return protocol->closes() == 1; }));
    }
}

}  // namespace
}  // namespace tarnwell::ssh::test
