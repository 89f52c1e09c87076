/*
 * Takes the proxy handshake through real proxy processes and checks what arrives from the far end.
 * A table gives each case a program, a proxy type, a way to start it, credentials and the expected
 * error, if one is due. One loop skips programs that cannot run, connects, performs the handshake
 * and reads the target's banner from the same socket. The targets speak first, so a handshake that
 * read beyond the proxy's answer would swallow banner bytes and fail the comparison. A last test
 * meets a listener that never answers.
 */
#include "ProxyServers.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <thread>

#include "ssh/common/Exceptions.h"
#include "ssh/transport/ProxyHandshake.h"
#include "ssh/transport/SocketChannel.h"
#include "support/SshTestServer.h"

namespace tarnwell::ssh {
namespace {

using test::ProxyServer;

class ProxyContext : public ProtocolContext {
  public:
    std::shared_ptr<ProtocolEngine> createEngine(std::shared_ptr<ConnectRequestFuture>) override {
        return nullptr;
    }
};

// A target that speaks first, as an SSH server does, then echoes.
class BannerServer {
  public:
    static constexpr const char* BANNER = "SSH-2.0-BannerServer_1.0\r\n";

    // The listener is bound before the thread starts, so port() is valid as soon as the object
    // exists.
    BannerServer() : listener_(ServerSocketChannel::bind("127.0.0.1", 0, 8)) {
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    int port() const { return listener_->localAddress().port(); }

  private:
    // Serves one client at a time; further connections wait in the listener's backlog.
    void serve(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            pollfd p{listener_->fd(), POLLIN, 0};
            // The short wait brings the loop back to the stop request, so an idle server ends
            // within about 50 ms.
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            auto client = listener_->accept();
            if (!client) {
                continue;
            }
            const int fd = client->fd();
            ::send(fd, BANNER, std::strlen(BANNER), MSG_NOSIGNAL);
            char buf[256];
            pollfd c{fd, POLLIN, 0};
            // Two seconds without data end the session, which frees the thread for the next
            // client. A stop request during this wait is noticed only after it.
            while (!stop.stop_requested() && ::poll(&c, 1, 2000) > 0) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    break;
                }
                ::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
            client->close();
        }
    }

    std::shared_ptr<ServerSocketChannel> listener_;
    // Declared after the listener so that it is destroyed first: its destructor requests the stop
    // and joins while the listener still exists.
    std::jthread thread_;
};

// One read may bring only part of the data, so it repeats until `want` bytes are there. The result
// can be longer than `want`, since a read takes up to 256 bytes, or shorter after five silent
// seconds, a close or an error.
std::string readSome(int fd, std::size_t want) {
    std::string got;
    char buf[256];
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) {
            break;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// The user "account" is a marker: the loop replaces it with the shared system account, and an
// empty password then means that account's own password.
struct Case {
    std::string name;
    std::string program;
    ProxyType type;
    // Receives the target's port because tinyproxy's configuration must name the port it allows;
    // the other starters ignore it.
    std::function<std::unique_ptr<ProxyServer>(int targetPort)> start;
    std::string user, password;
    std::string failure;  // empty: the tunnel must work
};

const ProxyServer::Credentials kCredentials{"tw-proxy", "s3cret-pw"};

// dante checks the username method against the system's accounts: the shared test account.
ProxyServer::Credentials accountCredentials() {
    const auto& account = test::testAccount();
    return {account.user, account.password};
}

std::vector<Case> cases() {
    // The refused-port case allows only `port + 1`, so the request for the real target port gets a
    // 403. Of the password failures, a wrong one is rejected by the proxy, while a missing one
    // fails as soon as the proxy chooses the user name method.
    return {
        {"dante socks4", "danted", ProxyType::SOCKS4, [](int) { return ProxyServer::dante(); }, "",
         "", ""},
        {"dante socks5", "danted", ProxyType::SOCKS5, [](int) { return ProxyServer::dante(); }, "",
         "", ""},
        {"dante socks5 with the username method", "danted", ProxyType::SOCKS5,
         [](int) { return ProxyServer::dante(true); }, "account", "", ""},
        {"dante username method, wrong password", "danted", ProxyType::SOCKS5,
         [](int) { return ProxyServer::dante(true); }, "account", "wrong",
         "SOCKS5 server refused the user name and password"},
        {"microsocks socks5", "microsocks", ProxyType::SOCKS5,
         [](int) { return ProxyServer::microsocks(); }, "", "", ""},
        {"microsocks socks5 with password", "microsocks", ProxyType::SOCKS5,
         [](int) { return ProxyServer::microsocks(kCredentials); }, kCredentials.user,
         kCredentials.password, ""},
        {"microsocks wrong password", "microsocks", ProxyType::SOCKS5,
         [](int) { return ProxyServer::microsocks(kCredentials); }, kCredentials.user, "wrong",
         "SOCKS5 server refused the user name and password"},
        {"microsocks password but none configured", "microsocks", ProxyType::SOCKS5,
         [](int) { return ProxyServer::microsocks(kCredentials); }, "", "",
         "SOCKS5 server asks for a user name and password and none is configured"},
        {"tinyproxy http", "tinyproxy", ProxyType::HTTP,
         [](int port) { return ProxyServer::tinyproxy(port); }, "", "", ""},
        {"tinyproxy basic auth", "tinyproxy", ProxyType::HTTP,
         [](int port) { return ProxyServer::tinyproxy(port, kCredentials); }, kCredentials.user,
         kCredentials.password, ""},
        {"tinyproxy 407", "tinyproxy", ProxyType::HTTP,
         [](int port) { return ProxyServer::tinyproxy(port, kCredentials); }, "", "",
         "Invalid HTTP proxy response! HTTP/1.0 407 Proxy Authentication Required"},
        {"tinyproxy refused port", "tinyproxy", ProxyType::HTTP,
         [](int port) { return ProxyServer::tinyproxy(port + 1); }, "", "",
         "Invalid HTTP proxy response! HTTP/1.0 403 Access violation"},
        {"node one-write http", "node", ProxyType::HTTP,
         [](int) { return ProxyServer::oneWriteHttp(); }, "", "", ""},
    };
}

void tunnelThroughEachProxy(int targetPort, const std::string& banner, bool echoes) {
    for (const auto& c : cases()) {
        // Adds the case's name to a failure message, since all cases share the same checks.
        SCOPED_TRACE(c.name);
        if (auto reason = ProxyServer::unavailableReason(c.program)) {
            std::cout << "skipping " << c.name << ": " << *reason << std::endl;
            continue;
        }
        auto proxy = c.start(targetPort);
        ProxyContext context;
        context.setProxyType(c.type);
        context.setProxyHostname("127.0.0.1");
        context.setProxyPort(proxy->port());
        // The account is looked up here and not in the table, because asking for it can create it
        // or throw. By now the program is known to be able to run.
        if (c.user == "account") {
            const auto account = accountCredentials();
            context.setProxyUsername(account.user);
            context.setProxyPassword(c.password.empty() ? account.password : c.password);
        } else {
            context.setProxyUsername(c.user);
            context.setProxyPassword(c.password);
        }
        auto channel = SocketChannel::connect("127.0.0.1", proxy->port(), 5000);
        try {
            performProxyHandshake(*channel, context, "127.0.0.1", targetPort, 10000);
            // Reached when the handshake succeeded, so a case that should have failed is reported
            // here.
            EXPECT_EQ(c.failure, "") << proxy->readLog();
        } catch (const IOException& e) {
            // A working case has an empty expected text, so an exception in it mismatches and is
            // shown with the proxy's log.
            EXPECT_EQ(c.failure, e.what()) << proxy->readLog();
            channel->close();
            continue;
        }
        // The read may return more than the banner, as with sshd, whose line goes on after the
        // compared prefix.
        EXPECT_EQ(readSome(channel->fd(), banner.size()).substr(0, banner.size()), banner);
        if (echoes) {
            ::send(channel->fd(), "ping", 4, MSG_NOSIGNAL);
            EXPECT_EQ(readSome(channel->fd(), 4), "ping");
        }
        channel->close();
    }
}

TEST(ProxyServersTest, EachProxyTunnelsToTheTargetWithNothingLost) {
    BannerServer target;
    tunnelThroughEachProxy(target.port(), BannerServer::BANNER, true);
}

TEST(ProxyServersTest, EachProxyReachesSshd) {
    TARNWELL_REQUIRE_SSH_SERVER();
    auto sshd = test::SshTestServer::sshd();
    // Only the start of the line is compared because the version follows it. No echo is expected,
    // since sshd would take "ping" as protocol input.
    tunnelThroughEachProxy(sshd->port(), "SSH-2.0-OpenSSH", false);
}

TEST(ProxyServersTest, AProxyThatNeverAnswersTimesOut) {
    // A listener that accepts (through its backlog) and never speaks.
    auto silent = ServerSocketChannel::bind("127.0.0.1", 0, 8);
    ProxyContext context;
    context.setProxyType(ProxyType::SOCKS5);
    context.setProxyHostname("127.0.0.1");
    context.setProxyPort(silent->localAddress().port());
    auto channel = SocketChannel::connect("127.0.0.1", silent->localAddress().port(), 5000);
    const auto start = std::chrono::steady_clock::now();
    // The handshake is given 300 ms. The bound of three seconds leaves room for a slow machine and
    // still shows that the limit was applied; connecting is not part of the measured time.
    EXPECT_THROW(performProxyHandshake(*channel, context, "127.0.0.1", 22, 300), IOException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace tarnwell::ssh
