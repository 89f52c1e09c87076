// Local and remote forwarding over TCP ports and Unix-domain sockets through real servers:
// sshd (direct-tcpip, direct-streamlocal, tcpip-forward, streamlocal-forward) and dropbear.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "ClientTestSupport.h"
#include "ForwardingPeers.h"
#include "ssh/client/DefaultSshClient.h"
#include "ssh/client/SshClientContext.h"
#include "ssh/common/SshException.h"
#include "ssh/common/UnauthorizedException.h"
#include "ssh/connection/CachingDataWindow.h"
#include "ssh/connection/ForwardingListeners.h"
#include "ssh/connection/ForwardingManager.h"
#include "ssh/connection/ForwardingPolicy.h"
#include "support/SshTestServer.h"

namespace tarnwell::ssh::test {
namespace {

using namespace std::chrono_literals;
using FP = ForwardingPolicy::ForwardingPermission;
using Protocol = ForwardingRequest::Protocol;

std::shared_ptr<DefaultSshClient> connectTo(const tarnwell::test::SshTestServer& server,
                                            std::function<void(SshClientContext&)> configure = {}) {
    // Loopback TCP listeners and Unix-domain sockets, with the window of ssh_connect's tunnels.
    auto policy = std::make_shared<ForwardingPolicy>(
        ForwardingPolicy::ForwardingPolicyBuilder::create()
            .addPermissions({FP::TCP, FP::UNIX_DOMAIN_SOCKET})
            .withWindow(UnsignedInteger32(ForwardingPolicy::TUNNEL_MAX_WINDOW),
                        UnsignedInteger32(ForwardingPolicy::DEFAULT_MIN_WINDOW))
            .build());
    return SshClientBuilder::create()
        .withTarget(server.host(), server.port())
        .withUsername(tarnwell::test::testAccount().user)
        .withPassword(platform::SecureString(tarnwell::test::testAccount().password))
        .withPolicies({policy})
        .onConfiguration([configure](SshClientContext& c) {
            c.setHostKeyVerification(std::make_shared<RecordingVerification>(true));
            if (configure) {
                configure(c);
            }
        })
        .build();
}

// Accepts one connection on the listener (within 30 s) on a thread of its own and hands it to
// serve; the socket is closed afterwards.
std::jthread serveOnce(int listener, std::function<void(int)> serve) {
    return std::jthread([listener, serve = std::move(serve)] {
        if (!waitFd(listener, POLLIN, 30000)) {
            return;
        }
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            serve(c);
            ::close(c);
        }
    });
}

// User and system time of this process so far, in seconds.
double cpuSeconds() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// SHA-256 of a stream, as hex.
class Sha256 {
  public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_, digest, &length);
        static const char* const digits = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < length; ++i) {
            out += digits[digest[i] >> 4];
            out += digits[digest[i] & 15];
        }
        return out;
    }

  private:
    EVP_MD_CTX* ctx_;
};

std::string sha256Of(const std::vector<std::uint8_t>& data) {
    Sha256 h;
    h.update(data.data(), data.size());
    return h.hex();
}

// Reads to the end of stream (at most `limitMs`): the count and SHA-256 of what came, as
// "<count>:<hex>", or a text saying what went wrong.
std::string readToEnd(int fd, int limitMs = 30000) {
    Sha256 h;
    std::vector<std::uint8_t> buf(256 * 1024);
    std::size_t total = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitFd(fd, POLLIN, static_cast<int>(left.count()))) {
            return "<read timed out after " + std::to_string(total) + " bytes>";
        }
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n == 0) {
            return std::to_string(total) + ":" + h.hex();
        }
        if (n < 0) {
            return "<read failed after " + std::to_string(total) + " bytes>";
        }
        h.update(buf.data(), static_cast<std::size_t>(n));
        total += static_cast<std::size_t>(n);
    }
}

// Writes all of data (blocking, bounded by the socket's waits); false when it could not.
bool sendAll(int fd, const std::vector<std::uint8_t>& data) {
    for (std::size_t sent = 0; sent < data.size();) {
        if (!waitFd(fd, POLLOUT, 30000)) {
            return false;
        }
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

ForwardingRequest tcp(const std::string& bind, int bindPort, int destinationPort,
                      const std::string& destination = "127.0.0.1") {
    return ForwardingRequest::builder()
        .withBindAddress(bind)
        .withBindPort(bindPort)
        .withDestination(destination, destinationPort)
        .build();
}

// A folder the test account's sshd session can create sockets in; removed afterwards.
struct SharedFolder {
    SharedFolder() {
        char pattern[] = "/tmp/tarnwell-fwd-XXXXXX";
        path = ::mkdtemp(pattern);
        ::chmod(path.c_str(), 0777);
    }
    ~SharedFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

class ForwardingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TARNWELL_REQUIRE_SSH_SERVER();
        server = tarnwell::test::SshTestServer::sshd({"StreamLocalBindUnlink yes"});
        client = connectTo(*server);
        ASSERT_TRUE(client->isAuthenticated());
    }
    void TearDown() override {
        if (client) {
            client->close();
        }
        if (server) {
            EXPECT_TRUE(server->protocolErrors().empty()) << server->readLog();
        }
    }
    std::unique_ptr<tarnwell::test::SshTestServer> server;
    std::shared_ptr<DefaultSshClient> client;
};

TEST_F(ForwardingTest, LocalTcpTunnelCarriesDataBothWaysAndKeepsTheReplyAfterAHalfClose) {
    DigestServer destination;
    auto handle = client->bindLocal(tcp("127.0.0.1", 0, destination.port()));
    ASSERT_TRUE(handle->boundPort());
    EXPECT_GT(*handle->boundPort(), 0);
    EXPECT_FALSE(handle->boundPath());

    // Several at once, large enough to cross every window and buffer several times.
    std::vector<std::thread> users;
    std::vector<std::string> replies(4), expected(4);
    for (int i = 0; i < 4; ++i) {
        users.emplace_back([&, i] {
            auto data = randomBytes(1500000 + 997 * i, i);
            expected[i] = digestOf(data);
            int fd = connectTcp(*handle->boundPort());
            replies[i] = fd < 0 ? "<connect failed>" : sendHalfCloseAndRead(fd, data);
            if (fd >= 0) {
                ::close(fd);
            }
        });
    }
    for (auto& u : users) {
        u.join();
    }
    EXPECT_EQ(replies, expected);

    // The bound port is taken now; the same request conflicts, port 0 does not.
    try {
        client->bindLocal(tcp("127.0.0.1", *handle->boundPort(), destination.port()));
        ADD_FAILURE() << "a second bind of the same port succeeded";
    } catch (const SshException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "127.0.0.1:" + std::to_string(*handle->boundPort()) + " already in use");
        EXPECT_EQ(e.getReason(), SshException::FORWARDING_ERROR);
    }
    const int port = *handle->boundPort();
    handle->close();
    EXPECT_EQ(connectTcp(port), -1) << "the listener is still open";
}

// Downloads through the tunnel, to a reader that keeps up and to one that stops and goes: what
// went to the socket straight from the packets and what waited in the cache arrive in their order.
// Their pace is the tunnel benchmark's to measure.
TEST_F(ForwardingTest, LocalTunnelDownloads) {
    struct Case {
        const char* name;
        std::size_t size;
        std::chrono::milliseconds pause;  // before each read
    };
    for (const Case c : {Case{"fast reader", std::size_t{64} << 20, 0ms},
                         Case{"stop and go", std::size_t{6} << 20, 3ms}}) {
        SCOPED_TRACE(c.name);
        const auto chunk = randomBytes(1 << 20, 21);
        int servicePort = 0;
        const int listener = listenOnLoopback(servicePort, 16);
        ASSERT_GE(listener, 0);
        // The service on the server's side: sends c.size bytes, then closes.
        std::jthread service = serveOnce(listener, [&](int s) {
            for (std::size_t sent = 0; sent < c.size;) {
                const std::size_t at = sent % chunk.size();
                const ssize_t n = ::send(s, chunk.data() + at,
                                         std::min(chunk.size() - at, c.size - sent), MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
        });
        auto handle = client->bindLocal(tcp("127.0.0.1", 0, servicePort));
        const int fd = connectTcp(*handle->boundPort());
        ASSERT_GE(fd, 0);
        std::vector<std::uint8_t> buf(c.pause.count() > 0 ? 24 * 1024 : 256 * 1024);
        std::size_t received = 0;
        bool intact = true;
        while (waitFd(fd, POLLIN, 30000)) {
            std::this_thread::sleep_for(c.pause);
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) {
                break;
            }
            for (std::size_t done = 0; done < static_cast<std::size_t>(n) && intact;) {
                const std::size_t at = (received + done) % chunk.size();
                const std::size_t piece =
                    std::min(static_cast<std::size_t>(n) - done, chunk.size() - at);
                intact = std::memcmp(buf.data() + done, chunk.data() + at, piece) == 0;
                done += piece;
            }
            received += static_cast<std::size_t>(n);
        }
        ::close(fd);
        ::close(listener);
        EXPECT_EQ(received, c.size);
        EXPECT_TRUE(intact) << "the bytes differ";
        handle->close();
    }
}

// Streams of every size, both ways, through a local and a remote tunnel: what arrives is what
// was sent (count and SHA-256), from a single byte to several windows' worth, whether it went to
// the socket straight from the packets or waited in the receive cache.
TEST_F(ForwardingTest, StreamsOfEverySizeArriveWholeBothWays) {
    constexpr std::size_t window = ForwardingPolicy::TUNNEL_MAX_WINDOW;
    for (const bool remote : {false, true}) {
        int servicePort = 0;
        const int listener = listenOnLoopback(servicePort, 16);
        ASSERT_GE(listener, 0);
        auto handle = remote ? client->bindRemote(tcp("127.0.0.1", 0, servicePort))
                             : client->bindLocal(tcp("127.0.0.1", 0, servicePort));
        ASSERT_TRUE(handle->boundPort());
        for (const bool down : {true, false}) {
            for (const std::size_t size :
                 {std::size_t{1}, std::size_t{32769}, window + 13, 5 * window + 4099}) {
                SCOPED_TRACE(std::string(remote ? "remote" : "local") + (down ? " down " : " up ") +
                             std::to_string(size));
                const auto data = randomBytes(size, static_cast<unsigned>(size));
                // The service behind the tunnel: sends the stream (down) or answers with what it
                // read (up), then closes.
                std::jthread service = serveOnce(listener, [&](int c) {
                    if (down) {
                        sendAll(c, data);
                    } else {
                        const std::string saw = readToEnd(c);
                        sendAll(c, std::vector<std::uint8_t>(saw.begin(), saw.end()));
                    }
                });
                const int fd = connectTcp(*handle->boundPort());
                ASSERT_GE(fd, 0);
                const std::string expected = std::to_string(size) + ":" + sha256Of(data);
                if (down) {
                    EXPECT_EQ(readToEnd(fd), expected);
                } else {
                    EXPECT_EQ(sendHalfCloseAndRead(fd, data), expected);
                }
                ::close(fd);
            }
        }
        handle->close();
        ::close(listener);
    }
}

// Five hundred connections through one tunnel at once each get their own bytes back; once they
// are idle, none of them holds cache memory, however large the window it may fill.
TEST_F(ForwardingTest, FiveHundredConnectionsAtOnceCarryTheirOwnBytesAndIdleOnesHoldNoCache) {
    constexpr int kConnections = 500;
    client->close();
    client = connectTo(*server, [](SshClientContext& c) { c.setChannelLimit(kConnections + 10); });
    ASSERT_TRUE(client->isAuthenticated());
    // Echoes each connection until its end of stream.
    int servicePort = 0;
    const int listener = listenOnLoopback(servicePort, 128);
    ASSERT_GE(listener, 0);
    std::atomic<bool> stop{false};
    std::jthread service([&] {
        std::vector<std::jthread> echoes;
        while (!stop.load()) {
            if (!waitFd(listener, POLLIN, 100)) {
                continue;
            }
            const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                continue;
            }
            echoes.emplace_back([c] {
                char buf[16384];
                for (ssize_t n;
                     waitFd(c, POLLIN, 30000) && (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
                    if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
                        break;
                    }
                }
                ::close(c);
            });
        }
    });
    auto handle = client->bindLocal(tcp("127.0.0.1", 0, servicePort));
    const std::size_t heldBefore = CachingDataWindow::heldBytes();
    std::vector<int> fds;
    std::vector<std::vector<std::uint8_t>> sent;
    for (int i = 0; i < kConnections; ++i) {
        const int fd = connectTcp(*handle->boundPort());
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
        sent.push_back(
            randomBytes(16384 + static_cast<std::size_t>(i) * 7, static_cast<unsigned>(i)));
    }
    for (int i = 0; i < kConnections; ++i) {
        ASSERT_TRUE(sendAll(fds[i], sent[i])) << i;
    }
    std::vector<std::vector<std::uint8_t>> got(kConnections);
    int complete = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<std::uint8_t> buf(65536);
    while (complete < kConnections && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> waits;
        for (int i = 0; i < kConnections; ++i) {
            if (got[i].size() < sent[i].size()) {
                waits.push_back({fds[i], POLLIN, 0});
            }
        }
        if (::poll(waits.data(), waits.size(), 1000) <= 0) {
            continue;
        }
        for (const auto& w : waits) {
            if ((w.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const int i = static_cast<int>(std::find(fds.begin(), fds.end(), w.fd) - fds.begin());
            const ssize_t n = ::recv(w.fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n <= 0) {
                got[i].resize(sent[i].size() + 1);  // ended early: counted, and compared unequal
            } else {
                got[i].insert(got[i].end(), buf.begin(), buf.begin() + n);
            }
            complete += got[i].size() >= sent[i].size() ? 1 : 0;
        }
    }
    for (int i = 0; i < kConnections; ++i) {
        EXPECT_TRUE(got[i] == sent[i]) << "connection " << i << " got " << got[i].size() << " of "
                                       << sent[i].size() << " bytes, or other bytes";
    }
    // All 500 open and idle: what the caches took while data waited has gone back.
    for (int i = 0; i < 100 && CachingDataWindow::heldBytes() > heldBefore; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(CachingDataWindow::heldBytes(), heldBefore);
    for (int fd : fds) {
        ::close(fd);
    }
    stop = true;
    handle->close();
    ::close(listener);
}

// A reader that stops while the server goes on sending: our side keeps at most the window it
// granted (in the receive cache, as the reader's socket fills), spins meanwhile on nothing, and
// loses nothing once the reader goes on; the cache is empty again afterwards.
TEST_F(ForwardingTest, AReaderThatStopsCostsAtMostTheWindowAndLosesNothing) {
    constexpr std::size_t window = ForwardingPolicy::TUNNEL_MAX_WINDOW;
    const auto data = randomBytes(24 << 20, 17);
    int servicePort = 0;
    const int listener = listenOnLoopback(servicePort, 4);
    ASSERT_GE(listener, 0);
    std::jthread service = serveOnce(listener, [&](int c) { sendAll(c, data); });
    auto handle = client->bindLocal(tcp("127.0.0.1", 0, servicePort));
    const std::size_t heldBefore = CachingDataWindow::heldBytes();
    const int fd = connectTcp(*handle->boundPort());
    ASSERT_GE(fd, 0);
    // Wait, without reading, until the cache holds what the reader's socket could not take and
    // no more comes.
    std::size_t held = 0, most = 0;
    for (int i = 0, still = 0; i < 250 && still < 10; ++i) {
        std::this_thread::sleep_for(20ms);
        const std::size_t now = CachingDataWindow::heldBytes() - heldBefore;
        still = now == held && now > 0 ? still + 1 : 0;
        held = now;
        most = std::max(most, now);
    }
    EXPECT_GT(most, 0u) << "nothing waited in the cache";
    EXPECT_LE(most, window + CachingDataWindow::CHUNK_SIZE);
    const double cpuBefore = cpuSeconds();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(cpuSeconds() - cpuBefore, 0.15) << "busy while the reader did not read";
    EXPECT_EQ(readToEnd(fd), std::to_string(data.size()) + ":" + sha256Of(data));
    ::close(fd);
    for (int i = 0; i < 100 && CachingDataWindow::heldBytes() > heldBefore; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(CachingDataWindow::heldBytes(), heldBefore);
    handle->close();
    ::close(listener);
}

// sshd writes the answer's data, EOF and CLOSE one after another and its TCP holds the later ones
// until the first is acknowledged; the client, with nothing to send back, must not leave that to
// its delayed acknowledgement (about 40 ms a connection).
TEST_F(ForwardingTest, ShortExchangesThroughALocalTunnelEndWithoutWaiting) {
    DigestServer destination;
    auto handle = client->bindLocal(tcp("127.0.0.1", 0, destination.port()));
    const auto data = randomBytes(100, 5);
    int waited = 0;
    for (int i = 0; i < 50; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const int fd = connectTcp(*handle->boundPort());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(sendHalfCloseAndRead(fd, data), digestOf(data)) << i;
        ::close(fd);
        waited += std::chrono::steady_clock::now() - start >= 35ms ? 1 : 0;
    }
    // Each of them waits when the acknowledgement is left to the timer; a loaded machine may
    // hold up a few.
    EXPECT_LT(waited, 10) << waited << " of 50 connections took 35 ms or more";
    handle->close();
}

TEST_F(ForwardingTest, BindsOutsideLoopbackOrOutOfRangeAreRefused) {
    // GATEWAY is not granted: only loopback listeners.
    EXPECT_THROW(client->bindLocal(tcp("0.0.0.0", 0, 22)), UnauthorizedException);
    EXPECT_THROW(client->bindRemote(tcp("0.0.0.0", 0, 22)), UnauthorizedException);
    for (int port : {70000, -1}) {
        EXPECT_THROW(client->bindLocal(tcp("127.0.0.1", port, 22)), std::exception) << port;
        EXPECT_THROW(client->bindRemote(tcp("127.0.0.1", port, 22)), std::exception) << port;
    }
    // The name resolves to loopback, so it passes; what is bound is what was checked.
    auto handle = client->bindLocal(tcp("localhost", 0, 22));
    ASSERT_TRUE(handle->boundPort());
    handle->close();
}

TEST_F(ForwardingTest,
       LocalTunnelToADestinationThatDoesNotReadWaitsWithoutSpinningAndLosesNothing) {
    DigestServer slow({}, 1500ms);
    auto handle = client->bindLocal(tcp("127.0.0.1", 0, slow.port()));
    auto data = randomBytes(6 * 1024 * 1024, 3);
    std::string reply;
    const double cpuBefore = cpuSeconds();
    double cpuWhileStopped = 0;
    const auto start = std::chrono::steady_clock::now();
    std::thread user([&] {
        int fd = connectTcp(*handle->boundPort());
        reply = sendHalfCloseAndRead(fd, data);
        ::close(fd);
    });
    std::this_thread::sleep_for(1200ms);
    cpuWhileStopped = cpuSeconds() - cpuBefore;
    user.join();
    // While the destination sleeps every buffer fills and everyone waits: no busy loop.
    EXPECT_LT(cpuWhileStopped, 0.6) << "busy while the destination did not read";
    EXPECT_GT(std::chrono::steady_clock::now() - start, 1400ms);
    EXPECT_EQ(reply, digestOf(data));
    handle->close();
}

TEST_F(ForwardingTest, LocalUnixTunnelIsPrivateAndRemovesOnlyItsOwnFile) {
    SharedFolder folder;
    DigestServer destination(folder.path + "/destination.sock");
    // A temporary path: a private folder, a 0600 socket, both gone after close.
    auto temp = client->bindLocal(ForwardingRequest::builder()
                                      .withProtocol(Protocol::DOMAIN_SOCKETS)
                                      .withDestinationPath(folder.path + "/destination.sock")
                                      .build());
    ASSERT_TRUE(temp->boundPath());
    const std::string path = *temp->boundPath();
    const auto name = std::filesystem::path(path).filename().string();
    EXPECT_EQ(name.rfind("tarnost-forward", 0), 0u) << path;
    EXPECT_TRUE(name.ends_with(".sock")) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto data = randomBytes(800000, 5);
    int fd = connectUnix(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sendHalfCloseAndRead(fd, data), digestOf(data));
    ::close(fd);
    temp->close();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));

    // A path of our own choosing in a folder everyone can enter: the socket is still 0600, so
    // another local user cannot connect.
    const std::string chosen = folder.path + "/tunnel.sock";
    auto handle = client->bindLocal(ForwardingRequest::builder()
                                        .withBindPath(chosen)
                                        .withDestinationPath(folder.path + "/destination.sock")
                                        .build());
    ASSERT_EQ(::stat(chosen.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        const int c = connectUnix(chosen);
        ::_exit(c < 0 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user could connect";

    // A file already at the path is refused, never replaced.
    EXPECT_THROW(client->bindLocal(ForwardingRequest::builder()
                                       .withBindPath(folder.path + "/destination.sock")
                                       .withDestinationPath(chosen)
                                       .build()),
                 SshException);
    EXPECT_TRUE(std::filesystem::exists(folder.path + "/destination.sock"));
    EXPECT_THROW(
        client->bindLocal(
            ForwardingRequest::builder().withBindPath(chosen).withDestinationPath(chosen).build()),
        SshException);

    // Closing removes only the file this listener made: a new file at the path stays.
    std::filesystem::remove(chosen);
    DigestServer squatter(chosen);
    handle->close();
    EXPECT_TRUE(std::filesystem::exists(chosen));
}

TEST_F(ForwardingTest, RemoteTcpForwardOnPortZeroCarriesConnectionsFromTheServerSide) {
    DigestServer destination;
    auto handle = client->bindRemote(tcp("127.0.0.1", 0, destination.port()));
    ASSERT_TRUE(handle->boundPort());
    const int port = *handle->boundPort();
    EXPECT_GT(port, 0);
    auto data = randomBytes(2000000, 9);
    int fd = connectTcp(port);  // sshd listens on this machine: the "server side"
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sendHalfCloseAndRead(fd, data), digestOf(data));
    ::close(fd);
    handle->close();
    // The cancel was granted: the server no longer listens.
    for (int i = 0; i < 50 && connectTcp(port) >= 0; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(connectTcp(port), -1);
}

TEST_F(ForwardingTest, RemoteStreamlocalForwardCarriesConnectionsToALocalSocket) {
    SharedFolder folder;
    DigestServer destination(folder.path + "/local.sock");
    const std::string remote = folder.path + "/remote.sock";
    auto handle = client->bindRemote(ForwardingRequest::builder()
                                         .withBindPath(remote)
                                         .withDestinationPath(folder.path + "/local.sock")
                                         .build());
    EXPECT_EQ(handle->boundPath(), remote);
    EXPECT_FALSE(handle->boundPort());
    for (int i = 0; i < 50 && !std::filesystem::exists(remote); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    auto data = randomBytes(300000, 11);
    int fd = connectUnix(remote);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(sendHalfCloseAndRead(fd, data), digestOf(data));
    ::close(fd);
    handle->close();
}

TEST_F(ForwardingTest, ClosingTheConnectionEndsItsForwardingsAtOnce) {
    DigestServer destination;
    auto local = client->bindLocal(tcp("127.0.0.1", 0, destination.port()));
    auto remote = client->bindRemote(tcp("127.0.0.1", 0, destination.port()));
    const int localPort = *local->boundPort();
    client->close();
    // The listener went with the connection; the remote cancel meets a dead connection and
    // must not wait for a reply that cannot come.
    const auto start = std::chrono::steady_clock::now();
    local->close();
    remote->close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(connectTcp(localPort), -1);
    client.reset();
}

// The private folder a socket is made in beside its path is gone once the socket is in place, or
// once it cannot be: under a umask that takes the owner's own bits, and whichever descriptor the
// placing needs is the one the process may not have.
TEST(UnixSocketPlacementTest, NoStagingFolderIsLeftBehind) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "an owner that permission bits bind needs a second account";
    }
    const passwd* user = ::getpwnam(tarnwell::test::testAccount().user.c_str());
    ASSERT_NE(user, nullptr);
    SharedFolder folder;
    const auto leftovers = [&] {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(folder.path)) {
            if (e.path().filename().string().starts_with(".tarnost-")) {
                out.push_back(e.path().filename());
            }
        }
        return out;
    };
    const pid_t child = ::fork();
    if (child == 0) {
        // A process of its own: the umask and the descriptor limit are the whole process's.
        if (::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 ||
            ::setuid(user->pw_uid) != 0 || ::chdir(folder.path.c_str()) != 0) {
            ::_exit(10);
        }
        const auto fail = [](const std::string& why) {
            std::fprintf(stderr, "%s\n", why.c_str());
            ::_exit(1);
        };
        try {
            ::umask(0777);
            auto listener = ServerSocketChannel::open(AF_UNIX);
            auto placed = UnixDomainSockets::bindPrivately(*listener, folder.path + "/a.sock", 4);
            struct stat st {};
            if (::lstat("a.sock", &st) != 0 || (st.st_mode & 0777) != 0600) {
                fail("the socket is not 0600");
            }
            if (!leftovers().empty()) {
                fail("a staging folder was left after the socket was placed");
            }
            // A path in the working folder, so that reaching its folder takes one descriptor
            // and the staging folder's is the next.
            ::umask(077);
            rlimit saved{};
            ::getrlimit(RLIMIT_NOFILE, &saved);
            auto second = ServerSocketChannel::open(AF_UNIX);
            for (rlim_t budget = 0;; ++budget) {
                const int probe = ::open("/", O_PATH | O_CLOEXEC);
                ::close(probe);
                rlimit limited = saved;
                limited.rlim_cur = static_cast<rlim_t>(probe) + budget;
                ::setrlimit(RLIMIT_NOFILE, &limited);
                // The limit is lifted before anything else runs: the sanitizers' own checks
                // want descriptors too.
                std::string error;
                try {
                    UnixDomainSockets::bindPrivately(*second, "b.sock", 4);
                    ::setrlimit(RLIMIT_NOFILE, &saved);
                } catch (const IOException& e) {
                    ::setrlimit(RLIMIT_NOFILE, &saved);
                    error = e.what();
                }
                if (!leftovers().empty()) {
                    fail("a staging folder was left after: " + error);
                }
                if (error.empty()) {
                    break;
                }
                if (error.find(std::strerror(EMFILE)) == std::string::npos || budget == 16) {
                    fail("not for want of a descriptor: " + error);
                }
            }
        } catch (const std::exception& e) {
            fail(e.what());
        }
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no second user; 1: see the line above";
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::is_socket(folder.path + "/b.sock"));
}

TEST(DropbearForwardingTest, LocalTcpTunnel) {
    TARNWELL_REQUIRE_DROPBEAR();
    auto server = tarnwell::test::SshTestServer::dropbear();
    auto client = connectTo(*server);
    ASSERT_TRUE(client->isAuthenticated());
    DigestServer destination;
    auto handle = client->bindLocal(tcp("127.0.0.1", 0, destination.port()));
    auto data = randomBytes(1200000, 13);
    int fd = connectTcp(*handle->boundPort());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sendHalfCloseAndRead(fd, data), digestOf(data));
    ::close(fd);
    handle->close();
    client->close();
}

}  // namespace
}  // namespace tarnwell::ssh::test
