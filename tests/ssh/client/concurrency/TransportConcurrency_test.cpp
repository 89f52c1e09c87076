// Messages posted from several threads while both sides re-key, against a real sshd.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ssh/client/ClientTestSupport.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Event.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/EventListener.h"
#include "ssh/transport/SshEngine.h"
#include "support/SshTestServer.h"
#include "support/StopEngineAtExit.h"

namespace tarnwell::ssh::test {
namespace {

using tarnwell::test::SshTestServer;

std::shared_ptr<SshMessage> ignore(std::size_t n) {
    ByteArrayWriter w;
    w.write(2);
    w.writeBinaryString(std::vector<std::uint8_t>(n, 0x33));
    return std::make_shared<ByteArrayMessage>(w.toByteArray());
}

TEST(TransportConcurrency, PostersOnManyThreadsDuringReKeys) {
    TARNWELL_REQUIRE_SSH_SERVER();
    auto server = SshTestServer::sshd({"RekeyLimit 32K"});
    auto context = SshClientContext::create();
    context->setHostKeyVerification(std::make_shared<RecordingVerification>());
    context->setKeyExchangePacketLimit(100);
    auto signals = std::make_shared<Signals>();
    const auto& account = tarnwell::test::testAccount();
    context->setAuthenticationServiceFactory([signals, account](TransportProtocolClient& t) {
        return std::make_shared<ProbeService>(t, signals, account.user, account.password);
    });
    auto exchanges = std::make_shared<std::atomic<int>>(0);
    context->addConnectionEventListener(makeEventListener([exchanges](const Event& e) {
        if (e.getId() == EventCodes::EVENT_KEY_EXCHANGE_COMPLETE) {
            exchanges->fetch_add(1);
        }
    }));
    SshEngine::getDefaultInstance()->connect(server->host(), server->port(), context, 10000);
    auto transport = context->getTransport();
    ASSERT_TRUE(signals->waitFor(52)) << server->readLog();

    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            (void)transport->getNegotiated();
            (void)transport->getState();
            (void)transport->wantsToWrite();
        }
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < 150; ++i) {
                transport->postMessage(ignore(300 + 97 * t));
            }
        });
    }
    for (auto& p : posters) {
        p.join();
    }
    ByteArrayWriter w;
    w.write(80);
    w.writeString("keepalive@openssh.com");
    w.writeBoolean(true);
    transport->postMessage(std::make_shared<ByteArrayMessage>(w.toByteArray()));
    EXPECT_TRUE(signals->waitFor(82)) << server->readLog();
    done = true;
    reader.join();
    EXPECT_GE(exchanges->load(), 2);
    transport->disconnect(TransportProtocol::BY_APPLICATION, "By Application");
    EXPECT_TRUE(transport->getDisconnectFuture()->waitFor(5000).isDone());
    const auto errors = server->protocolErrors();
    EXPECT_TRUE(errors.empty()) << errors.front();
}

}  // namespace
}  // namespace tarnwell::ssh::test
