#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/SecureString.h"
#include "ssh/client/ClientAuthenticator.h"
#include "ssh/client/ClientStateListener.h"
#include "ssh/client/SshClient.h"
#include "ssh/common/EventListener.h"
#include "ssh/common/Policy.h"
#include "ssh/connection/ForwardingHandle.h"
#include "ssh/keys/SshKeyPair.h"

namespace tarnwell::ssh {

class AuthenticationProtocolClient;
class SshClientContext;
class TransportProtocolClient;
class DefaultSshClient;
class SessionChannelNG;

// Builds a DefaultSshClient: every option starts unset and gets its default at build().
// Not thread-safe; one thread builds.
class SshClientBuilder {
  public:
    using OnConfiguration = std::function<void(SshClientContext&)>;

    static SshClientBuilder create() { return SshClientBuilder(); }

    SshClientBuilder& withSshContext(std::shared_ptr<SshClientContext> context);
    SshClientBuilder& withHostname(std::string host);
    SshClientBuilder& withPort(int port);
    SshClientBuilder& withTarget(std::string host, int port);
    // Empty text unsets the option ("guest" applies).
    SshClientBuilder& withUsername(std::string username);
    SshClientBuilder& withConnectTimeout(std::chrono::milliseconds timeout);
    SshClientBuilder& withPassword(platform::SecureString password);
    SshClientBuilder& withPasswordPrompt(std::function<std::optional<platform::SecureString>()> prompt);
    // Reads and parses the file now; IOException (with the reader's failure as cause) when it
    // cannot be read or parsed.
    SshClientBuilder& withPrivateKeyFile(const std::filesystem::path& path);
    SshClientBuilder& withPrivateKeyFile(const std::filesystem::path& path,
                                         platform::SecureString passphrase);
    SshClientBuilder& addAuthenticators(std::vector<ClientAuthenticatorPtr> authenticators);
    SshClientBuilder& addIdentities(std::vector<SshKeyPair> pairs);
    // Replaces the policies given before.
    SshClientBuilder& withPolicies(std::vector<std::shared_ptr<Policy>> policies);
    SshClientBuilder& onConfiguration(OnConfiguration callback);
    SshClientBuilder& withStateListener(std::shared_ptr<ClientStateListener> listener);
    SshClientBuilder& withEventListener(EventListenerPtr listener);
    // The server's SSH_MSG_USERAUTH_BANNER texts; called on the message thread.
    SshClientBuilder& withBannerListener(std::function<void(const std::string&)> listener);

    // Connects and authenticates (DefaultSshClient's constructor).
    std::shared_ptr<DefaultSshClient> build();

  private:
    friend class DefaultSshClient;
    SshClientBuilder() = default;

    std::shared_ptr<SshClientContext> context_;
    std::optional<std::string> host_;
    std::optional<int> port_;
    std::optional<std::string> username_;
    std::optional<std::chrono::milliseconds> timeout_;
    std::vector<ClientAuthenticatorPtr> authenticators_;
    std::vector<SshKeyPair> identities_;
    std::vector<std::shared_ptr<Policy>> policies_;
    OnConfiguration configuration_;
    std::shared_ptr<ClientStateListener> stateListener_;
    EventListenerPtr eventListener_;
    std::function<void(const std::string&)> bannerListener_;
};

// One SSH connection to one server, connected by the constructor and authenticated by the
// builder's authenticators (key pairs first). The SshClient interface is what the handle
// registry sees; this class adds authentication and access to the transport.
//
// close() and disconnect() may be called from any thread; authenticate() from one thread at a
// time.
class DefaultSshClient final : public SshClient {
  public:
    // Connects and authenticates: IOException or SshException from the connect,
    // UnknownHostException for a host that does not resolve, IOException "Authentication
    // failed" when every authenticator failed (the connection is closed first), SshException
    // "Authentication cancelled." (reason 8) when one was cancelled (the connection is
    // disconnected: the server would otherwise wait for the rest of the method).
    explicit DefaultSshClient(SshClientBuilder& builder);
    ~DefaultSshClient() override;

    // Opens a session channel and waits at most `timeoutMillis` for it: IllegalStateException
    // "Not connected." before authentication, SshException reason 19 when refused or late.
    std::shared_ptr<SessionChannelNG> openSessionChannel(std::int64_t timeoutMillis);
    // Local and remote forwardings (ConnectionProtocolClient::bindLocal and bindRemote);
    // SshException "Not connected." once the connection is gone.
    std::shared_ptr<ForwardingHandle> bindLocal(const ForwardingRequest& request);
    std::shared_ptr<ForwardingHandle> bindRemote(const ForwardingRequest& request);
    // Runs one authenticator, waiting at most `timeoutMillis` in all (its preparation
    // included); false on failure or time-out, true at once when already authenticated.
    bool authenticate(const ClientAuthenticatorPtr& authenticator, std::int64_t timeoutMillis);

    void close() override;
    // Nothing when already disconnected; otherwise close().
    void disconnect();
    bool isConnected() const override;
    bool isAuthenticated() const override;
    std::string getHostname() const override { return host_; }
    int getPort() const override { return port_; }

    const std::shared_ptr<SshClientContext>& getContext() const { return context_; }
    std::shared_ptr<TransportProtocolClient> getTransport() const;
    std::vector<std::string> getRemotePublicKeys() const;
    std::string getRemoteIdentification() const;
    // The methods that have succeeded, fully or partly, in order.
    std::vector<std::string> getCompletedMethods() const;

  private:
    struct Shared;
    void connect(std::int64_t timeoutMillis);
    // authenticate(), with the method's preparation bounded by `prepareMillis`.
    bool authenticate(const ClientAuthenticatorPtr& authenticator, std::int64_t timeoutMillis,
                      std::int64_t prepareMillis);

    std::shared_ptr<SshClientContext> context_;
    std::string host_;
    int port_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<TransportProtocolClient> transport_;
};

}  // namespace tarnwell::ssh
