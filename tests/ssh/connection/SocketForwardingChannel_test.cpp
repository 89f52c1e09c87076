// A forwarding channel's socket side against the in-memory peer and a real engine, with the
// socket's selector thread held back where the order of events matters.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "ssh/connection/InMemoryPeer.h"
#include "ssh/connection/SocketForwardingChannel.h"
#include "ssh/transport/SelectorThreadPool.h"
#include "ssh/transport/SshEngine.h"

namespace tarnwell::ssh::test {
namespace {

using namespace std::chrono_literals;

// Counts the peer's data once the channel has handled it.
class CountingForwardingChannel : public LocalForwardingChannel {
  public:
    using LocalForwardingChannel::LocalForwardingChannel;
    std::atomic<std::size_t> delivered{0};

  protected:
    void onChannelData(std::span<const std::uint8_t> data) override {
        LocalForwardingChannel::onChannelData(data);
        delivered += data.size();
    }
};

// Reads from fd until `want` bytes or the end of stream came, at most `limit` in all; what was
// read, and whether the end of stream followed it.
std::pair<std::vector<std::uint8_t>, bool> readFor(int fd, std::size_t want,
                                                   std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(65536);
    while (got.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return {got, false};
        }
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            return {got, n == 0};
        }
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    return {got, false};
}

// The peer's data can come before the socket's selector registration has completed: sshd sends
// on a forwarded channel as soon as our confirmation reaches it. What the socket could not take
// then waited for a write interest that had no key to go to, and a transfer that fit in the
// window stopped short for good.
TEST(SocketForwardingChannelTest, DataBeforeTheSocketIsRegisteredStillReachesTheSocket) {
    auto engine = SshEngine::create();
    ASSERT_TRUE(engine->startup({{"tarnwell.config.transfer.threads", "1"}}));
    Peer peer;
    peer.context->setEngine(engine);
    peer.start();

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // A small socket buffer, so that most of the data has to wait in the channel's cache.
    const int small = 8192;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto socket = SocketChannel::adopt(fds[0]);
    socket->configureBlocking(false);
    const int destination = fds[1];

    // Every transfer selector thread waits until the data is in, so the registration that the
    // confirmation starts completes only afterwards.
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto threads = engine->getTransferPool()->threads();
    ASSERT_FALSE(threads.empty());
    std::vector<std::future<void>> held;
    for (const auto& thread : threads) {
        auto entered = std::make_shared<std::promise<void>>();
        held.push_back(entered->get_future());
        ASSERT_TRUE(thread->addSelectorOperation([gate, entered] {
            entered->set_value();
            gate.wait_for(10s);
        }));
    }
    for (auto& h : held) {
        ASSERT_EQ(h.wait_for(5s), std::future_status::ready);
    }

    auto channel = std::make_shared<CountingForwardingChannel>(peer.transport->connection(),
                                                               "127.0.0.1", 22, socket);
    peer.openConfirmed(channel);
    std::vector<std::uint8_t> data(3 * 60000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = patternByte(i);
    }
    for (std::size_t at = 0; at < data.size(); at += 60000) {
        peer.data(channel->getLocalId(), std::span<const std::uint8_t>(data).subspan(at, 60000));
    }
    ASSERT_TRUE(waitUntil([&] { return channel->delivered.load() == data.size(); }, 5s));
    EXPECT_LT(channel->bytesOut(), data.size()) << "the socket took everything at once";
    release.set_value();

    auto [got, ended] = readFor(destination, data.size(), 5s);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the bytes came out of order or changed";
    EXPECT_FALSE(ended);
    // The peer's EOF half-closes the socket once everything is written.
    peer.eof(channel->getLocalId());
    auto [rest, closed] = readFor(destination, 1, 5s);
    EXPECT_TRUE(rest.empty());
    EXPECT_TRUE(closed);

    channel->abort();
    ::close(destination);
    engine->shutdownNow(false, 0);
}

}  // namespace
}  // namespace tarnwell::ssh::test
