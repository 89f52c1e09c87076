/*
 * Logs in to a test server with one hand-built password request and returns the open connection.
 * login() gives the context a factory that makes a LoginService for the transport, connects, and
 * blocks on a future it shares with that service. The service completes the future on success,
 * failure or stop. It installs the connection protocol before it reports success, so channels can
 * be opened as soon as login() returns. The resulting Login holds the context, transport and
 * connection together and disconnects when destroyed.
 */
#pragma once

// A password login over the real transport after which the client connection protocol takes
// over, as after a real authentication; for the session tests and the channel benchmark.

#include <functional>
#include <memory>

#include "ClientTestSupport.h"
#include "ssh/client/ConnectionProtocolClient.h"
#include "ssh/client/SessionChannelNG.h"
#include "ssh/client/SshClientContext.h"
#include "ssh/client/TransportProtocolClient.h"
#include "ssh/connection/ChannelRequestFuture.h"
#include "ssh/transport/SshEngine.h"
#include "support/SshTestServer.h"

namespace tarnwell::ssh::test {

// Password login; on success the client connection protocol takes over.
class LoginService : public Service {
  public:
    // Needs a transport already owned by a shared_ptr, or shared_from_this() throws. Only a weak
    // reference is kept, so the service does not keep its transport alive.
    LoginService(TransportProtocolClient& transport, std::shared_ptr<ChannelRequestFuture> done)
        : transport_(std::static_pointer_cast<TransportProtocolClient>(transport.shared_from_this())),
          done_(std::move(done)) {}
    bool getIdleLog() override { return false; }
    int getIdleTimeoutSeconds() override { return 0; }
    bool idle() override { return false; }
    void stop() override { done_->done(false); }
    void start() override {
        ByteArrayWriter w;
        // 50 is SSH_MSG_USERAUTH_REQUEST. The fields must follow in this order: user, service,
        // method, then false for "not a password change", then the password.
        w.write(50);
        w.writeString(tarnwell::test::testAccount().user);
        w.writeString("ssh-connection");
        w.writeString("password");
        w.writeBoolean(false);
        w.writeString(tarnwell::test::testAccount().password);
        if (auto t = transport_.lock()) {
            t->postMessage(std::make_shared<ByteArrayMessage>(w.toByteArray()));
        }
    }
    bool processMessage(std::vector<std::uint8_t>&& message) override {
        const int id = message[0];
        auto t = transport_.lock();
        if (id == 52 && t) {
            // On success (52) the order counts: compression and the new protocol are in place
            // before done() releases the thread waiting in login().
            t->enablePostAuthCompression();
            ConnectionProtocolClient::install(*t);
            done_->done(true);
        } else if (id == 51) {
            done_->done(false);
        }
        // Claims 50 to 53, so a banner (53) is consumed without any action. The message must not
        // be empty.
        return id >= 50 && id <= 53;
    }

  private:
    std::weak_ptr<TransportProtocolClient> transport_;
    std::shared_ptr<ChannelRequestFuture> done_;
};

struct Login {
    std::shared_ptr<SshClientContext> context;
    std::shared_ptr<TransportProtocolClient> transport;
    std::shared_ptr<Connection> connection;
    ~Login() {
        if (transport) {
            transport->disconnect(11, "By Application");
            transport->getDisconnectFuture()->waitFor(5000);
        }
    }
    std::shared_ptr<SessionChannelNG> session() { return openSessionChannel(*connection, 10000); }
};

inline std::unique_ptr<Login> login(const tarnwell::test::SshTestServer& server,
                                    const std::function<void(SshClientContext&)>& setup = {},
                                    std::shared_ptr<SshEngine> engine = nullptr) {
    auto l = std::make_unique<Login>();
    l->context = SshClientContext::create();
    l->context->setHostKeyVerification(std::make_shared<RecordingVerification>(true));
    auto done = std::make_shared<ChannelRequestFuture>();
    l->context->setAuthenticationServiceFactory([done](TransportProtocolClient& t) {
        return std::make_shared<LoginService>(t, done);
    });
    if (setup) {
        setup(*l->context);
    }
    (engine ? engine : SshEngine::getDefaultInstance())
        ->connect(server.host(), server.port(), l->context, 10000);
    l->transport = l->context->getTransport();
    done->waitFor(20000);
    // On failure the Login is destroyed here, and its destructor disconnects the transport if
    // there is one.
    if (!done->isSuccess() || !l->transport) {
        return nullptr;
    }
    l->connection = l->transport->getConnectionEntry();
    return l;
}

}  // namespace tarnwell::ssh::test
