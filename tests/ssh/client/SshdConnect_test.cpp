// The client transport against real servers: every algorithm row reaches SERVICE_ACCEPT.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>

#include "ClientTestSupport.h"
#include "ssh/client/KnownHostsVerification.h"
#include "ssh/common/AdaptiveConfiguration.h"
#include "ssh/common/Event.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/EventListener.h"
#include "ssh/common/SignaturePolicy.h"
#include "ssh/transport/SshEngine.h"
#include "support/SshTestServer.h"

namespace tarnwell::ssh::test {
namespace {

using tarnwell::test::SshTestServer;

// One client connection and what the tests observe about it. The signals and the counter are held
// by shared pointers because callbacks registered in open keep their own references, so a late
// callback never touches a destroyed Session.
struct Session {
    std::shared_ptr<SshClientContext> context;
    std::shared_ptr<RecordingVerification> verification;
    std::shared_ptr<Signals> signals = std::make_shared<Signals>();
    std::shared_ptr<TransportProtocolClient> transport;
    std::shared_ptr<ConnectRequestFuture> future;
    std::shared_ptr<std::atomic<int>> exchanges = std::make_shared<std::atomic<int>>(0);

    // Disconnects and then waits up to five seconds, before the members are released. Tests that
    // read the server's protocol errors close the Session's scope first, so the log they check
    // also covers the disconnect.
    ~Session() {
        if (transport) {
            transport->disconnect(TransportProtocol::BY_APPLICATION, "By Application");
            transport->getDisconnectFuture()->waitFor(5000);
        }
    }
};

// Builds a context, starts a connect and returns without checking the outcome; callers wait on the
// signals for a message number or on the future for a failure. With login false the probe service
// gets an empty user and password, and acceptKey sets the answer of the recording verification.
std::unique_ptr<Session> open(const SshTestServer& server,
                              const std::function<void(SshClientContext&)>& setup = {},
                              bool login = false, bool acceptKey = true) {
    auto session = std::make_unique<Session>();
    session->context = SshClientContext::create();
    session->verification = std::make_shared<RecordingVerification>(acceptKey);
    session->context->setHostKeyVerification(session->verification);
    // The lambda below captures this copy of the shared pointer rather than the Session, so the
    // factory does not depend on the Session's lifetime.
    auto signals = session->signals;
    std::string user, password;
    if (login) {
        user = tarnwell::test::testAccount().user;
        password = tarnwell::test::testAccount().password;
    }
    session->context->setAuthenticationServiceFactory(
        [signals, user, password](TransportProtocolClient& transport) {
            return std::make_shared<ProbeService>(transport, signals, user, password);
        });
    auto exchanges = session->exchanges;
    // Counts the first key exchange as well as later ones, so a connection that has re-keyed twice
    // reads 3.
    session->context->addConnectionEventListener(makeEventListener([exchanges](const Event& e) {
        if (e.getId() == EventCodes::EVENT_KEY_EXCHANGE_COMPLETE) {
            exchanges->fetch_add(1);
        }
    }));
    // Runs after the defaults are in place and before the connect, so a test can replace any of
    // them, as the known hosts tests do with the host key verification. Session::verification then
    // still points at the recording one, which the context no longer holds.
    if (setup) {
        setup(*session->context);
    }
    session->future = SshEngine::getDefaultInstance()->connect(server.host(), server.port(),
                                                               session->context, 10000);
    session->transport = session->context->getTransport();
    return session;
}

// Call this once the session has ended. The streamed text is evaluated only when the expectation
// fails, so errors.front() is not reached with an empty list.
void expectNoProtocolErrors(const SshTestServer& server) {
    const auto errors = server.protocolErrors();
    EXPECT_TRUE(errors.empty()) << errors.front() << "\n" << server.readLog();
}

// One case of the parameterised test: the sshd configuration lines, an optional change to the
// client context, and the single negotiated name to compare. An empty client function is skipped
// by open.
struct Row {
    const char* name;
    std::vector<std::string> serverConfig;
    std::function<void(SshClientContext&)> client;
    // Which negotiated name to check, and its value.
    std::string NegotiatedAlgorithms::*field;
    std::string expected;
    // When true, the test goes on past SERVICE_ACCEPT to a successful login and a request with its
    // answer.
    bool login = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Row's namespace;
// without it a failing row would be printed as raw bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name << " " << row.expected;
}

class SshdRows : public ::testing::TestWithParam<Row> {};

TEST_P(SshdRows, ReachesServiceAccept) {
    TARNWELL_REQUIRE_SSH_SERVER();
    const Row& row = GetParam();
    auto server = SshTestServer::sshd(row.serverConfig);
    {
        auto session = open(*server, row.client, row.login);
        // 6 is SSH_MSG_SERVICE_ACCEPT. It arrives only after the key exchange, so the negotiated
        // names read below are settled by then.
        ASSERT_TRUE(session->signals->waitFor(6)) << server->readLog();
        // The row's member pointer picks the field, so one test body can check a key exchange,
        // cipher, MAC, host key or compression name.
        EXPECT_EQ(session->transport->getNegotiated().*row.field, row.expected);
        EXPECT_EQ(session->transport->getState(), TransportProtocol::CONNECTED);
        EXPECT_TRUE(session->transport->isStrictKeyExchange());
        // Asserted rather than expected because the next check indexes the first element. One
        // entry means the key was verified once, for the one exchange so far.
        ASSERT_EQ(session->verification->hosts.size(), 1u);
        EXPECT_EQ(session->verification->hosts[0],
                  "[127.0.0.1]:" + std::to_string(server->port()));
        // 32 bytes is the length of a SHA-256 exchange hash, which serves as the session
        // identifier.
        EXPECT_EQ(session->transport->getSessionIdentifier().size(), 32u);
        // EXT_INFO's "server-sig-algs" reached this connection's policy.
        EXPECT_EQ(session->context->getPolicy<SignaturePolicy>()->getSupportedSignatures().count(
                      "rsa-sha2-512"),
                  1u);
        if (row.login) {
            // 52 is SSH_MSG_USERAUTH_SUCCESS.
            ASSERT_TRUE(session->signals->waitFor(52)) << server->readLog();
            // A global request and its answer through the compressed streams.
            ByteArrayWriter w;
            w.write(80);
            w.writeString("keepalive@openssh.com");
            // The want-reply flag. Without it the server would send no answer and the wait for 82,
            // SSH_MSG_REQUEST_FAILURE, would time out; a failure answer still proves both
            // directions work.
            w.writeBoolean(true);
            session->transport->postMessage(std::make_shared<ByteArrayMessage>(w.toByteArray()));
            EXPECT_TRUE(session->signals->waitFor(82)) << server->readLog();
        }
    }
    expectNoProtocolErrors(*server);
}

using N = NegotiatedAlgorithms;

// Makes a row steered by the server alone: no client change and no login. The main line goes ahead
// of the extra ones, so the hmac-sha1 row is configured with "MACs hmac-sha1", then "Ciphers
// aes128-ctr".
Row serverRow(const char* name, std::string line, std::string N::*field, std::string expected,
              std::vector<std::string> more = {}) {
    more.insert(more.begin(), std::move(line));
    return Row{name, std::move(more), {}, field, std::move(expected)};
}

std::vector<Row> rows() {
    std::vector<Row> r;
    r.push_back(serverRow("kex_curve25519", "KexAlgorithms curve25519-sha256", &N::keyExchange,
                          "curve25519-sha256"));
    r.push_back(serverRow("kex_curve25519_libssh", "KexAlgorithms curve25519-sha256@libssh.org",
                          &N::keyExchange, "curve25519-sha256@libssh.org"));
    // The server offers a single cipher per row, so the client either agrees on that name or fails
    // to connect.
    for (const char* cipher :
         {"aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-gcm@openssh.com",
          "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
        r.push_back(serverRow("cipher", std::string("Ciphers ") + cipher, &N::cipherCS, cipher));
    }
    for (const char* mac :
         {"hmac-sha1", "hmac-sha2-256", "hmac-sha2-512", "hmac-sha1-etm@openssh.com",
          "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "umac-64@openssh.com",
          "umac-128@openssh.com", "umac-64-etm@openssh.com", "umac-128-etm@openssh.com"}) {
        // The cipher is pinned to a CTR one because the GCM and ChaCha20-Poly1305 ciphers
        // authenticate packets themselves and would leave the MAC under test unused.
        r.push_back(serverRow("mac", std::string("MACs ") + mac, &N::macSC, mac,
                              {"Ciphers aes128-ctr"}));
    }
    // Both rsa-sha2 names use the same kind of RSA key and differ only in the signature hash.
    for (const char* key : {"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-256", "rsa-sha2-512"}) {
        r.push_back(serverRow("hostkey", std::string("HostKeyAlgorithms ") + key, &N::publicKey, key));
    }
    Row compression{"compression",
                    {"Compression yes"},
                    [](SshClientContext& c) {
                        c.setPreferredCompressionCS("zlib");
                        c.setPreferredCompressionSC("zlib");
                    },
                    &N::compressionSC,
                    "zlib@openssh.com",
                    true};
    r.push_back(compression);
    return r;
}

INSTANTIATE_TEST_SUITE_P(Algorithms, SshdRows, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string name = info.param.name;
                             name += "_";
                             name += info.param.expected;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

// Both sides have a reason to re-key: the server after 64K of data, the client through its packet
// limit of 100. The filler passes both several times over.
TEST(Sshd, RekeysWithDataFlowing) {
    TARNWELL_REQUIRE_SSH_SERVER();
    auto server = SshTestServer::sshd({"RekeyLimit 64K"});
    {
        auto session = open(*server, [](SshClientContext& c) { c.setKeyExchangePacketLimit(100); },
                            true);
        ASSERT_TRUE(session->signals->waitFor(52)) << server->readLog();
        // Copied before the filler so it can be compared after the re-keys. The identifier comes
        // from the first exchange and must not change with later ones.
        const auto sessionId = session->transport->getSessionIdentifier();
        std::vector<std::uint8_t> filler(997, 0x5A);
        for (int i = 0; i < 600; ++i) {
            ByteArrayWriter w;
            // 2 is SSH_MSG_IGNORE, which the server reads and drops. Each message is 1 + 4 + 997 =
            // 1002 bytes, so 600 of them carry 601,200 bytes, about nine times the server's 65,536
            // byte limit.
            w.write(2);
            w.writeBinaryString(filler);
            session->transport->postMessage(std::make_shared<ByteArrayMessage>(w.toByteArray()));
        }
        // Posted after the filler, so its answer shows that the connection still works in both
        // directions once the data has gone through.
        ByteArrayWriter w;
        w.write(80);
        w.writeString("keepalive@openssh.com");
        w.writeBoolean(true);
        session->transport->postMessage(std::make_shared<ByteArrayMessage>(w.toByteArray()));
        ASSERT_TRUE(session->signals->waitFor(82)) << server->readLog();
        // The first exchange plus at least two re-keys.
        EXPECT_GE(session->exchanges->load(), 3);
        EXPECT_EQ(session->transport->getSessionIdentifier(), sessionId);
        // Every re-key asked the verification again, under the same name.
        EXPECT_GE(session->verification->hosts.size(), 3u);
    }
    expectNoProtocolErrors(*server);
}

TEST(Sshd, RefusedHostKeyFailsTheConnect) {
    TARNWELL_REQUIRE_SSH_SERVER();
    // Declared before the session, so it is destroyed after it and the server is still there while
    // the Session disconnects.
    auto server = SshTestServer::sshd();
    auto session = open(*server, {}, false, false);
    // The result of the wait is ignored because isDone on the next line tells a connect that
    // failed from one that is still pending.
    session->future->waitFor(10000);
    ASSERT_TRUE(session->future->isDone());
    EXPECT_FALSE(session->future->isSuccess());
    const auto cause = session->future->getFailureCause();
    ASSERT_TRUE(cause);
    // The failure text has to name the refusal and carry the key's fingerprint, so that a user can
    // see which key was turned down.
    EXPECT_NE(describeException(cause).find("rejected"), std::string::npos)
        << describeException(cause);
    EXPECT_NE(describeException(cause).find("SHA256:"), std::string::npos);
    EXPECT_FALSE(session->signals->seen(6));
    EXPECT_TRUE(session->transport->getDisconnectFuture()->waitFor(5000).isDone());
}

TEST(Sshd, AChangedHostKeyIsRefusedByTheKnownHosts) {
    TARNWELL_REQUIRE_SSH_SERVER();
    // Runs only to supply a second ed25519 host key; no client connects to it.
    auto other = SshTestServer::sshd();
    // Pinned to ed25519 so the key presented has the same type as the recorded one. The refusal
    // then comes from a different key, not from a type missing in the file.
    auto server = SshTestServer::sshd({"HostKeyAlgorithms ssh-ed25519"});
    const auto file = server->dir() / "client_known_hosts";
    // Another server's key recorded under this server's name.
    {
        // The inner scope closes the stream, so the entry is on disk before the client reads the
        // file.
        std::ofstream out(file);
        out << "[127.0.0.1]:" << server->port() << " " << other->hostPublicKey("ed25519") << "\n";
    }
    auto session = open(*server, [&](SshClientContext& c) {
        c.setHostKeyVerification(std::make_shared<KnownHostsVerification>(file, std::vector<std::filesystem::path>{}));
    });
    session->future->waitFor(10000);
    ASSERT_TRUE(session->future->isDone());
    EXPECT_FALSE(session->future->isSuccess());
    EXPECT_NE(describeException(session->future->getFailureCause()).find("SHA256:"), std::string::npos)
        << describeException(session->future->getFailureCause());
    EXPECT_FALSE(session->signals->seen(6));

    // The same file with the right key lets the connection through.
    {
        // Opening the stream truncates the file, so the wrong entry is gone and only the right one
        // remains.
        std::ofstream out(file);
        out << "[127.0.0.1]:" << server->port() << " " << server->hostPublicKey("ed25519") << "\n";
    }
    auto again = open(*server, [&](SshClientContext& c) {
        c.setHostKeyVerification(std::make_shared<KnownHostsVerification>(file, std::vector<std::filesystem::path>{}));
    });
    EXPECT_TRUE(again->signals->waitFor(6)) << server->readLog();
}

// A host known by one key type only is met with that type, not refused for the default one.
TEST(Sshd, TheRecordedHostKeyTypeIsOfferedFirst) {
    TARNWELL_REQUIRE_SSH_SERVER();
    auto server = SshTestServer::sshd();
    // An RSA key can be used with either of two signature names, so that case accepts both, while
    // the ECDSA key has just one.
    const struct {
        const char* type;
        std::vector<std::string> negotiated;
    } cases[] = {
        {"ecdsa", {"ecdsa-sha2-nistp256"}},
        {"rsa", {"rsa-sha2-512", "rsa-sha2-256"}},
    };
    for (const auto& c : cases) {
        const auto file = server->dir() / (std::string("known_") + c.type);
        // The temporary stream is closed at the end of this statement, before open runs. Each type
        // has its own file, so the second case does not see the key recorded for the first.
        std::ofstream(file) << "[127.0.0.1]:" << server->port() << " " << server->hostPublicKey(c.type) << "\n";
        auto session = open(*server, [&](SshClientContext& ctx) {
            ctx.setHostKeyVerification(
                std::make_shared<KnownHostsVerification>(file, std::vector<std::filesystem::path>{}));
        });
        ASSERT_TRUE(session->signals->waitFor(6)) << c.type << "\n" << server->readLog();
        const std::string chosen = session->transport->getNegotiated().publicKey;
        EXPECT_NE(std::find(c.negotiated.begin(), c.negotiated.end(), chosen), c.negotiated.end())
            << c.type << ": " << chosen;
    }
    expectNoProtocolErrors(*server);
}

TEST(Sshd, IsolationLimitsTheChoiceToTheIsolatedNames) {
    TARNWELL_REQUIRE_SSH_SERVER();
    // The server keeps its default algorithm lists, so the narrow choice checked below comes from
    // the client's configuration.
    auto server = SshTestServer::sshd();
    {
        auto session = open(*server, [](SshClientContext& c) {
            c.setConfiguration(std::make_shared<AdaptiveConfiguration>(
                "isolated.cfg",
                "Isolate true\nIsolatedKex curve25519-sha256@libssh.org\nIsolatedCipher aes192-ctr\n"
                "IsolatedMac hmac-sha1\nIsolatedPublicKey ecdsa-sha2-nistp256\n"));
        });
        ASSERT_TRUE(session->signals->waitFor(6)) << server->readLog();
        const auto n = session->transport->getNegotiated();
        EXPECT_EQ(n.keyExchange, "curve25519-sha256@libssh.org");
        EXPECT_EQ(n.cipherCS, "aes192-ctr");
        // The isolated cipher is a CTR one, so this MAC is really used on the packets.
        EXPECT_EQ(n.macSC, "hmac-sha1");
        EXPECT_EQ(n.publicKey, "ecdsa-sha2-nistp256");
        EXPECT_EQ(n.compressionCS, "none");
    }
    expectNoProtocolErrors(*server);
}

// No algorithm is pinned on either side, so the test asks only that some key exchange was agreed
// and the transport is connected.
TEST(Dropbear, DefaultsReachServiceAccept) {
    TARNWELL_REQUIRE_DROPBEAR();
    auto server = SshTestServer::dropbear();
    {
        auto session = open(*server);
        ASSERT_TRUE(session->signals->waitFor(6)) << server->readLog();
        EXPECT_EQ(session->transport->getState(), TransportProtocol::CONNECTED);
        EXPECT_FALSE(session->transport->getNegotiated().keyExchange.empty());
    }
    expectNoProtocolErrors(*server);
}

}  // namespace
}  // namespace tarnwell::ssh::test
