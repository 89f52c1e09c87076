// The stack's client API behind `SshOperations` on real session channels, against the
// connection layer's in-memory peer.
#include <gtest/gtest.h>

#include <future>

#include "app/core/HandleRegistry.h"
#include "app/core/SshOperations.h"
#include "ssh/client/SessionChannelNG.h"
#include "ssh/connection/InMemoryPeer.h"

namespace tarnwell::app {
namespace {

using namespace std::chrono_literals;

// Channel data, EOF and CLOSE reach the channel on the connection's own queue: wait for it.
bool eventually(const std::function<bool()>& condition) {
    // Polls every 2 ms for up to 5 s. The extra call after the loop covers a condition that turns
    // true during the last sleep.
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(2ms)) {
        if (condition()) {
            return true;
        }
    }
    return condition();
}

// Each test gets a real session channel whose remote end is played by the in-memory peer. The peer
// addresses the channel by the local id stored here.
class StackSshOperationsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        peer.start();
        session = peer.openConfirmed(
            std::make_shared<ssh::SessionChannelNG>(*peer.transport->connection()), 5);
        id = session->getLocalId();
        peer.transport->take();
    }
    // Runs a request that waits for its reply, and answers it as the peer.
    bool answered(std::function<bool()> request, bool success) {
        // The request blocks until its reply, so it runs on another thread while this one acts as
        // the server.
        auto pending = std::async(std::launch::async, request);
        // Message 98 is SSH's channel request. Waiting for it keeps the reply from being sent
        // before there is anything to answer.
        EXPECT_TRUE(peer.transport->waitFor(98).has_value());
        peer.reply(id, success);
        return pending.get();
    }
    void exitStatus(std::int64_t value) {
        ssh::ByteArrayWriter w;
        w.writeInt(value);
        peer.request(id, "exit-status", false, w.view());
    }
    std::string readAll(SessionStream stream) {
        std::string out;
        std::uint8_t b[4096];
        // Zero means the wait passed without data and the loop goes on; only a negative result
        // ends the stream.
        for (long n; (n = ops->read(*session, stream, b, 2000)) >= 0;) {
            out.append(b, b + n);
        }
        return out;
    }

    std::shared_ptr<SshOperations> ops = defaultSshOperations();
    ssh::test::Peer peer;
    std::shared_ptr<ssh::SessionChannelNG> session;
    std::int32_t id = 0;
};

TEST_F(StackSshOperationsTest, RequestsAreAgreedOnlyByTheServersReplyInTime) {
    EXPECT_TRUE(answered([&] { return ops->requestPty(*session, "xterm", 120, 40, 5000); }, true));
    EXPECT_FALSE(answered([&] { return ops->startShell(*session, 5000); }, false));
    EXPECT_TRUE(answered(
        [&] { return ops->executeCommand(*session, "echo caf\xC3\xA9", "ISO-8859-1", 5000); },
        true));
    // Unanswered: false once the time has passed.
    auto start = std::chrono::steady_clock::now();
    // No reply is sent here, so only the limit of 200 can end the call. The generous bound of 2 s
    // tolerates a slow machine.
    EXPECT_FALSE(ops->startShell(*session, 200));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(StackSshOperationsTest, StreamsExitStatusAfterTheirEndAndTimedReads) {
    std::uint8_t b[16];
    EXPECT_EQ(ops->read(*session, SessionStream::STDOUT, b, 50), 0);  // nothing yet
    EXPECT_EQ(ops->read(*session, SessionStream::STDERR, b, 0), 0);
    peer.data(id, "out");
    peer.extended(id, 1, "err");
    // Both counts are awaited before the end of data is sent, which also shows that the two
    // streams are buffered separately.
    EXPECT_TRUE(eventually([&] { return ops->available(*session, SessionStream::STDOUT) == 3; }));
    EXPECT_TRUE(eventually([&] { return ops->available(*session, SessionStream::STDERR) == 3; }));
    peer.eof(id);
    EXPECT_EQ(readAll(SessionStream::STDOUT), "out");
    EXPECT_EQ(readAll(SessionStream::STDERR), "err");
    // The end of both streams does not imply a status, as a server may send it afterwards. The
    // delayed sender below makes the wait really block.
    EXPECT_EQ(ops->exitStatus(*session), SshOperations::NO_EXIT_STATUS);

    auto late = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(100ms);
        exitStatus(7);
    });
    ops->waitForExitStatus(*session, 5000);
    EXPECT_EQ(ops->exitStatus(*session), 7);
    late.get();

    std::string text = "input";
    ops->write(*session, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // Message 94 is SSH's channel data. Only its departure is checked, not its content.
    auto sent = peer.transport->waitFor(94);
    ASSERT_TRUE(sent.has_value());
}

TEST_F(StackSshOperationsTest, ClosedShellChannelStaysInTheRegistryUntilRead) {
    HandleRegistry registry(ops);
    std::string shell = registry.registerShell(session, "ssh-x", true);
    peer.data(id, "bye");
    peer.close(id);
    ASSERT_TRUE(eventually([&] { return session->isClosed(); }));
    // The channel is closed but "bye" is still unread, so the lookup must keep finding it. Once
    // the output has been read to its end, the same lookup gives null.
    EXPECT_EQ(registry.shell(shell), session);
    EXPECT_EQ(readAll(SessionStream::STDOUT), "bye");
    EXPECT_EQ(registry.shell(shell), nullptr);
}

}  // namespace
}  // namespace tarnwell::app
