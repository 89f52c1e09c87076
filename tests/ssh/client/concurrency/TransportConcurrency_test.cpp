// Messages posted from several threads while both sides re-key, against a real sshd.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "ssh/client/ClientTestSupport.h"
#include "ssh/client/SessionLogin.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Event.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/EventListener.h"
#include "ssh/connection/ChannelInputStream.h"
#include "ssh/transport/SelectorThreadPool.h"
#include "ssh/transport/SocketConnection.h"
#include "ssh/transport/SshEngine.h"
#include "support/SshTestServer.h"

namespace tarnwell::ssh::test {
namespace {

using tarnwell::test::SshTestServer;

// Builds SSH_MSG_IGNORE (type 2) with n filler bytes, n + 5 in all: the type byte, a four-byte
// length and the filler. A receiver discards it, so posters can load the transport without
// changing session state.
std::shared_ptr<SshMessage> ignore(std::size_t n) {
    ByteArrayWriter w;
    w.write(2);
    w.writeBinaryString(std::vector<std::uint8_t>(n, 0x33));
    return std::make_shared<ByteArrayMessage>(w.toByteArray());
}

TEST(TransportConcurrency, PostersOnManyThreadsDuringReKeys) {
    TARNWELL_REQUIRE_SSH_SERVER();
    // The posters send 150 * (300 + 397 + 494 + 591) = 267300 filler bytes, several times this
    // limit, so the server asks for new keys while they are still posting.
    auto server = SshTestServer::sshd({"RekeyLimit 32K"});
    auto context = SshClientContext::create();
    context->setHostKeyVerification(std::make_shared<RecordingVerification>());
    // The 600 posted messages also pass this packet limit, giving our side its own reason to start
    // an exchange.
    context->setKeyExchangePacketLimit(100);
    auto signals = std::make_shared<Signals>();
    const auto& account = tarnwell::test::testAccount();
    context->setAuthenticationServiceFactory([signals, account](TransportProtocolClient& t) {
        return std::make_shared<ProbeService>(t, signals, account.user, account.password);
    });
    auto exchanges = std::make_shared<std::atomic<int>>(0);
    // Registered before connect(), so the connection's first key exchange is counted as well.
    context->addConnectionEventListener(makeEventListener([exchanges](const Event& e) {
        if (e.getId() == EventCodes::EVENT_KEY_EXCHANGE_COMPLETE) {
            exchanges->fetch_add(1);
        }
    }));
    SshEngine::getDefaultInstance()->connect(server->host(), server->port(), context, 10000);
    auto transport = context->getTransport();
    // 52 is SSH_MSG_USERAUTH_SUCCESS. Failing here returns before a thread exists, so no joinable
    // std::thread is destroyed.
    ASSERT_TRUE(signals->waitFor(52)) << server->readLog();

    std::atomic<bool> done{false};
    // Polls transport state while other threads post and keys change. The values are dropped; what
    // matters is that the calls overlap with that work.
    std::thread reader([&] {
        while (!done) {
            (void)transport->getNegotiated();
            (void)transport->getState();
            (void)transport->wantsToWrite();
        }
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs; it
        // picks this poster's message size.
        posters.emplace_back([&, t] {
            for (int i = 0; i < 150; ++i) {
                transport->postMessage(ignore(300 + 97 * t));
            }
        });
    }
    // Joining first makes the global request below the last message posted, behind all the ignored
    // ones.
    for (auto& p : posters) {
        p.join();
    }
    ByteArrayWriter w;
    // SSH_MSG_GLOBAL_REQUEST with want-reply set. The server handles messages in order, so its
    // answer, 82 (SSH_MSG_REQUEST_FAILURE), shows that it got through everything posted before.
    w.write(80);
    w.writeString("keepalive@openssh.com");
    w.writeBoolean(true);
    transport->postMessage(std::make_shared<ByteArrayMessage>(w.toByteArray()));
    EXPECT_TRUE(signals->waitFor(82)) << server->readLog();
    done = true;
    reader.join();
    // One exchange belongs to the connection's start, so two or more prove at least one re-key.
    EXPECT_GE(exchanges->load(), 2);
    transport->disconnect(TransportProtocol::BY_APPLICATION, "By Application");
    EXPECT_TRUE(transport->getDisconnectFuture()->waitFor(5000).isDone());
    const auto errors = server->protocolErrors();
    // The streamed text is evaluated only when the expectation fails, so front() is not reached
    // with an empty list.
    EXPECT_TRUE(errors.empty()) << errors.front();
}

// Socket events run on the selector thread while a connection's socket queue is idle; a close
// they lead to does not: its listeners may wait, and the selector serves other connections.
TEST(TransportConcurrency, AWaitingCloseListenerDoesNotHoldUpTheSelectorsOtherConnections) {
    TARNWELL_REQUIRE_SSH_SERVER();
    auto server = SshTestServer::sshd();
    auto engine = SshEngine::create();
    // One transfer thread puts both connections on the same selector; the assertion on
    // getSelectorThread() below confirms it, as the test would prove nothing otherwise.
    ASSERT_TRUE(engine->startup({{"tarnwell.config.transfer.threads", "1"}}));
    struct Case {
        const char* name;
        std::function<void(TransportProtocolClient&)> end;
    };
    const std::vector<Case> cases{
        {"the stream ends (read on the selector)",
         [](TransportProtocolClient& t) {
             // Shutting down only the local read side makes the next read report end of stream,
             // without the server taking part.
             ASSERT_EQ(::shutdown(t.getSocketConnection()->getSocketChannel()->fd(), SHUT_RD), 0);
         }},
        {"our DISCONNECT (written on the selector)",
         [](TransportProtocolClient& t) {
             t.disconnect(TransportProtocol::BY_APPLICATION, "By Application");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = login(*server, {}, engine);
        auto b = login(*server, {}, engine);
        ASSERT_TRUE(a && b) << server->readLog();
        ASSERT_EQ(a->transport->getSocketConnection()->getSelectorThread(),
                  b->transport->getSocketConnection()->getSelectorThread());

        std::promise<void> bDone;
        // Blocks inside A's close until B has finished its work or 10 seconds pass. sawB stays
        // false on a timeout, which is how a held-up selector shows. Both promises can be set once
        // only, so complete() must run once per listener.
        struct Waiting : RequestFutureListener {
            std::shared_future<void> until;
            std::promise<void> entered;
            std::promise<void> left;
            std::atomic<bool> sawB{false};
            void complete(RequestFuture&) override {
                entered.set_value();
                sawB = until.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
                left.set_value();
            }
        };
        auto listener = std::make_shared<Waiting>();
        // The future to wait on must be in place before the listener is added, since complete()
        // may run on another thread from then on.
        listener->until = bDone.get_future().share();
        auto entered = listener->entered.get_future();
        auto left = listener->left.get_future();
        a->transport->getDisconnectFuture()->addFutureListener(listener);
        c.end(*a->transport);
        // From here A's listener is known to be blocked, so B's command below really runs during
        // the wait.
        ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);

        auto session = b->session();
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->executeCommand("echo through")->waitFor(10000).isSuccess());
        std::string out;
        std::vector<std::uint8_t> buf(256);
        // A read may return only part of the output, so pieces are gathered until a read gives
        // zero or less.
        for (int n; (n = session->getInputStream().read(buf, std::chrono::seconds(10))) > 0;) {
            out.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
        }
        EXPECT_EQ(out, "through\n");
        // Set only after B's whole round trip, so a listener that saw it was still waiting while B
        // was served.
        bDone.set_value();
        // The listener's own thread records what it saw once it is woken.
        ASSERT_EQ(left.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        a.reset();
        b.reset();
        // The listener's own thread sets the flag once B's end wakes it.
        ASSERT_EQ(left.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(listener->sawB) << "the other connection waited for the close listener";
    }
    engine->shutdownNow(false, 0);
}

}  // namespace
}  // namespace tarnwell::ssh::test
