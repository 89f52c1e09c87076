// One byte flipped on the wire after the server's NEWKEYS: the client refuses the packet
// (MAC, tag or length) and closes cleanly. (A flip that grows a clear length by whole blocks
// leaves the client waiting for bytes that never come: the idle limits end that.)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ClientTestSupport.h"
#include "ssh/common/Exceptions.h"
#include "ssh/transport/SshEngine.h"
#include "support/SshTestServer.h"

namespace tarnwell::ssh::test {
namespace {

using tarnwell::test::SshTestServer;

// Forwards one connection to the server, flipping the byte `offset` bytes after the end of the
// server's plaintext NEWKEYS packet.
class FlippingProxy {
  public:
    FlippingProxy(int serverPort, std::size_t offset) : serverPort_(serverPort), offset_(offset) {
        listener_ = listenOnLoopback(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~FlippingProxy() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    bool flipped() const { return flipped_.load(); }

  private:
    void run() {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) {
            return;
        }
        const int client = ::accept(listener_, nullptr, nullptr);
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(serverPort_));
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(client);
            ::close(server);
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        std::uint8_t buf[65536];
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 2, 100) <= 0) {
                continue;
            }
            if (fds[0].revents) {
                const auto n = ::read(client, buf, sizeof buf);
                if (n <= 0 || ::write(server, buf, static_cast<std::size_t>(n)) != n) {
                    break;
                }
            }
            if (fds[1].revents) {
                const auto n = ::read(server, buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                for (ssize_t i = 0; i < n; ++i) {
                    inspect(buf[i]);
                }
                if (::write(client, buf, static_cast<std::size_t>(n)) != n) {
                    break;
                }
            }
        }
        ::close(client);
        ::close(server);
    }

    // Follows the plaintext stream up to the server's NEWKEYS, then counts to the offset.
    void inspect(std::uint8_t& byte) {
        const std::size_t at = seen_++;
        if (!identDone_) {
            identDone_ = byte == '\n';
            return;
        }
        if (newKeysEnd_ != 0) {
            if (at == newKeysEnd_ + offset_ && !flipped_) {
                byte ^= 0x01;
                flipped_ = true;
            }
            return;
        }
        packet_.push_back(byte);
        if (packet_.size() >= 4) {
            const std::size_t length = (std::size_t{packet_[0]} << 24) | (std::size_t{packet_[1]} << 16) |
                                       (std::size_t{packet_[2]} << 8) | packet_[3];
            if (packet_.size() == 4 + length) {
                if (packet_[5] == 21) {
                    newKeysEnd_ = at + 1;
                }
                packet_.clear();
            }
        }
    }

    int serverPort_;
    std::size_t offset_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> flipped_{false};
    std::size_t seen_ = 0;
    bool identDone_ = false;
    std::size_t newKeysEnd_ = 0;
    std::vector<std::uint8_t> packet_;
};

class ByteFlip : public ::testing::TestWithParam<std::pair<const char*, std::size_t>> {};

TEST_P(ByteFlip, RefusedWithACleanClose) {
    TARNWELL_REQUIRE_SSH_SERVER();
    const auto [cipher, offset] = GetParam();
    auto server = SshTestServer::sshd({std::string("Ciphers ") + cipher});
    FlippingProxy proxy(server->port(), offset);
    auto context = SshClientContext::create();
    // A length grown by whole blocks waits for bytes that never come: the idle limit ends it.
    // Not so short that a slow key exchange on a loaded machine trips it before the flip.
    const bool stalls = offset == 1;
    if (stalls) {
        context->setIdleAuthenticationTimeout(5);
    }
    context->setHostKeyVerification(std::make_shared<RecordingVerification>());
    auto signals = std::make_shared<Signals>();
    context->setAuthenticationServiceFactory([signals](TransportProtocolClient& t) {
        return std::make_shared<ProbeService>(t, signals);
    });
    auto future = SshEngine::getDefaultInstance()->connect("127.0.0.1", proxy.port(), context, 10000);
    auto transport = context->getTransport();
    ASSERT_TRUE(transport->getDisconnectFuture()->waitFor(15000).isDone());
    EXPECT_TRUE(proxy.flipped());
    EXPECT_FALSE(signals->seen(6));
    // The connect fails on the closing thread just after the disconnect is reported.
    ASSERT_TRUE(future->waitFor(5000).isDone());
    EXPECT_FALSE(future->isSuccess());
    if (stalls) {
        return;
    }
    const std::string cause = describeException(future->getFailureCause());
    EXPECT_TRUE(cause.find("Corrupt") != std::string::npos ||
                cause.find("length") != std::string::npos ||
                cause.find("aligned") != std::string::npos ||
                cause.find("padding") != std::string::npos ||
                cause.find("Tag mismatch") != std::string::npos)
        << cause;
}

INSTANTIATE_TEST_SUITE_P(
    AfterNewKeys, ByteFlip,
    ::testing::Values(std::pair{"aes128-ctr", std::size_t{0}}, std::pair{"aes128-ctr", std::size_t{9}},
                      std::pair{"aes256-gcm@openssh.com", std::size_t{3}},
                      std::pair{"aes256-gcm@openssh.com", std::size_t{20}},
                      std::pair{"chacha20-poly1305@openssh.com", std::size_t{3}},
                      std::pair{"chacha20-poly1305@openssh.com", std::size_t{1}},
                      std::pair{"chacha20-poly1305@openssh.com", std::size_t{30}}),
    [](const auto& info) {
        std::string name = std::string(info.param.first) + "_" + std::to_string(info.param.second);
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return name;
    });

TEST(Connect, AnUnresolvableHostIsAnUnknownHost) {
    auto context = SshClientContext::create();
    try {
        SshEngine::getDefaultInstance()->connect("no-such-host.invalid", 22, context, 5000);
        FAIL() << "connected";
    } catch (const UnknownHostException& e) {
        EXPECT_EQ(std::string(e.what()), "Unknown host no-such-host.invalid");
    }
}

}  // namespace
}  // namespace tarnwell::ssh::test
