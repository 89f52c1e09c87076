/*
 * Exercises the TCP listener and socket over real loopback connections: transfer, time-outs, end
 * of stream, closing from another thread, concurrent use, options, and failing connects and binds.
 * Listeners bind to port 0 and the tests read the chosen port back, so no fixed port has to be
 * free. Tests that need both ends start from a connected pair. Where threads are used, they are
 * joined before the shared results are checked, and upper time limits are wide so that a busy
 * machine does not fail them.
 */
#include "app/core/LocalSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ssh/common/Exceptions.h"

namespace tarnwell::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The view does not own the characters. A temporary string works as an argument because it lives
// until the end of the full call expression.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A connected pair over loopback: client from connect, server from accept.
struct Pair {
    TcpListener listener;
    TcpSocket client;
    std::unique_ptr<TcpSocket> server;
    // Connecting before accepting works on one thread, because the kernel completes the connection
    // for a listening socket and holds it until accept takes it.
    Pair() {
        listener.bind("127.0.0.1", 0, 0);
        client.connect("127.0.0.1", listener.localAddress()->port, 2000);
        server = listener.accept(2000);
    }
};

TEST(LocalSocketTest, RoundTripAndAddresses) {
    Pair p;
    ASSERT_TRUE(p.server);
    EXPECT_EQ(p.listener.localAddress()->address, "127.0.0.1");
    EXPECT_EQ(p.client.remoteAddress()->port, p.listener.localAddress()->port);
    EXPECT_EQ(p.server->remoteAddress()->port, p.client.localAddress()->port);
    EXPECT_EQ(p.client.write(bytes("hello")), 5u);
    // Three bytes of room for five bytes of data force two reads, "hel" and then "lo". The third
    // element still holds the old 'l' after the second read, which is why only two are compared.
    std::vector<std::uint8_t> buf(3);
    auto r = p.server->read(buf, 1000);
    EXPECT_EQ(r.bytesRead, 3u);
    EXPECT_FALSE(r.timedOut);
    r = p.server->read(buf, 1000);
    EXPECT_EQ(r.bytesRead, 2u);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 2), "lo");
}

TEST(LocalSocketTest, ReadTimesOutAndWaitBelowOneMillisecondDoesNotWait) {
    Pair p;
    std::vector<std::uint8_t> buf(16);
    auto start = Clock::now();
    auto r = p.server->read(buf, 150);
    auto took = Clock::now() - start;
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.bytesRead, 0u);
    // The lower bound sits slightly under the 150 ms asked for, to allow for timer rounding.
    EXPECT_GE(took, 140ms);
    EXPECT_LT(took, 2s);
    // Zero and negative waits must both poll: they return at once and still report a time-out.
    for (int wait : {0, -5}) {
        start = Clock::now();
        r = p.server->read(buf, wait);
        EXPECT_TRUE(r.timedOut);
        EXPECT_LT(Clock::now() - start, 50ms);
    }
    // The pair's only connection is already taken, so a poll finds none and returns null instead
    // of throwing.
    EXPECT_EQ(p.listener.accept(0), nullptr);
}

TEST(LocalSocketTest, EndOfStreamEveryTime) {
    Pair p;
    p.client.close();
    std::vector<std::uint8_t> buf(16);
    // The second read must report the end again, not wait for data or time out.
    for (int i = 0; i < 2; ++i) {
        auto r = p.server->read(buf, 1000);
        EXPECT_TRUE(r.eof);
        EXPECT_FALSE(r.timedOut);
    }
    // The peer's close does not change this side's state; only the read result tells of it.
    EXPECT_TRUE(p.server->isConnected());
}

TEST(LocalSocketTest, CloseWakesAWaitingReadAndAccept) {
    Pair p;
    std::atomic<bool> readFailed{false}, acceptFailed{false};
    auto start = Clock::now();
    // Both waits are 10 s while the test allows 3 s in total, so it passes only if the closes wake
    // the threads.
    std::jthread reader([&] {
        std::vector<std::uint8_t> buf(16);
        try {
            p.server->read(buf, 10000);
        } catch (const ssh::IOException&) {
            readFailed = true;
        }
    });
    std::jthread acceptor([&] {
        try {
            p.listener.accept(10000);
        } catch (const ssh::IOException&) {
            acceptFailed = true;
        }
    });
    std::this_thread::sleep_for(50ms);  // let both begin waiting
    p.server->close();
    p.listener.close();
    reader.join();
    acceptor.join();
    EXPECT_TRUE(readFailed);
    EXPECT_TRUE(acceptFailed);
    EXPECT_LT(Clock::now() - start, 3s);
    std::vector<std::uint8_t> buf(1);
    // A read begun after the close throws even with a zero wait, where an open socket would report
    // a time-out.
    EXPECT_THROW(p.server->read(buf, 0), ssh::IOException);
}

TEST(LocalSocketTest, ConcurrentReadsNeverOutwaitTheirTimeOut) {
    Pair p;
    std::vector<std::jthread> readers;
    std::atomic<std::size_t> total{0};
    std::atomic<int> late{0};
    // One reader gets the byte. The other three must come back empty-handed after their own 300
    // ms, even if the byte's arrival woke them; one that blocked after losing the race would count
    // as late.
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            std::vector<std::uint8_t> buf(1);
            auto start = Clock::now();
            auto r = p.server->read(buf, 300);
            total += r.bytesRead;
            if (Clock::now() - start > 2s) {
                ++late;
            }
        });
    }
    p.client.write(bytes("x"));  // one byte for four readers
    // Destroying the threads joins them, which makes both counters final.
    readers.clear();
    EXPECT_EQ(total.load(), 1u);
    EXPECT_EQ(late.load(), 0);
}

TEST(LocalSocketTest, ConcurrentAcceptsTakeOneConnectionEach) {
    TcpListener listener;
    listener.bind("127.0.0.1", 0, 50);
    std::atomic<int> accepted{0}, timedOut{0};
    std::vector<std::jthread> acceptors;
    for (int i = 0; i < 3; ++i) {
        acceptors.emplace_back([&] {
            // A null socket means the wait ran out, and the conditional picks the counter to
            // raise. With three acceptors and two connections, exactly one has to time out.
            auto s = listener.accept(500);
            (s ? accepted : timedOut)++;
        });
    }
    TcpSocket a, b;
    a.connect("127.0.0.1", listener.localAddress()->port, 1000);
    b.connect("127.0.0.1", listener.localAddress()->port, 1000);
    acceptors.clear();
    EXPECT_EQ(accepted.load(), 2);
    EXPECT_EQ(timedOut.load(), 1);
}

TEST(LocalSocketTest, OptionChecksTheKernelWouldNotMake) {
    Pair p;
    EXPECT_THROW(p.client.setSendBufferSize(0), ssh::IllegalArgumentException);
    EXPECT_THROW(p.client.setReceiveBufferSize(-1), ssh::IllegalArgumentException);
    EXPECT_THROW(p.client.setSoTimeout(-1), ssh::IllegalArgumentException);
    // The traffic class is one byte, so 256 is the first value too large.
    EXPECT_THROW(p.client.setTrafficClass(256), ssh::IllegalArgumentException);
    EXPECT_THROW(p.client.setTrafficClass(-1), ssh::IllegalArgumentException);
    p.client.setTrafficClass(0x10);
    // Unlike the time-out above, a negative linger is accepted; a throw here would fail the test.
    p.client.setSoLinger(-1);
    p.client.setSoLinger(3);
    p.client.setTcpNoDelay(true);
    EXPECT_TRUE(p.client.getTcpNoDelay());
    p.client.setSoTimeout(5000);
    EXPECT_EQ(p.client.getSoTimeout(), 5000);
    p.client.close();
    // On a closed socket a valid option value fails as an I/O error, not as a bad argument.
    EXPECT_THROW(p.client.setKeepAlive(true), ssh::IOException);
    EXPECT_THROW(p.listener.setSoTimeout(-1), ssh::IllegalArgumentException);
}

TEST(LocalSocketTest, OptionsSetBeforeConnectApplyToTheConnection) {
    TcpListener listener;
    listener.bind("127.0.0.1", 0, 1);
    TcpSocket s;
    // The option is set while there is no connection yet and must still hold once connect has run.
    // No accept is needed for that.
    s.setTcpNoDelay(true);
    s.connect("127.0.0.1", listener.localAddress()->port, 1000);
    EXPECT_TRUE(s.getTcpNoDelay());
}

TEST(LocalSocketTest, ConnectFailuresCloseTheSocket) {
    int freePort;
    {
        // The listener is destroyed at the end of the block, leaving a port that was just free and
        // has no one listening, so the connect below is refused.
        TcpListener l;
        l.bind("127.0.0.1", 0, 1);
        freePort = l.localAddress()->port;
    }
    TcpSocket refused;
    EXPECT_THROW(refused.connect("127.0.0.1", freePort, 1000), ssh::IOException);
    EXPECT_TRUE(refused.isClosed());
    TcpSocket unresolvable;
    // The top-level domain "invalid" is reserved and never resolves, so this fails at the name
    // lookup.
    EXPECT_THROW(unresolvable.connect("no-such-host.invalid", 80, 1000), ssh::IOException);
    TcpSocket negative;
    // A negative time-out is refused as an argument, unlike the network failures above.
    EXPECT_THROW(negative.connect("127.0.0.1", freePort, -1), ssh::IllegalArgumentException);
}

TEST(LocalSocketTest, BindOnAPortInUseFails) {
    TcpListener a;
    a.bind("127.0.0.1", 0, 1);
    TcpListener b;
    // The first listener still holds the port. The failed bind must also leave the second one
    // closed.
    EXPECT_THROW(b.bind("127.0.0.1", a.localAddress()->port, 1), ssh::IOException);
    EXPECT_TRUE(b.isClosed());
}

}  // namespace
}  // namespace tarnwell::app
