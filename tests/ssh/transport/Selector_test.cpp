/*
 * Drives the selector against real kernel sockets and checks what select returns, how long it
 * waits and when a channel's descriptor is released. Most tests take a Pair, register its channel
 * end with a fresh selector, act on the raw peer end and then call select, so the event is already
 * pending when select looks. Timing checks leave slack: a 60 ms wait must last at least 50 ms, and
 * a woken select must end well short of its timeout. The last test covers only the text form of
 * SocketAddress.
 */
#include "ssh/transport/Selector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ssh/common/Exceptions.h"
#include "ssh/transport/SocketChannel.h"

namespace tarnwell::ssh {
namespace {

struct Pair {
    Pair() {
        int fds[2];
        // The fatal ASSERT form expands to a return with a value, which a constructor may not
        // contain, hence the non-fatal check. SOCK_NONBLOCK applies to both ends.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        ours = SocketChannel::adopt(fds[0]);
        peer = fds[1];
    }
    // A test that closes the peer itself must set it to -1, or this would close the same number
    // again, when it may already belong to another descriptor.
    ~Pair() {
        if (peer >= 0) {
            ::close(peer);
        }
    }
    std::shared_ptr<SocketChannel> ours;
    int peer = -1;
};

// The steady clock is immune to changes of the wall clock. The cast truncates, so 50.9 ms counts
// as 50.
long elapsedMs(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - since)
                                 .count());
}

// What a select reports for a registration, by what happened to the socket.
TEST(Selector, ReportsReadinessForTheRegisteredInterest) {
    struct Case {
        const char* name;
        int interest;
        // A plain function pointer, so the lambdas below capture nothing and reach the sockets
        // through the argument. A failed ASSERT inside one leaves the lambda, not the test.
        void (*act)(Pair&);
        int expectedReady;
    };
    // A closed peer counts as readable because a read would return end of stream without blocking.
    const Case cases[] = {
        {"peer wrote", OP_READ, [](Pair& p) { ASSERT_EQ(::write(p.peer, "x", 1), 1); }, OP_READ},
        {"room to write", OP_WRITE, [](Pair&) {}, OP_WRITE},
        {"read and write, peer wrote", OP_READ | OP_WRITE,
         [](Pair& p) { ASSERT_EQ(::write(p.peer, "x", 1), 1); }, OP_READ | OP_WRITE},
        {"peer closed", OP_READ,
         [](Pair& p) {
             ::close(p.peer);
             p.peer = -1;
         },
         OP_READ},
        // Both directions shut: EPOLLHUP, reported as the registered interest.
        {"hung up, write interest", OP_WRITE,
         [](Pair& p) {
             ::shutdown(p.ours->fd(), SHUT_RDWR);
             ::close(p.peer);
             p.peer = -1;
         },
         OP_WRITE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto selector = Selector::open();
        Pair pair;
        auto key = selector->registerChannel(pair.ours, c.interest, nullptr);
        c.act(pair);
        // The result counts keys, not operations, so the read and write row also yields 1.
        ASSERT_EQ(selector->select(1000), 1);
        EXPECT_EQ(selector->selectedKeys().front(), key);
        EXPECT_EQ(key->readyOps(), c.expectedReady);
    }
}

TEST(Selector, FailedConnectIsReportedAsConnectReadiness) {
    // A port with nothing listening: bind, note the port, close.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind picks a free one; getsockname then writes the chosen port
    // back here for the connect.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(probe);

    auto channel = SocketChannel::open(AF_INET);
    channel->configureBlocking(false);
    if (channel->connectNonBlocking(SocketAddress(reinterpret_cast<sockaddr*>(&addr), len))) {
        GTEST_SKIP() << "connect completed at once";
    }
    auto selector = Selector::open();
    auto key = selector->registerChannel(channel, OP_CONNECT, nullptr);
    ASSERT_EQ(selector->select(2000), 1);
    // A refused connect still makes the key connectable; the outcome surfaces only in
    // finishConnect.
    EXPECT_TRUE(key->isConnectable());
    // The inner catch checks the text and rethrows, so that EXPECT_THROW can still check the type.
    EXPECT_THROW(
        {
            try {
                channel->finishConnect();
            } catch (const IOException& e) {
                EXPECT_STREQ(e.what(), "Connection refused");
                throw;
            }
        },
        IOException);
}

// With the interest cleared, a hung-up socket is not reported again and again.
TEST(Selector, ClearedInterestDoesNotSpinOnAHungUpSocket) {
    auto selector = Selector::open();
    Pair pair;
    auto key = selector->registerChannel(pair.ours, OP_READ, nullptr);
    ::close(pair.peer);
    pair.peer = -1;
    ASSERT_EQ(selector->select(1000), 1);
    // epoll reports EPOLLHUP whatever events were asked for, so a zero event mask alone would not
    // silence this socket. Each select below must find nothing and wait out its time.
    key->interestOps(0);
    for (int i = 0; i < 3; ++i) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(selector->select(60), 0);
        EXPECT_GE(elapsedMs(started), 50);
    }
    // The hang-up is still pending, so restoring the interest must report it again.
    key->interestOps(OP_READ);
    EXPECT_EQ(selector->select(1000), 1);
}

// A key left with its interest set is reported again at the next select (level-triggered).
TEST(Selector, KeptInterestIsReportedAgain) {
    auto selector = Selector::open();
    Pair pair;
    selector->registerChannel(pair.ours, OP_READ, nullptr);
    ASSERT_EQ(::write(pair.peer, "x", 1), 1);
    EXPECT_EQ(selector->select(1000), 1);
    // The byte was never read, so the socket is still readable.
    EXPECT_EQ(selector->select(1000), 1);
}

TEST(Selector, WakeupBeforeSelectEndsTheNextSelectAtOnce) {
    auto selector = Selector::open();
    selector->wakeup();
    // Wakeups do not add up: both are used up by the first select, and the second one waits its 60
    // ms.
    selector->wakeup();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(selector->select(1000), 0);
    EXPECT_LT(elapsedMs(started), 500);
    // Consumed: the following select waits again.
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(selector->select(60), 0);
    EXPECT_GE(elapsedMs(started), 50);
}

TEST(Selector, WakeupFromAnotherThreadEndsABlockedSelect) {
    auto selector = Selector::open();
    std::thread waker([&] {
        // Gives the main thread time to block in select. Should the wakeup come first, it still
        // ends that select, so the result does not depend on the timing.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        selector->wakeup();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(selector->select(5000), 0);
    EXPECT_LT(elapsedMs(started), 4000);
    waker.join();
}

// Closing a registered channel from another thread keeps its descriptor until the selector
// has taken it out of the epoll set.
TEST(Selector, CloseKeepsTheDescriptorUntilTheSelectorDeregisters) {
    auto selector = Selector::open();
    Pair pair;
    const int fd = pair.ours->fd();
    auto key = selector->registerChannel(pair.ours, OP_READ, nullptr);
    // Joined at once, so the close has finished before the checks run.
    std::thread([&] { pair.ours->close(); }).join();
    EXPECT_FALSE(key->isValid());
    // F_GETFD fails with -1 on a number that is not open, which makes it a probe for whether the
    // descriptor still exists.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "released before the selector let go";
    EXPECT_EQ(selector->keyCount(), 1u);
    // A zero timeout does not wait, yet this pass drops the key and lets the descriptor go.
    selector->select(0);
    EXPECT_EQ(selector->keyCount(), 0u);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(Selector, ClosedSelectorReleasesClosedChannels) {
    auto selector = Selector::open();
    Pair pair;
    const int fd = pair.ours->fd();
    selector->registerChannel(pair.ours, OP_READ, nullptr);
    pair.ours->close();
    // No select runs after the channel's close, so closing the selector must itself release the
    // descriptor.
    selector->close();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_THROW(selector->select(0), IOException);
}

TEST(Selector, RegisteringAClosedChannelFails) {
    auto selector = Selector::open();
    Pair pair;
    pair.ours->close();
    EXPECT_THROW(selector->registerChannel(pair.ours, OP_READ, nullptr), IOException);
    EXPECT_EQ(selector->keyCount(), 0u);
}

TEST(SocketAddress, TextForms) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(22);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(SocketAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4).toString(),
              "127.0.0.1:22");
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(2222);
    v6.sin6_addr = in6addr_loopback;
    // The brackets keep the colons of the address apart from the one before the port.
    EXPECT_EQ(SocketAddress(reinterpret_cast<sockaddr*>(&v6), sizeof v6).toString(), "[::1]:2222");
    EXPECT_EQ(SocketAddress().toString(), "null");
}

}  // namespace
}  // namespace tarnwell::ssh
