// A server's success arriving on the message thread while the application's thread adds the
// next method; also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ssh/client/AuthenticationProtocolClient.h"
#include "ssh/client/PasswordAuthenticator.h"

namespace tarnwell::ssh {
namespace {

// Records what a real transport would be told; any thread.
class RecordingTransport : public AuthenticationTransport {
  public:
    void postMessage(SshMessagePtr) override { posted.fetch_add(1); }
    std::vector<std::uint8_t> getSessionIdentifier() const override { return {}; }
    std::set<std::string> getServerSignatures() const override { return {}; }
    void disconnect(int, const std::string&) override {}
    bool isDisconnected() const override { return false; }
    void runCallback(std::function<void()> task) override { task(); }
    void runEvent(std::function<void()> task) override { task(); }
    void connectAnswered() override {}
    void authenticated(const std::vector<std::string>&,
                       std::chrono::system_clock::time_point) override {
        authenticatedFlag.store(true);
    }
    void authenticationFailed() override {}
    void setUsername(const std::string&) override {}

    std::atomic<int> posted{0};
    std::atomic<bool> authenticatedFlag{false};
};

TEST(AuthenticationConcurrency, AMethodAddedAsTheServerAcceptsNoneNeverWaitsForAnAnswer) {
    // Whichever comes first, the method completes without being sent, and by then the
    // connection counts as authenticated (its caller asks that next).
    for (int round = 0; round < 300; ++round) {
        auto transport = std::make_shared<RecordingTransport>();
        auto client = std::make_shared<AuthenticationProtocolClient>(
            transport, "alice", AuthenticationProtocolClient::Settings{});
        client->start();
        auto password = std::make_shared<PasswordAuthenticator>(SecureString("pw"));
        std::thread server([&] { client->processMessage(std::vector<std::uint8_t>{52}); });
        client->addAuthentication(password, false);
        password->waitFor(5000);
        EXPECT_TRUE(password->isDone()) << "round " << round;
        EXPECT_FALSE(password->isSuccess()) << "round " << round;
        EXPECT_TRUE(transport->authenticatedFlag.load()) << "round " << round;
        server.join();
        EXPECT_EQ(transport->posted.load(), 1) << "only none is sent, round " << round;
        if (HasFailure()) {
            break;
        }
    }
}

}  // namespace
}  // namespace tarnwell::ssh
