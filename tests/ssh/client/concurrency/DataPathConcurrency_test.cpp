// Channel data from a real sshd while the transport's service queue and the channel-data queue
// are held busy.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ssh/client/SessionLogin.h"
#include "ssh/common/ExecutorOperationSupport.h"
#include "ssh/common/PayloadPool.h"
#include "ssh/common/SshException.h"
#include "ssh/connection/ChannelDataWindow.h"
#include "ssh/connection/ChannelEventListener.h"
#include "ssh/connection/ChannelInputStream.h"
#include "ssh/connection/ChannelOutputStream.h"
#include "ssh/transport/EngineTestSupport.h"
#include "ssh/transport/SocketConnection.h"

namespace tarnwell::ssh::test {
namespace {

using namespace std::chrono_literals;
using tarnwell::test::SshTestServer;

class PacketCounter : public ChannelEventListener {
  public:
    void onChannelDataIn(ChannelNG&, std::span<const std::uint8_t>) override { ++packets; }
    std::atomic<int> packets{0};
};

// Every data packet waits at the channel-data queue, and the first ones at the service queue
// before it: a packet is copied once wherever it waited (the data queue takes over the service
// queue's copy), and the output arrives whole and in order.
TEST(DataPathConcurrency, DataThatWaitsAtBothQueuesIsCopiedOnceAndArrivesWhole) {
    TARNWELL_REQUIRE_SSH_SERVER();
    auto server = SshTestServer::sshd();
    auto l = login(*server);
    ASSERT_TRUE(l) << server->readLog();
    // The whole output fits the window: the server never waits for our reads.
    auto s = openSessionChannel(*l->connection, std::make_shared<SessionChannelNG>(), 10000);
    auto counter = std::make_shared<PacketCounter>();
    s->addEventListener(counter);
    auto protocol = s->getConnectionProtocol();
    ASSERT_TRUE(protocol);
    const std::int64_t window = s->getRemoteWindow()->getWindowSpace();
    // The output starts when we say so, once the server's own window adjustment (sshd grows
    // its window after the start), which would also take a pooled copy, is in.
    ASSERT_TRUE(s->executeCommand("read go; seq 1 30000")->waitFor(10000).isSuccess());
    waitUntil([&] { return s->getRemoteWindow()->getWindowSpace() > window; }, 2s);

    auto& transport = *l->transport;
    const auto serviceQueue = TransportProtocol::ACTIVE_SERVICE_IN;
    std::atomic<bool> dataHeld{false};
    std::atomic<bool> serviceHeld{false};
    // Until the service queue has passed the EOF that follows the last data packet.
    protocol->addConnectionTask(ConnectionProtocol::CHANNEL_DATA_IN, [&] {
        dataHeld = waitUntil([&] { return s->isRemoteEOFValidated(); });
    });
    // Until two messages wait behind it.
    transport.addTask(serviceQueue, std::make_shared<ConnectionTaskWrapper>(l->connection, [&] {
                          serviceHeld =
                              waitUntil([&] { return transport.pendingTasks(serviceQueue) >= 2; });
                      }));
    const std::size_t copiesBefore = PayloadPool::shared().copies();
    const std::uint8_t go[] = {'g', 'o', '\n'};
    s->getOutputStream().write(go);

    std::string out;
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
        const int n = s->getInputStream().read(buf, 20s);
        if (n < 0) {
            break;
        }
        out.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
    }
    std::string expected;
    for (int i = 1; i <= 30000; ++i) {
        expected += std::to_string(i) + "\n";
    }
    EXPECT_EQ(out.size(), expected.size());
    EXPECT_TRUE(out == expected);
    EXPECT_TRUE(serviceHeld.load());
    EXPECT_TRUE(dataHeld.load());
    EXPECT_GE(counter->packets.load(), 2);
    // A second copy at the data queue for a packet that also waited at the service queue
    // would make this more.
    EXPECT_EQ(PayloadPool::shared().copies() - copiesBefore,
              static_cast<std::size_t>(counter->packets.load()));
    EXPECT_TRUE(server->protocolErrors().empty()) << server->readLog();
}

// A reader that waits for a silent channel waits on the socket itself: meanwhile it serves the
// whole connection. Another channel opens, runs a command and reads all its output, and what
// the silent channel then gets arrives whole, in order, to the reader that waited.
TEST(DataPathConcurrency, AReaderWaitingOnTheSocketServesTheConnectionsOtherChannels) {
    TARNWELL_REQUIRE_SSH_SERVER();
    auto server = SshTestServer::sshd();
    auto l = login(*server);
    ASSERT_TRUE(l) << server->readLog();
    auto& transport = *l->transport;
    auto echo = l->session();
    ASSERT_TRUE(echo->executeCommand("cat")->waitFor(10000).isSuccess());

    std::string echoed;
    std::atomic<bool> readerFailed{false};
    std::thread reader([&] {
        std::vector<std::uint8_t> buf(65536);
        // A read offers its thread to the socket once: one that found the socket queue busy at
        // that moment (a reply still being handled) waits as usual, so the reader reads in
        // short slices and the next read offers it again.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        try {
            for (;;) {
                int n = 0;
                try {
                    n = echo->getInputStream().read(buf, 500ms);
                } catch (const SshException& e) {
                    if (e.getReason() == SshException::CHANNEL_READ_TIMEOUT &&
                        std::chrono::steady_clock::now() < deadline) {
                        continue;
                    }
                    throw;
                }
                if (n < 0) {
                    break;
                }
                echoed.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
            }
        } catch (const std::exception&) {
            readerFailed = true;
        }
    });
    // The reader holds the socket queue while it waits.
    EXPECT_TRUE(waitUntil([&] {
        return transport.getChannelWaits() > 0 && transport.isRunning(SocketConnection::IN_QUEUE);
    }, 5s));

    auto counting = l->session();
    ASSERT_TRUE(counting->executeCommand("seq 1 20000")->waitFor(10000).isSuccess());
    std::string counted;
    std::vector<std::uint8_t> buf(16384);
    for (int n; (n = counting->getInputStream().read(buf, 20s)) >= 0;) {
        counted.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
    }
    std::string expectedCount;
    for (int i = 1; i <= 20000; ++i) {
        expectedCount += std::to_string(i) + "\n";
    }
    EXPECT_TRUE(counted == expectedCount) << counted.size() << " bytes of " << expectedCount.size();

    std::string sent;
    for (int i = 0; sent.size() < 3 * 1024 * 1024; ++i) {
        sent += "line " + std::to_string(i) + " of what the silent channel gets back\n";
    }
    auto& out = echo->getOutputStream();
    out.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size()));
    out.close();
    reader.join();
    EXPECT_FALSE(readerFailed.load());
    EXPECT_EQ(echoed.size(), sent.size());
    EXPECT_TRUE(echoed == sent);
    EXPECT_TRUE(server->protocolErrors().empty()) << server->readLog();
}

// A reader waiting on the socket takes what arrives on its thread straight into its own buffer
// while nothing is cached, and the rest of a packet goes to the cache behind it. Whatever the
// size of the reads, more output than the window holds arrives whole and in order, and the
// window is granted again as it is read (a miscount would end in the peer's stall or an
// overrun).
TEST(DataPathConcurrency, ReadsOfAnySizeGetTheOutputWholeAndInOrder) {
    TARNWELL_REQUIRE_SSH_SERVER();
    auto server = SshTestServer::sshd();
    auto l = login(*server);
    ASSERT_TRUE(l) << server->readLog();
    struct Case {
        std::size_t readSize;
        int lines;  // of `seq`
    };
    // 1 byte (every packet split), an odd size across packet boundaries, more than a packet
    // but less than the cache's half, and larger than what arrives in one go.
    for (const Case c : {Case{1, 20000}, Case{1000, 400000}, Case{40007, 400000}, Case{1 << 20, 400000}}) {
        SCOPED_TRACE(c.readSize);
        auto s = l->session();
        ASSERT_TRUE(s->executeCommand("seq 1 " + std::to_string(c.lines))->waitFor(10000).isSuccess());
        std::string out;
        std::vector<std::uint8_t> buf(c.readSize);
        for (int n; (n = s->getInputStream().read(buf, 20s)) >= 0;) {
            out.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
        }
        std::string expected;
        for (int i = 1; i <= c.lines; ++i) {
            expected += std::to_string(i) + "\n";
        }
        EXPECT_EQ(out.size(), expected.size());
        EXPECT_TRUE(out == expected);
        s->close();
    }
    EXPECT_TRUE(server->protocolErrors().empty()) << server->readLog();
}

}  // namespace
}  // namespace tarnwell::ssh::test
