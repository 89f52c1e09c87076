#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ssh/client/AuthenticationTransport.h"
#include "ssh/client/ClientAuthenticator.h"
#include "ssh/transport/Service.h"

namespace tarnwell::ssh {

// The client side of "ssh-userauth" (RFC 4252): the "none" request first, then the queued
// authenticators one at a time; on USERAUTH_SUCCESS the connection protocol takes over.
//
// Threads: processMessage runs on the transport's active-service queue, one message at a time;
// addAuthentication on the application's thread. The queue, current method, phase and server
// methods are guarded by `mutex_`; a method's own outcome by its future's lock. Authenticators
// are started and completed outside `mutex_`, so no lock order between the two exists.
class AuthenticationProtocolClient : public Service,
                                     public std::enable_shared_from_this<AuthenticationProtocolClient> {
  public:
    enum class Phase { IDLE, WAIT_METHOD_RESPONSE, COMPLETE };

    struct Settings {
        bool preferKeyboardInteractive = true;
        int idleTimeoutSeconds = 30;
        // Queued by start(), behind "none".
        std::vector<ClientAuthenticatorPtr> authenticators;
        // The server's banner text (never logged above DEBUG, and never its text).
        std::function<void(const std::string&)> bannerListener;
    };

    AuthenticationProtocolClient(std::shared_ptr<AuthenticationTransport> transport,
                                 std::string username, Settings settings);

    // Service
    bool getIdleLog() override { return true; }
    int getIdleTimeoutSeconds() override { return settings_.idleTimeoutSeconds; }
    bool idle() override;
    bool processMessage(std::vector<std::uint8_t>&& message) override;
    void stop() override;
    void start() override;

    // Queues `a`; starts it when no method is running. A method whose start fails (its
    // authenticate() throws) completes as failed with that error as its failure cause and the
    // next one starts. With `checkFirst`, first waits until the
    // server has answered "none" (checkReady). A password authenticator may be preceded (or
    // replaced) by keyboard-interactive answered with its password when the server offers it.
    // Once the user is authenticated, `a` is not sent: it completes as failed at once, as do
    // the methods still queued when the success arrives.
    void addAuthentication(ClientAuthenticatorPtr a, bool checkFirst);
    // Blocks until "none" has been answered: IOException "SSH client has been disconnected!" or,
    // after 30 s, "Timeout waiting for authentication protocol to start".
    void checkReady(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The transport has disconnected: the running method fails, the queue is dropped.
    void disconnected();
    // `method` ended (or its caller stopped waiting) with no reply outstanding that it still
    // wants: when it is the running method, the next one starts.
    void methodGaveUp(const ClientAuthenticator* method);

    Phase getPhase() const;
    std::optional<std::set<std::string>> getServerMethods() const;
    std::vector<std::string> getCompletedMethods() const;
    int getAttempts() const;
    std::string getIdleLogText() const;
    const std::shared_ptr<ClientAuthenticator>& getNoneAuthenticator() const { return none_; }
    const std::shared_ptr<AuthenticationTransport>& getTransport() const { return transport_; }
    const std::string& getUsername() const { return username_; }

  private:
    // Starts the next queued method; true when one runs (this or an earlier one), false when
    // the queue is empty.
    bool doNextAuthentication();
    // Appends `a` (or keyboard-interactive in its place) to the queue; mutex_ held.
    void queueLocked(const ClientAuthenticatorPtr& a);
    void onFailure(ByteArrayReader& reader);
    void onSuccess();

    std::shared_ptr<AuthenticationTransport> transport_;
    const std::string username_;
    Settings settings_;
    std::shared_ptr<ClientAuthenticator> none_;
    const std::chrono::system_clock::time_point started_;

    mutable std::mutex mutex_;
    std::deque<ClientAuthenticatorPtr> queue_;
    ClientAuthenticatorPtr current_;
    std::optional<std::set<std::string>> serverMethods_;
    Phase phase_ = Phase::IDLE;
    std::vector<std::string> completed_;
    int attempts_ = 0;
};

}  // namespace tarnwell::ssh
