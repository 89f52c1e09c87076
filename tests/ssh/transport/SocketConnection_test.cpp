#include "ssh/transport/SocketConnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ssh/common/Event.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/SshConnection.h"
#include "ssh/common/WakeSignal.h"
#include "ssh/transport/Selector.h"

namespace tarnwell::ssh {
namespace {

// A protocol engine whose behaviour each test scripts; the events are driven directly, without
// a selector thread.
struct ScriptedEngine : ProtocolEngine {
    std::function<void(ByteBuffer&)> read = [](ByteBuffer& b) { b.position(b.limit()); };
    std::function<std::shared_ptr<SocketWriteCallback>(ByteBuffer&)> write = [](ByteBuffer&) {
        return nullptr;
    };
    bool connected = true;
    std::atomic<bool> wants{false};
    int reads = 0;
    std::atomic<int> writes{0};
    int closes = 0;

    void onSocketConnect(const std::shared_ptr<SocketConnection>&) override {}
    bool onSocketRead(ByteBuffer& buffer) override {
        ++reads;
        read(buffer);
        return true;
    }
    std::shared_ptr<SocketWriteCallback> onSocketWrite(ByteBuffer& buffer) override {
        ++writes;
        return write(buffer);
    }
    void onSocketClose() override { ++closes; }
    bool wantsToWrite() override { return wants; }
    std::shared_ptr<SshConnection> getConnection() override { return connection; }
    std::string getName() override { return "scripted"; }
    bool isConnected() override { return connected; }
    void addSocketTask(std::shared_ptr<Runnable>) override {}
    // When set, a socket task offered by a caller runs at once, as with an idle queue.
    bool idleQueue = false;
    std::shared_ptr<SshConnection> connection;
    bool runSocketTaskIfIdle(const std::shared_ptr<Runnable>& task) override {
        if (!idleQueue) {
            return false;
        }
        task->run();
        return true;
    }
};

struct NamedConnection : SshConnection {
    void fireEvent(const Event&) override {}
    std::string getUUID() const override { return "scripted"; }
};

struct Recorder : SocketWriteCallback {
    Recorder(std::vector<int>& log, int id) : log(log), id(id) {}
    void completedWrite() override { log.push_back(id); }
    std::vector<int>& log;
    int id;
};

// Fills the buffer with n pattern bytes and returns a callback recording `id`.
auto filler(std::vector<int>& log, std::size_t n, int id) {
    return [&log, n, id](ByteBuffer& buffer) -> std::shared_ptr<SocketWriteCallback> {
        std::vector<std::uint8_t> bytes(n, static_cast<std::uint8_t>(id));
        buffer.put(bytes);
        return std::make_shared<Recorder>(log, id);
    };
}

class SocketConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        peer = fds[1];
        channel = SocketChannel::adopt(fds[0]);
        engine = std::make_shared<ScriptedEngine>();
        pool = std::make_shared<ByteBufferPool>(4096);
        connection = std::make_shared<SocketConnection>();
        connection->initialize(engine, pool, channel);
    }
    void TearDown() override {
        if (peer >= 0) {
            ::close(peer);
        }
    }
    void peerSends(std::size_t n, std::uint8_t value = 7) {
        std::vector<std::uint8_t> bytes(n, value);
        ASSERT_EQ(::send(peer, bytes.data(), n, 0), static_cast<ssize_t>(n));
    }
    std::size_t peerDrains() {
        std::vector<std::uint8_t> sink(1 << 16);
        std::size_t total = 0;
        for (;;) {
            const ssize_t r = ::recv(peer, sink.data(), sink.size(), MSG_DONTWAIT);
            if (r <= 0) {
                return total;
            }
            total += static_cast<std::size_t>(r);
        }
    }

    int peer = -1;
    std::shared_ptr<SocketChannel> channel;
    std::shared_ptr<ScriptedEngine> engine;
    std::shared_ptr<ByteBufferPool> pool;
    std::shared_ptr<SocketConnection> connection;
};

TEST_F(SocketConnectionTest, ReadOfNothingCallsNothingAndReturnsTheBuffer) {
    EXPECT_FALSE(connection->processReadEvent());
    EXPECT_EQ(engine->reads, 0);
    EXPECT_EQ(pool->getFreeBuffers(), 1u);
}

TEST_F(SocketConnectionTest, EndOfStreamClosesAndTellsTheEngineOnce) {
    ::close(peer);
    peer = -1;
    EXPECT_TRUE(connection->processReadEvent());
    EXPECT_EQ(engine->closes, 1);
    EXPECT_FALSE(channel->isOpen());
    connection->closeConnection(true);
    EXPECT_EQ(engine->closes, 1);
    // Unusable now: the next event does not touch the socket.
    EXPECT_TRUE(connection->processReadEvent());
    EXPECT_TRUE(connection->processWriteEvent());
}

// A unit split across two reads stays in the buffer until it is complete.
TEST_F(SocketConnectionTest, PartialUnitIsKeptUntilComplete) {
    std::vector<std::size_t> seen;
    engine->read = [&](ByteBuffer& b) {
        seen.push_back(b.remaining());
        if (b.remaining() >= 10) {
            b.advance(10);
        }
    };
    peerSends(6);
    EXPECT_FALSE(connection->processReadEvent());
    EXPECT_EQ(pool->getFreeBuffers(), 0u) << "kept for the rest of the unit";
    peerSends(4);
    EXPECT_FALSE(connection->processReadEvent());
    EXPECT_EQ((std::vector<std::size_t>{6, 10}), seen);
    EXPECT_EQ(pool->getFreeBuffers(), 1u);
}

// A read event that reads buffer after buffer writes what the first one produced (a window
// adjustment, say) before it reads on, so the peer is not kept waiting for it while the rest of
// what it sent is handled.
TEST_F(SocketConnectionTest, OutputOfOneReadGoesOutBeforeTheNextRead) {
    std::vector<std::string> order;
    std::vector<int> completed;
    engine->read = [&](ByteBuffer& b) {
        order.push_back("read");
        b.position(b.limit());
        if (order.size() == 1) {
            engine->wants = true;
        }
    };
    engine->write = [&](ByteBuffer& b) -> std::shared_ptr<SocketWriteCallback> {
        order.push_back("write");
        engine->wants = false;
        return filler(completed, 36, 1)(b);
    };
    peerSends(3 * 4096);
    EXPECT_FALSE(connection->processReadEvent());
    EXPECT_EQ((std::vector<std::string>{"read", "write", "read", "read"}), order);
    EXPECT_EQ((std::vector<int>{1}), completed);
    EXPECT_EQ(peerDrains(), 36u);
}

TEST_F(SocketConnectionTest, ReadFailureInTheEngineClosesTheConnection) {
    engine->read = [](ByteBuffer&) { throw IOException(std::string("bad packet")); };
    peerSends(3);
    EXPECT_TRUE(connection->processReadEvent());
    EXPECT_EQ(engine->closes, 1);
    EXPECT_FALSE(channel->isOpen());
}

// While the socket takes everything, one write event writes fill after fill, asking for the
// next only once the previous one is out and its callback has fired.
TEST_F(SocketConnectionTest, WriteEventWritesFillsInOrderWhileTheSocketTakesThem) {
    std::vector<int> completed;
    int next = 0;
    engine->wants = true;
    engine->write = [&](ByteBuffer& b) -> std::shared_ptr<SocketWriteCallback> {
        EXPECT_EQ(b.position(), 0u);
        EXPECT_EQ(completed.size(), static_cast<std::size_t>(next));
        if (next == 3) {
            engine->wants = false;
            return nullptr;
        }
        return filler(completed, 100, ++next)(b);
    };
    EXPECT_FALSE(connection->processWriteEvent());
    EXPECT_EQ((std::vector<int>{1, 2, 3}), completed);
    EXPECT_EQ(peerDrains(), 300u);
    EXPECT_FALSE(connection->wantsWrite());
}

// What the socket does not take is kept with its callback; the engine is not asked for more
// until it has been written, and wantsWrite holds meanwhile.
TEST_F(SocketConnectionTest, PartialWriteKeepsTheRestAndItsCallback) {
    constexpr std::size_t kFill = 1 << 20;  // far more than a socket pair buffers
    pool = std::make_shared<ByteBufferPool>(kFill);
    connection = std::make_shared<SocketConnection>();
    connection->initialize(engine, pool, channel);
    std::vector<int> completed;
    engine->write = filler(completed, kFill, 1);
    EXPECT_FALSE(connection->processWriteEvent());
    ASSERT_TRUE(completed.empty());
    EXPECT_TRUE(connection->wantsWrite());
    EXPECT_EQ(pool->getFreeBuffers(), 0u);
    std::size_t drained = 0;
    for (int round = 0; completed.empty() && round < 1000; ++round) {
        drained += peerDrains();
        EXPECT_FALSE(connection->processWriteEvent());
        ASSERT_EQ(engine->writes, 1) << "asked for more while output was held";
    }
    EXPECT_EQ((std::vector<int>{1}), completed);
    drained += peerDrains();
    EXPECT_EQ(drained, kFill);
    EXPECT_FALSE(connection->wantsWrite());
}

TEST_F(SocketConnectionTest, EngineIsNotAskedForOutputWhileNotConnected) {
    engine->connected = false;
    EXPECT_TRUE(connection->processWriteEvent());
    EXPECT_EQ(engine->writes, 0);
}

TEST_F(SocketConnectionTest, WriteFailureClosesTheConnection) {
    std::vector<int> completed;
    engine->write = filler(completed, 100, 1);
    ::close(peer);
    peer = -1;
    EXPECT_TRUE(connection->processWriteEvent());
    EXPECT_EQ(engine->closes, 1);
}

TEST_F(SocketConnectionTest, InputLeftOverIsOfferedAgainOnWriteEvents) {
    int offered = 0;
    engine->read = [&](ByteBuffer&) { ++offered; };
    peerSends(5);
    connection->processReadEvent();
    EXPECT_EQ(offered, 1);
    connection->processWriteEvent();
    EXPECT_EQ(offered, 2);
}

// A sender's own write (writeFromCaller) beside the selector's write events: it writes what the
// socket takes, leaves the rest to the selector by flagging the key, never waits for a write
// event that is running, and a write event that finds it running leaves the work to it.
class CallerWriteTest : public SocketConnectionTest {
  protected:
    void SetUp() override {
        SocketConnectionTest::SetUp();
        selector = Selector::open();
        key = selector->registerChannel(channel, OP_READ, nullptr);
        connection->setSelectionKey(key);
    }
    // Replaces the connection by one whose buffers hold `size` bytes.
    void useBuffers(std::size_t size) {
        pool = std::make_shared<ByteBufferPool>(size);
        connection = std::make_shared<SocketConnection>();
        connection->initialize(engine, pool, channel);
        connection->setSelectionKey(key);
    }
    bool writeFlagged() const { return (key->interestOps() & OP_WRITE) != 0; }

    std::shared_ptr<Selector> selector;
    std::shared_ptr<SelectionKey> key;
};

TEST_F(CallerWriteTest, WhatTheSocketTakesIsWrittenInOrderAndNothingIsLeftToTheSelector) {
    std::vector<int> completed;
    int next = 0;
    engine->wants = true;
    engine->write = [&](ByteBuffer& b) -> std::shared_ptr<SocketWriteCallback> {
        if (next == 3) {
            engine->wants = false;
            return nullptr;
        }
        return filler(completed, 100, ++next)(b);
    };
    connection->writeFromCaller();
    EXPECT_EQ((std::vector<int>{1, 2, 3}), completed);
    EXPECT_EQ(peerDrains(), 300u);
    EXPECT_FALSE(connection->wantsWrite());
    EXPECT_FALSE(writeFlagged());
}

TEST_F(CallerWriteTest, WhatTheSocketDoesNotTakeIsKeptAndFlaggedForTheSelector) {
    constexpr std::size_t kFill = 1 << 20;  // far more than a socket pair buffers
    useBuffers(kFill);
    std::vector<int> completed;
    engine->write = filler(completed, kFill, 1);
    connection->writeFromCaller();
    EXPECT_TRUE(completed.empty());
    EXPECT_TRUE(connection->wantsWrite());
    EXPECT_TRUE(writeFlagged());
    // The selector's write events finish it, without asking the engine for more meanwhile.
    std::size_t drained = 0;
    for (int round = 0; completed.empty() && round < 1000; ++round) {
        drained += peerDrains();
        EXPECT_FALSE(connection->processWriteEvent());
        ASSERT_EQ(engine->writes, 1);
    }
    EXPECT_EQ((std::vector<int>{1}), completed);
    EXPECT_EQ(drained + peerDrains(), kFill);
}

// While a caller writes, what arrives wakes no selector (read interest is off); afterwards it is
// on again however the write ended.
TEST_F(CallerWriteTest, ReadInterestIsOffOnlyWhileTheCallerWrites) {
    struct Case {
        const char* name;
        std::size_t fill;  // what the engine encodes; 0: it fails instead
    };
    for (const Case c :
         {Case{"the socket takes everything", 100},
          Case{"the socket takes part of it", std::size_t{1} << 20}, Case{"the engine fails", 0}}) {
        SCOPED_TRACE(c.name);
        engine = std::make_shared<ScriptedEngine>();
        useBuffers(c.fill == 0 ? 4096 : c.fill);
        key->interestOps(OP_READ);
        std::vector<int> completed;
        int interestInside = -1;
        engine->write = [&](ByteBuffer& b) -> std::shared_ptr<SocketWriteCallback> {
            interestInside = key->interestOps();
            if (c.fill == 0) {
                throw IOException(std::string("broken"));
            }
            return filler(completed, c.fill, 1)(b);
        };
        connection->writeFromCaller();
        EXPECT_EQ(interestInside & OP_READ, 0);
        EXPECT_NE(key->interestOps() & OP_READ, 0);
        peerDrains();
    }
}

// What arrived while the caller wrote is read on the caller's thread, in the socket queue's turn
// (here: a queue found idle), and only what is read there is handled there.
TEST_F(CallerWriteTest, WhatArrivedWhileTheCallerWroteIsReadOnItsThread) {
    engine->idleQueue = true;
    engine->connection = std::make_shared<NamedConnection>();
    std::vector<int> completed;
    std::thread::id readOn;
    engine->read = [&](ByteBuffer& b) {
        readOn = std::this_thread::get_id();
        b.position(b.limit());
    };
    engine->write = [&](ByteBuffer& b) -> std::shared_ptr<SocketWriteCallback> {
        peerSends(5);
        return filler(completed, 100, 1)(b);
    };
    connection->writeFromCaller();
    EXPECT_EQ((std::vector<int>{1}), completed);
    EXPECT_EQ(engine->reads, 1);
    EXPECT_EQ(readOn, std::this_thread::get_id());
    EXPECT_NE(key->interestOps() & OP_READ, 0);
}

TEST_F(CallerWriteTest, NeitherWriterWaitsForTheOtherAndNothingIsLeftBehind) {
    struct Case {
        const char* name;
        // Which side is inside the engine's write when the other one comes.
        bool callerFirst;
    };
    for (const Case c : {Case{"a write event runs", false}, Case{"a caller writes", true}}) {
        SCOPED_TRACE(c.name);
        engine = std::make_shared<ScriptedEngine>();
        useBuffers(4096);
        key->interestOps(OP_READ);
        std::mutex m;
        std::condition_variable cv;
        bool inside = false;
        bool release = false;
        int queued = 1;
        std::vector<int> completed;
        engine->wants = true;
        // Each call encodes the next queued message (numbered from 1); the first one waits
        // until released, so that the other writer comes while it is inside.
        engine->write = [&](ByteBuffer& b) -> std::shared_ptr<SocketWriteCallback> {
            std::unique_lock lock(m);
            if (engine->writes == 1) {
                inside = true;
                cv.notify_all();
                cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
            }
            if (queued == 0) {
                return nullptr;
            }
            --queued;
            engine->wants = queued > 0;
            return filler(completed, 10, engine->writes)(b);
        };
        std::thread first([&] {
            if (c.callerFirst) {
                connection->writeFromCaller();
            } else {
                connection->processWriteEvent();
            }
        });
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
            // A second message, posted while the first writer is inside.
            ++queued;
        }
        if (c.callerFirst) {
            // The selector is not kept busy with a socket the caller is writing: the caller
            // looks again once it is done.
            EXPECT_FALSE(connection->wantsWrite());
            EXPECT_FALSE(connection->processWriteEvent());
        } else {
            connection->writeFromCaller();
            EXPECT_TRUE(writeFlagged());
        }
        {
            std::lock_guard lock(m);
            EXPECT_EQ(engine->writes, 1) << "the second writer went into the engine";
            release = true;
        }
        cv.notify_all();
        first.join();
        EXPECT_EQ((std::vector<int>{1, 2}), completed);
        EXPECT_EQ(peerDrains(), 20u);
        EXPECT_FALSE(connection->wantsWrite());
    }
}

// A reader's thread that waits on the socket itself: the connection is registered with a
// selector that no thread runs, so only the pump can handle the socket's events. Over loopback
// TCP, whose readiness honours a low-water mark.
class SocketConnectionPumpTest : public SocketConnectionTest {
  protected:
    void SetUp() override {
        SocketConnectionTest::SetUp();
        ::close(peer);
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const int ours = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(ours, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        peer = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        ::close(listener);
        ASSERT_GE(peer, 0);
        channel = SocketChannel::adopt(ours);
        channel->configureBlocking(false);
        connection = std::make_shared<SocketConnection>();
        connection->initialize(engine, pool, channel);
        selector = Selector::open();
        key = selector->registerChannel(channel, OP_READ, connection);
        connection->setSelectionKey(key);
    }
    void TearDown() override {
        selector->close();
        SocketConnectionTest::TearDown();
    }
    std::chrono::milliseconds pump(std::chrono::milliseconds wait,
                                   const std::function<PumpWant(std::size_t&)>& want) {
        const auto start = std::chrono::steady_clock::now();
        connection->pumpClaimed(wait, want, signal);
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    }

    std::shared_ptr<Selector> selector;
    std::shared_ptr<SelectionKey> key;
    std::shared_ptr<WakeSignal> signal = std::make_shared<WakeSignal>();
};

TEST_F(SocketConnectionPumpTest, WhatArrivesIsHandledAndTheSocketGoesBackToItsSelector) {
    peerSends(10);
    int readyDuringPump = -1;
    pump(std::chrono::seconds(5), [&](std::size_t&) {
        if (engine->reads == 0) {
            return PumpWant::More;
        }
        if (readyDuringPump < 0) {
            peerSends(10);
            readyDuringPump = selector->select(0);
        }
        return PumpWant::Done;
    });
    EXPECT_EQ(engine->reads, 1);
    EXPECT_EQ(readyDuringPump, 0) << "the pump's socket was reported to its selector meanwhile";
    EXPECT_EQ(key->interestOps(), OP_READ);
    ASSERT_EQ(selector->select(1000), 1) << "the socket was not re-armed for its selector";
    EXPECT_EQ(selector->selectedKeys().front(), key);
}

TEST_F(SocketConnectionPumpTest, AWriteFlaggedByAnotherThreadWakesThePumpAndGoesOut) {
    std::vector<int> completed;
    engine->write = [&](ByteBuffer& buffer) {
        engine->wants = false;
        return filler(completed, 100, 1)(buffer);
    };
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        engine->wants = true;
        connection->flagWrite();
    });
    const auto took = pump(std::chrono::seconds(20), [&](std::size_t&) {
        return engine->writes > 0 ? PumpWant::Done : PumpWant::More;
    });
    poster.join();
    EXPECT_EQ(engine->writes, 1);
    EXPECT_EQ(completed, std::vector<int>{1});
    EXPECT_EQ(peerDrains(), 100u);
    EXPECT_LT(took, std::chrono::seconds(10)) << "the pump slept through the posted write";
}

// Lingering waits only briefly, and for as many bytes as asked (fewer arrive here); the socket
// goes back to its selector readable by any input.
TEST_F(SocketConnectionPumpTest, ALingerEndsWhenNothingMoreComesAtOnce) {
    peerSends(100);
    const auto took = pump(std::chrono::seconds(20), [&](std::size_t& lowWater) {
        if (engine->reads == 0) {
            return PumpWant::More;
        }
        if (engine->reads == 1) {
            peerSends(100);
        }
        lowWater = 4096;
        return PumpWant::Linger;
    });
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(engine->reads, 1) << "woken for less than the low-water mark";
    EXPECT_EQ(key->interestOps(), OP_READ);
    int mark = 0;
    socklen_t length = sizeof mark;
    ASSERT_EQ(::getsockopt(channel->fd(), SOL_SOCKET, SO_RCVLOWAT, &mark, &length), 0);
    EXPECT_EQ(mark, 1);
    ASSERT_EQ(selector->select(1000), 1) << "what came meanwhile is not reported to the selector";
}

// The pump's last step (a reader taking its bytes) runs before the socket goes back: the
// selector sees nothing meanwhile, what the step posts goes out from here, and what arrived
// during it is read here instead of waking the selector the moment the socket is re-armed.
TEST_F(SocketConnectionPumpTest, ALastStepRunsWhileThePumpStillHoldsTheSocket) {
    std::vector<int> completed;
    engine->write = [&](ByteBuffer& buffer) {
        engine->wants = false;
        return filler(completed, 100, 1)(buffer);
    };
    peerSends(10);
    int readyDuringStep = -1;
    connection->pumpClaimed(
        std::chrono::seconds(20),
        [&](std::size_t&) { return engine->reads == 0 ? PumpWant::More : PumpWant::Done; }, signal,
        [&] {
            peerSends(10);
            readyDuringStep = selector->select(0);
            engine->wants = true;
            connection->flagWrite();
        });
    EXPECT_EQ(readyDuringStep, 0) << "the socket went back to its selector before the last step";
    EXPECT_EQ(engine->reads, 2) << "what arrived during the last step was left to the selector";
    EXPECT_EQ(completed, std::vector<int>{1});
    EXPECT_EQ(peerDrains(), 100u);
    EXPECT_EQ(key->interestOps(), OP_READ);
    EXPECT_EQ(selector->select(0), 0);
    peerSends(10);
    ASSERT_EQ(selector->select(1000), 1) << "the socket was not re-armed for its selector";
}

TEST_F(SocketConnectionPumpTest, ThePeersEndClosesOnceAndEndsThePump) {
    ::close(peer);
    peer = -1;
    const auto took = pump(std::chrono::seconds(20), [](std::size_t&) { return PumpWant::More; });
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(engine->closes, 1);
    EXPECT_FALSE(key->isValid());
}

}  // namespace
}  // namespace tarnwell::ssh
