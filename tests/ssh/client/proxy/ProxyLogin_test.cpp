// Logins to sshd through real SOCKS4, SOCKS5 and HTTP proxies on loopback.

#include <gtest/gtest.h>

#include "ProxyServers.h"
#include "ssh/client/kex/ServerLogin.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh::test {
namespace {

using tarnwell::test::ProxyServer;
using tarnwell::test::SshTestServer;

// Shared by the proxies that take a login at start (microsocks and tinyproxy) and by the client
// context, so both ends hold the same pair.
const ProxyServer::Credentials kCredentials{"tw-proxy", "s3cret-pw"};

struct Row {
    std::string name;
    std::string program;
    ProxyType type;
    // Runs inside the test body, so listing the rows starts no proxy. The tinyproxy rows are the
    // ones that use the port argument.
    std::function<std::unique_ptr<ProxyServer>(int sshdPort)> start;
    bool withCredentials = false;  // kCredentials, or the test account for dante
};

// gtest finds this overload by argument-dependent lookup and prints the row's name instead of the
// raw bytes of the struct.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class ProxyLogin : public ::testing::TestWithParam<Row> {};

TEST_P(ProxyLogin, LogsInToSshdThroughTheProxy) {
    TARNWELL_REQUIRE_SSH_SERVER();
    const auto& row = GetParam();
    if (auto reason = ProxyServer::unavailableReason(row.program)) {
        GTEST_SKIP() << *reason;
    }
    auto sshd = SshTestServer::sshd();
    auto proxy = row.start(sshd->port());
    // The host and port given to login() are those of sshd. The proxy's own address is set in the
    // context, so the target stays the same for every proxy type.
    auto l = login(sshd->host(), sshd->port(), "", [&](SshClientContext& c) {
        c.setProxyType(row.type);
        c.setProxyHostname("127.0.0.1");
        c.setProxyPort(proxy->port());
        if (row.withCredentials) {
            // dante(true) is started without a credential pair, unlike the other two, so its
            // client logs in with the test account.
            const bool system = row.program == "danted";
            c.setProxyUsername(system ? tarnwell::test::testAccount().user : kCredentials.user);
            c.setProxyPassword(system ? tarnwell::test::testAccount().password
                                      : kCredentials.password);
        }
    });
    // A failure can lie on either hop, so the diagnostic text joins the proxy's log and sshd's
    // log.
    expectWorkingSession(*l, "", [&] { return proxy->readLog() + sshd->readLog(); });
    EXPECT_TRUE(sshd->protocolErrors().empty()) << sshd->readLog();
}

// A row that ends in true must also start its proxy with authentication on, since the flag changes
// only what the client sends.
std::vector<Row> rows() {
    return {
        {"dante_socks4", "danted", ProxyType::SOCKS4, [](int) { return ProxyServer::dante(); }},
        {"dante_socks5", "danted", ProxyType::SOCKS5, [](int) { return ProxyServer::dante(); }},
        {"dante_socks5_username", "danted", ProxyType::SOCKS5,
         [](int) { return ProxyServer::dante(true); }, true},
        {"microsocks", "microsocks", ProxyType::SOCKS5,
         [](int) { return ProxyServer::microsocks(); }},
        {"microsocks_password", "microsocks", ProxyType::SOCKS5,
         [](int) { return ProxyServer::microsocks(kCredentials); }, true},
        {"tinyproxy", "tinyproxy", ProxyType::HTTP,
         [](int port) { return ProxyServer::tinyproxy(port); }},
        {"tinyproxy_basic_auth", "tinyproxy", ProxyType::HTTP,
         [](int port) { return ProxyServer::tinyproxy(port, kCredentials); }, true},
        {"one_write_http", "node", ProxyType::HTTP, [](int) { return ProxyServer::oneWriteHttp(); }},
    };
}

// gtest needs these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Proxies, ProxyLogin, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// The proxy demands kCredentials but the context has none, so the CONNECT gets a 407, whose status
// line must appear in the exception text.
TEST(ProxyLoginRefusals, TheConnectRaisesTheProxysRefusal) {
    TARNWELL_REQUIRE_SSH_SERVER();
    if (auto reason = ProxyServer::unavailableReason("tinyproxy")) {
        GTEST_SKIP() << *reason;
    }
    auto sshd = SshTestServer::sshd();
    auto proxy = ProxyServer::tinyproxy(sshd->port(), kCredentials);
    auto context = SshClientContext::create();
    context->setProxyType(ProxyType::HTTP);
    context->setProxyHostname("127.0.0.1");
    context->setProxyPort(proxy->port());
    try {
        SshEngine::getDefaultInstance()->connect(sshd->host(), sshd->port(), context, 5000);
        ADD_FAILURE() << "connected without credentials";
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Invalid HTTP proxy response! HTTP/1.0 407 Proxy Authentication Required");
    }
}

}  // namespace
}  // namespace tarnwell::ssh::test
