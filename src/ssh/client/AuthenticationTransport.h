#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ssh/transport/SshMessage.h"

namespace tarnwell::ssh {

class TransportProtocolClient;
class SshPublicKey;

// What user authentication needs of its connection. The client's transport provides it
// (TransportAuthentication); tests drive the authenticators through an in-memory one.
//
// Any thread; implementations do their own locking.
class AuthenticationTransport : public std::enable_shared_from_this<AuthenticationTransport> {
  public:
    virtual ~AuthenticationTransport() = default;

    virtual void postMessage(SshMessagePtr message) = 0;
    // The exchange hash of the connection's first key exchange.
    virtual std::vector<std::uint8_t> getSessionIdentifier() const = 0;
    // The server's host key as the key exchange received and verified it; null before.
    virtual std::shared_ptr<SshPublicKey> getHostKey() const { return nullptr; }
    // The user name of the login ("" when not known).
    virtual std::string getUsername() const { return {}; }
    // The signature names of the server's "server-sig-algs", empty when it sent none.
    virtual std::set<std::string> getServerSignatures() const = 0;
    virtual void disconnect(int reason, const std::string& description) = 0;
    virtual bool isDisconnected() const = 0;
    // Why the connection ended, when it did and something says.
    virtual std::string disconnectReason() const { return {}; }
    // Runs `task` on the connection's callbacks queue (prompts that may block) or its events
    // queue (state-listener notices), never on the message thread.
    virtual void runCallback(std::function<void()> task) = 0;
    virtual void runEvent(std::function<void()> task) = 0;
    // The server has answered the first request: the connect request completes.
    virtual void connectAnswered() = 0;
    // USERAUTH_SUCCESS: delayed compression starts, the connection protocol takes over.
    // `started` is when the login began (the authentication client's creation).
    virtual void authenticated(const std::vector<std::string>& methods,
                               std::chrono::system_clock::time_point started) = 0;
    // The login has ended without success (disconnect): waiters on the connection are released.
    virtual void authenticationFailed() = 0;
    virtual void setUsername(const std::string& username) = 0;
    // State-listener notices (run on the events queue by the implementation).
    virtual void authenticationStarted() {}
    virtual void noMoreAuthenticators(bool /*partial*/) {}

    // Public-key blobs ("algorithm" NUL blob) the server refused in this login; a key is not
    // offered twice. Used on the message thread and the starting thread, one at a time.
    std::set<std::vector<std::uint8_t>> rejectedKeys;
};

// The client transport as an AuthenticationTransport. `onAuthenticated` (may be empty) runs
// on USERAUTH_SUCCESS after the delayed compression is on: the connection protocol installs
// itself there; without one the transport's authentication future is completed directly.
std::shared_ptr<AuthenticationTransport> makeTransportAuthentication(
    const std::shared_ptr<TransportProtocolClient>& transport,
    std::function<void(TransportProtocolClient&)> onAuthenticated = {});

}  // namespace tarnwell::ssh
