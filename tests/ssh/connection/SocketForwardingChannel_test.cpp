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

#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/GatheredWrites.h"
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

// The forwarding socket and the destination's end of it, with a small send buffer, so that
// most of the data has to wait in the channel's cache.
std::pair<std::shared_ptr<SocketChannel>, int> smallSocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return {nullptr, -1};
    }
    const int small = 8192;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto socket = SocketChannel::adopt(fds[0]);
    socket->configureBlocking(false);
    return {socket, fds[1]};
}

// The peer's data can come before the socket's selector registration has completed: sshd sends
// on a forwarded channel as soon as our confirmation reaches it. What the socket could not take
// then waited for a write interest that had no key to go to, and a transfer that fit in the
// window stopped short for good.
TEST(SocketForwardingChannelTest, DataBeforeTheSocketIsRegisteredStillReachesTheSocket) {
    OwnEngine own;
    ASSERT_TRUE(own.started);
    const auto& engine = own.engine;
    Peer peer;
    peer.context->setEngine(engine);
    peer.start();
    auto [socket, destination] = smallSocketPair();
    ASSERT_TRUE(socket);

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
}

// The packets of one socket read are handled where they lie in the read buffer; their data
// leaves in one write once the read is done, after anything written before it, and the peer's
// EOF in the same read half-closes the socket only after all of it (some of which waits in the
// cache when the socket does not take it all). A message that does not lie in the buffer (one
// that was copied) is written at once, after what was kept before it.
TEST(SocketForwardingChannelTest, OneReadsDataLeavesTogetherInOrderBeforeTheEOF) {
    struct Case {
        const char* name;
        int copiedAt;  // the data message delivered from a copy, or -1
    };
    for (const Case c : {Case{"all in the read buffer", -1}, Case{"a copy between", 2}}) {
        SCOPED_TRACE(c.name);
        OwnEngine own;
        ASSERT_TRUE(own.started);
        const auto& engine = own.engine;
        Peer peer;
        peer.context->setEngine(engine);
        peer.start();
        auto [socket, destination] = smallSocketPair();
        ASSERT_TRUE(socket);
        auto channel = std::make_shared<CountingForwardingChannel>(peer.transport->connection(),
                                                                   "127.0.0.1", 22, socket);
        peer.openConfirmed(channel);

        constexpr int kPieces = 4;
        constexpr std::size_t kPiece = 30000;
        std::vector<std::uint8_t> data(kPieces * kPiece);
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = patternByte(i);
        }
        // The read buffer: the data messages, then the EOF.
        std::vector<std::vector<std::uint8_t>> messages;
        for (int i = 0; i < kPieces; ++i) {
            ByteArrayWriter w;
            w.write(94);
            w.writeInt(static_cast<std::uint32_t>(channel->getLocalId()));
            w.writeBinaryString(std::span<const std::uint8_t>(data).subspan(i * kPiece, kPiece));
            messages.push_back(w.toByteArray());
        }
        ByteArrayWriter eof;
        eof.write(96);
        eof.writeInt(static_cast<std::uint32_t>(channel->getLocalId()));
        messages.push_back(eof.toByteArray());
        std::vector<std::uint8_t> buffer;
        std::vector<std::span<const std::uint8_t>> views;
        for (const auto& m : messages) {
            buffer.insert(buffer.end(), m.begin(), m.end());
        }
        for (std::size_t at = 0; const auto& m : messages) {
            views.emplace_back(buffer.data() + at, m.size());
            at += m.size();
        }
        {
            const gathered_writes::Scope read(buffer);
            for (int i = 0; i <= kPieces; ++i) {
                if (i == c.copiedAt) {
                    std::vector<std::uint8_t> copy(views[i].begin(), views[i].end());
                    peer.protocol->processMessageView(copy);
                    EXPECT_GT(channel->bytesOut(), 0u) << "a copy is written at once";
                } else {
                    peer.protocol->processMessageView(views[i]);
                }
            }
            if (c.copiedAt < 0) {
                EXPECT_EQ(channel->bytesOut(), 0u) << "written before the read was done";
            }
        }
        EXPECT_EQ(channel->delivered.load(), data.size());

        auto [got, ended] = readFor(destination, data.size() + 1, 5s);
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data) << "the bytes came out of order or changed";
        EXPECT_TRUE(ended) << "the EOF did not follow the data";

        channel->abort();
        ::close(destination);
    }
}

}  // namespace
}  // namespace tarnwell::ssh::test
