#pragma once

// A password login to a real server with data flowing across re-keys, for the key-exchange and
// proxy tests.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "ssh/client/ClientTestSupport.h"
#include "ssh/common/Event.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/EventListener.h"
#include "ssh/transport/SshEngine.h"
#include "support/SshTestServer.h"

namespace tarnwell::ssh::test {

struct Login {
    std::shared_ptr<SshClientContext> context;
    std::shared_ptr<Signals> signals = std::make_shared<Signals>();
    std::shared_ptr<std::atomic<int>> exchanges = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<TransportProtocolClient> transport;

    ~Login() {
        if (transport) {
            transport->disconnect(TransportProtocol::BY_APPLICATION, "By Application");
            transport->getDisconnectFuture()->waitFor(5000);
        }
    }
};

// Connects with only `kex` offered (every method when empty) and logs in with the test account's
// password. `setup` may change the context before the connect (a proxy, sizes).
inline std::unique_ptr<Login> login(const std::string& host, int port, const std::string& kex,
                             const std::function<void(SshClientContext&)>& setup = {}) {
    auto l = std::make_unique<Login>();
    l->context = SshClientContext::create();
    l->context->setHostKeyVerification(std::make_shared<RecordingVerification>());
    if (!kex.empty()) {
        l->context->keyExchanges().removeAllBut(kex);
        l->context->setPreferredKeyExchange(kex);
    }
    l->context->setKeyExchangePacketLimit(100);
    const auto& account = tarnwell::test::testAccount();
    auto signals = l->signals;
    l->context->setAuthenticationServiceFactory(
        [signals, account](TransportProtocolClient& transport) {
            return std::make_shared<ProbeService>(transport, signals, account.user,
                                                  account.password);
        });
    auto exchanges = l->exchanges;
    l->context->addConnectionEventListener(makeEventListener([exchanges](const Event& e) {
        if (e.getId() == EventCodes::EVENT_KEY_EXCHANGE_COMPLETE) {
            exchanges->fetch_add(1);
        }
    }));
    if (setup) {
        setup(*l->context);
    }
    SshEngine::getDefaultInstance()->connect(host, port, l->context, 10000);
    l->transport = l->context->getTransport();
    return l;
}

// Logged in, about 600 KB through at least two re-keys, then a global request answered.
inline void expectWorkingSession(Login& l, const std::string& kex,
                          const std::function<std::string()>& log) {
    ASSERT_TRUE(l.signals->waitFor(52, std::chrono::seconds(30))) << log();
    if (!kex.empty()) {
        EXPECT_EQ(l.transport->getNegotiated().keyExchange, kex);
    }
    std::vector<std::uint8_t> filler(997, 0x5A);
    for (int i = 0; i < 250; ++i) {
        ByteArrayWriter w;
        w.write(2);
        w.writeBinaryString(filler);
        l.transport->postMessage(std::make_shared<ByteArrayMessage>(w.toByteArray()));
    }
    ByteArrayWriter w;
    w.write(80);
    // A request no server knows: every server answers it with a failure.
    w.writeString("no-such-request@tarnwell.test");
    w.writeBoolean(true);
    l.transport->postMessage(std::make_shared<ByteArrayMessage>(w.toByteArray()));
    ASSERT_TRUE(l.signals->waitFor(82, std::chrono::seconds(60))) << log();
    EXPECT_GE(l.exchanges->load(), 3) << log();
}

}  // namespace tarnwell::ssh::test
