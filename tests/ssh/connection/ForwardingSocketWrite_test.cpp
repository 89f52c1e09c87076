// How much of a forwarding channel's cache one write event writes to its socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "ssh/connection/CachingDataWindow.h"
#include "ssh/connection/SocketForwardingChannel.h"

namespace tarnwell::ssh {
namespace {

std::vector<std::uint8_t> counting(std::size_t from, std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(from + i);
    }
    return bytes;
}

// Cached bytes that cross from one chunk into the next lie in two runs: one write takes the first
// only, the default takes both.
TEST(ForwardingSocketWriteTest, OneWriteUnlessEveryWriteIsAsked) {
    for (const bool single : {true, false}) {
        SCOPED_TRACE(single ? "one write" : "every write");
        constexpr std::size_t chunk = CachingDataWindow::CHUNK_SIZE;
        CachingDataWindow cache(4 * chunk, nullptr);
        cache.put(counting(0, chunk));
        std::vector<std::uint8_t> taken(chunk - 30);
        ASSERT_EQ(cache.get(taken), chunk - 30);
        cache.put(counting(chunk, 30));  // 30 bytes at the end of the first chunk, 30 in the next

        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto socket = SocketChannel::adopt(fds[0]);
        socket->configureBlocking(false);
        const std::size_t written = SocketForwardingChannel::writeToSocket(cache, *socket, single);
        EXPECT_EQ(written, single ? 30u : 60u);
        EXPECT_EQ(cache.remaining(), 60u - written);

        std::vector<std::uint8_t> got(100);
        const ssize_t n = ::recv(fds[1], got.data(), got.size(), MSG_DONTWAIT);
        ASSERT_EQ(n, static_cast<ssize_t>(written));
        got.resize(written);
        EXPECT_EQ(got, counting(chunk - 30, written));
        socket->close();
        ::close(fds[1]);
    }
}

}  // namespace
}  // namespace tarnwell::ssh
