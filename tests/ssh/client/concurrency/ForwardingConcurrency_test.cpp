// Forwarded connections closing while their data still flows, and the tunnel closing under
// them: against sshd, also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ssh/client/ClientTestSupport.h"
#include "ssh/client/DefaultSshClient.h"
#include "ssh/client/ForwardingPeers.h"
#include "ssh/client/SshClientContext.h"
#include "ssh/connection/ForwardingPolicy.h"
#include "support/SshTestServer.h"

namespace tarnwell::ssh::test {
namespace {

using namespace std::chrono_literals;
using FP = ForwardingPolicy::ForwardingPermission;

// Six users run three rounds each through one local forward, while another thread closes that
// forward after 300 ms. What counts is the state afterwards: the old port refuses, and the same
// client can bind again and carry a whole exchange.
TEST(ForwardingConcurrencyTest, ClosesRacingDataLeaveTheConnectionWorking) {
    TARNWELL_REQUIRE_SSH_SERVER();
    auto server = tarnwell::test::SshTestServer::sshd();
    auto client =
        SshClientBuilder::create()
            .withTarget(server->host(), server->port())
            .withUsername(tarnwell::test::testAccount().user)
            .withPassword(platform::SecureString(tarnwell::test::testAccount().password))
            .withPolicies({std::make_shared<ForwardingPolicy>(
                ForwardingPolicy::ForwardingPolicyBuilder::create()
                    .addPermissions({FP::TCP, FP::UNIX_DOMAIN_SOCKET})
                    .build())})
            .onConfiguration([](SshClientContext& c) {
                c.setHostKeyVerification(std::make_shared<RecordingVerification>(true));
            })
            .build();
    DigestServer destination;
    // No bind port is given, so each tunnel's port is read from its own handle. The same request
    // serves both tunnels.
    auto request = ForwardingRequest::builder()
                       .withBindAddress("127.0.0.1")
                       .withDestination("127.0.0.1", destination.port())
                       .build();
    auto handle = client->bindLocal(request);
    // Kept apart from the handle, as the port is tried again after the tunnel has closed.
    const int port = *handle->boundPort();

    // Users that hang up at once, mid-send, or after a half-close, all at the same time.
    std::atomic<int> completed{0};
    std::vector<std::thread> users;
    for (int i = 0; i < 6; ++i) {
        users.emplace_back([&, i] {
            // From 200000 bytes for user 0 to 220495 for user 5, so the streams end at different
            // points.
            auto data = randomBytes(200000 + 4099 * i, i);
            for (int round = 0; round < 3; ++round) {
                const int fd = connectTcp(port);
                // Expected once the tunnel has closed: the round is skipped, not failed.
                if (fd < 0) {
                    continue;
                }
                // User 0 abandons, resets, then half-closes; user 1 starts with the reset. Each
                // user thus goes through all three endings, and every round has two users on each.
                if ((i + round) % 3 == 0) {
                    ::send(fd, data.data(), 50000, MSG_NOSIGNAL);
                    ::close(fd);  // abandoned mid-stream
                } else if ((i + round) % 3 == 1) {
                    // Linger on with a time of zero makes close drop unsent data and send a reset
                    // instead of an orderly end. The send doesn't block, so it may take only part
                    // of the data.
                    linger off{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
                    ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    ::close(fd);  // reset
                } else if (sendHalfCloseAndRead(fd, data, 20000) == digestOf(data)) {
                    ++completed;
                    ::close(fd);
                } else {
                    ::close(fd);
                }
            }
        });
    }
    // The tunnel closes while the last of them still send.
    std::thread closer([&] {
        std::this_thread::sleep_for(300ms);
        handle->close();
    });
    for (auto& u : users) {
        u.join();
    }
    // Once this returns the tunnel's close has returned too, so the refused connect below can't
    // run ahead of it.
    closer.join();
    EXPECT_EQ(connectTcp(port), -1);

    // The connection is unharmed: a new tunnel carries a full exchange.
    ASSERT_TRUE(client->isConnected()) << server->readLog();
    auto again = client->bindLocal(request);
    auto data = randomBytes(300000, 99);
    const int fd = connectTcp(*again->boundPort());
    ASSERT_GE(fd, 0);
    // The digest matches only if all 300000 bytes got through and the answer came back after the
    // half-close.
    EXPECT_EQ(sendHalfCloseAndRead(fd, data), digestOf(data));
    ::close(fd);
    again->close();
    EXPECT_TRUE(client->isConnected());
    client->close();
    EXPECT_TRUE(server->protocolErrors().empty()) << server->readLog();
}

}  // namespace
}  // namespace tarnwell::ssh::test
