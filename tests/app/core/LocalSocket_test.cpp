/*
 * Checks listener and socket behaviour on real loopback sockets: listening again on a port held in
 * TIME_WAIT, and the peer addresses a dual-stack listener reports. Listeners that need a fresh
 * port bind to port 0 and read the assigned number back, so the tests depend on no fixed port.
 */
#include "app/core/LocalSocket.h"

#include <gtest/gtest.h>

#include <array>

#include "ssh/common/Exceptions.h"

namespace tarnwell::app {
namespace {

// A listener on a loopback port with one accepted connection that the server side closed first,
// so that connection sits in TIME_WAIT on the listener's port.
int portLeftInTimeWait(const std::string& bindAddress) {
    TcpListener listener;
    listener.bind(bindAddress, 0, 1);
    int port = listener.localAddress()->port;
    TcpSocket client;
    client.connect("127.0.0.1", port, 2000);
    auto accepted = listener.accept(2000);
    EXPECT_NE(accepted, nullptr);
    // The side that closes first keeps TIME_WAIT. If the client closed first, the state would sit
    // on its own port.
    accepted->close();
    std::array<std::uint8_t, 1> b{};
    // Seeing the end of data proves the server's close arrived before the client closes.
    EXPECT_TRUE(client.read(b, 2000).eof);
    client.close();
    listener.close();
    return port;
}

TEST(TcpListenerTest, PortCanBeListenedOnAgainAtOnceUnlessReuseIsOff) {
    int port = portLeftInTimeWait("127.0.0.1");
    {
        TcpListener again;
        EXPECT_NO_THROW(again.bind("127.0.0.1", port, 1));
    }
    port = portLeftInTimeWait("127.0.0.1");
    TcpListener strict;
    // Address reuse takes effect at bind, so it is switched off beforehand.
    strict.setReuseAddress(false);
    EXPECT_THROW(strict.bind("127.0.0.1", port, 1), ssh::IOException);
}

TEST(TcpListenerTest, DualStackListenerShowsIpv4PeersInDottedDecimal) {
    TcpListener listener;
    try {
        listener.bind("::", 0, 1);
    } catch (const ssh::IOException&) {
        GTEST_SKIP() << "no IPv6 on this machine";
    }
    TcpSocket client;
    client.connect("127.0.0.1", listener.localAddress()->port, 2000);
    auto accepted = listener.accept(2000);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->remoteAddress()->address, "127.0.0.1");
    EXPECT_EQ(accepted->localAddress()->address, "127.0.0.1");
    EXPECT_EQ(accepted->remoteAddress()->port, client.localAddress()->port);

    TcpSocket v6;
    try {
        v6.connect("::1", listener.localAddress()->port, 2000);
    } catch (const ssh::IOException&) {
        return;  // IPv6 loopback not configured
    }
    auto accepted6 = listener.accept(2000);
    ASSERT_NE(accepted6, nullptr);
    EXPECT_EQ(accepted6->remoteAddress()->address, "::1");
}

}  // namespace
}  // namespace tarnwell::app
