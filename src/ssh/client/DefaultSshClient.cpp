/*
 * Collects connection options in a builder, then connects and authenticates inside the client's
 * constructor, so a client comes into being only once both have gone through, or unauthenticated
 * when no credentials were given. The constructor first prepares the context, then runs connect(),
 * then offers the credentials one after another under a single deadline. The context's service
 * factory hands the authentication protocol back through a small mutex-guarded block, where
 * authenticate() picks it up. The later calls, for channels, forwardings and state, all work from
 * the transport that connect() stored.
 */
#include "ssh/client/DefaultSshClient.h"

#include "ssh/client/AuthenticationProtocolClient.h"
#include "ssh/client/ConnectionProtocolClient.h"
#include "ssh/client/KnownHostsVerification.h"
#include "ssh/client/PasswordAuthenticator.h"
#include "ssh/client/PublicKeyAuthenticator.h"
#include "ssh/client/SshClientContext.h"
#include "ssh/client/TransportProtocolClient.h"
#include "ssh/common/Event.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/common/Utils.h"
#include "ssh/keys/SshPrivateKeyFileFactory.h"
#include "ssh/transport/Connection.h"
#include "ssh/transport/SocketChannel.h"
#include "ssh/transport/SshEngine.h"

namespace tarnwell::ssh {

namespace {

// Applies to the whole connect, authentication included, when the builder was given no timeout.
constexpr std::int64_t kDefaultTimeoutMillis = 30000;
// Reason codes for the transport's disconnect: 11 for an ordinary close, a timeout or a failed
// connect, 13 when an authenticator was cancelled.
constexpr int BY_APPLICATION = 11;
constexpr int AUTH_CANCELLED_BY_USER = 13;

// Gives callers one exception type for an unreadable and an unparsable file alike; the original
// exception travels along as the cause.
std::unique_ptr<SshPrivateKeyFile> parseKeyFile(const std::filesystem::path& path) {
    try {
        return SshPrivateKeyFileFactory::parse(path);
    } catch (const std::exception& e) {
        throw IOException(std::string(e.what()), std::current_exception());
    }
}

}  // namespace

SshClientBuilder& SshClientBuilder::withSshContext(std::shared_ptr<SshClientContext> context) {
    context_ = std::move(context);
    return *this;
}
SshClientBuilder& SshClientBuilder::withHostname(std::string host) {
    host_ = std::move(host);
    return *this;
}
SshClientBuilder& SshClientBuilder::withPort(int port) {
    port_ = port;
    return *this;
}
SshClientBuilder& SshClientBuilder::withTarget(std::string host, int port) {
    host_ = std::move(host);
    port_ = port;
    return *this;
}
// An empty name clears an earlier one instead of being stored, so value_or in the constructor
// falls back to its default.
SshClientBuilder& SshClientBuilder::withUsername(std::string username) {
    if (username.empty()) {
        username_.reset();
    } else {
        username_ = std::move(username);
    }
    return *this;
}
SshClientBuilder& SshClientBuilder::withConnectTimeout(std::chrono::milliseconds timeout) {
    timeout_ = timeout;
    return *this;
}
// Authenticators are tried in the order in which the builder calls added them.
SshClientBuilder& SshClientBuilder::withPassword(platform::SecureString password) {
    authenticators_.push_back(std::make_shared<PasswordAuthenticator>(std::move(password)));
    return *this;
}
SshClientBuilder& SshClientBuilder::withPasswordPrompt(
    std::function<std::optional<platform::SecureString>()> prompt) {
    authenticators_.push_back(
        std::make_shared<PasswordAuthenticator>(PasswordAuthenticator::promptOf(std::move(prompt))));
    return *this;
}
SshClientBuilder& SshClientBuilder::withPrivateKeyFile(const std::filesystem::path& path) {
    // Parsing comes before the push, so a bad file throws here and leaves the list unchanged.
    authenticators_.push_back(std::make_shared<PrivateKeyFileAuthenticator>(path, parseKeyFile(path)));
    return *this;
}
SshClientBuilder& SshClientBuilder::withPrivateKeyFile(const std::filesystem::path& path,
                                                       platform::SecureString passphrase) {
    // The passphrase is not used for parsing; it goes to the authenticator, so a wrong one shows
    // up only when that method runs.
    authenticators_.push_back(std::make_shared<PrivateKeyFileAuthenticator>(
        path, parseKeyFile(path), std::move(passphrase)));
    return *this;
}
// Skips authenticators already in the list, compared by pointer and not by content. The check runs
// against the growing list, so repeats within the argument are dropped too: with A present, adding
// B, A, B leaves A, B.
SshClientBuilder& SshClientBuilder::addAuthenticators(std::vector<ClientAuthenticatorPtr> authenticators) {
    for (auto& a : authenticators) {
        bool present = false;
        for (const auto& b : authenticators_) {
            present = present || b == a;
        }
        if (!present) {
            authenticators_.push_back(std::move(a));
        }
    }
    return *this;
}
// Appends to the pairs given before. All pairs later go into one authenticator, which runs ahead
// of the others whatever the order of the builder calls.
SshClientBuilder& SshClientBuilder::addIdentities(std::vector<SshKeyPair> pairs) {
    identities_.insert(identities_.end(), pairs.begin(), pairs.end());
    return *this;
}
SshClientBuilder& SshClientBuilder::withPolicies(std::vector<std::shared_ptr<Policy>> policies) {
    policies_ = std::move(policies);
    return *this;
}
SshClientBuilder& SshClientBuilder::onConfiguration(OnConfiguration callback) {
    configuration_ = std::move(callback);
    return *this;
}
SshClientBuilder& SshClientBuilder::withStateListener(std::shared_ptr<ClientStateListener> listener) {
    stateListener_ = std::move(listener);
    return *this;
}
SshClientBuilder& SshClientBuilder::withEventListener(EventListenerPtr listener) {
    eventListener_ = std::move(listener);
    return *this;
}
SshClientBuilder& SshClientBuilder::withBannerListener(std::function<void(const std::string&)> listener) {
    bannerListener_ = std::move(listener);
    return *this;
}
// Blocks until the connection is authenticated or has failed, and lets the constructor's
// exceptions through.
std::shared_ptr<DefaultSshClient> SshClientBuilder::build() {
    return std::make_shared<DefaultSshClient>(*this);
}

// What the context's service factory and the connection's listeners share with the client;
// they hold it, never the client.
struct DefaultSshClient::Shared {
    // Guards the fields below: the context's callbacks write them while the client's own methods
    // read them.
    std::mutex mutex;
    std::shared_ptr<AuthenticationProtocolClient> protocol;
    std::vector<std::string> remotePublicKeys;
    bool keyExchangeSeen = false;
};

// The context must be fully set up before connect(), because its listeners and service factory are
// used while connecting. Settings are written into the context itself, so one supplied by the
// caller is changed.
DefaultSshClient::DefaultSshClient(SshClientBuilder& builder)
    : context_(builder.context_ ? builder.context_ : SshClientContext::create()),
      host_(builder.host_.value_or("localhost")),
      port_(builder.port_.value_or(22)),
      shared_(std::make_shared<Shared>()) {
    // Known-hosts checking is only the default; a verifier already set on the context stays.
    if (!context_->getHostKeyVerification()) {
        context_->setHostKeyVerification(std::make_shared<KnownHostsVerification>());
    }
    context_->setUsername(builder.username_.value_or("guest"));
    for (const auto& policy : builder.policies_) {
        context_->setPolicy(policy);
    }
    if (builder.stateListener_) {
        context_->addStateListener(builder.stateListener_);
    }
    if (builder.eventListener_) {
        context_->addConnectionEventListener(builder.eventListener_);
    }
    // The listener lives in the context, which may outlive this client; a weak reference turns it
    // into a no-op once the client is gone.
    std::weak_ptr<Shared> weakShared = shared_;
    context_->addConnectionEventListener(makeEventListener([weakShared](const Event& e) {
        auto shared = weakShared.lock();
        if (!shared || e.getId() != EventCodes::EVENT_KEY_EXCHANGE_INIT) {
            return;
        }
        if (auto names = e.getAttributeText(EventAttributes::REMOTE_PUBLICKEYS)) {
            std::lock_guard lock(shared->mutex);
            // The first exchange's offer only: a re-key's KEXINIT says nothing new.
            if (shared->keyExchangeSeen) {
                return;
            }
            // Set only when the event carried the names, so an event without them does not use up
            // the one recording.
            shared->keyExchangeSeen = true;
            for (auto& name : Utils::splitNames(*names)) {
                shared->remotePublicKeys.push_back(std::move(name));
            }
        }
    }));
    // The context stores the factory below, so a strong reference captured in it would be a cycle
    // that keeps the context alive forever.
    std::weak_ptr<SshClientContext> weakContext = context_;
    auto banners = builder.bannerListener_;
    // Runs when the transport needs its authentication service, which is after this constructor
    // has moved on to connect(). It builds the protocol, ties it to the connection's disconnect
    // event and publishes it for authenticate(). Without a context there are no settings to read,
    // and it returns null.
    context_->setAuthenticationServiceFactory(
        [weakShared, weakContext, banners](TransportProtocolClient& transport) -> std::shared_ptr<Service> {
            auto shared = weakShared.lock();
            auto context = weakContext.lock();
            if (!context) {
                return nullptr;
            }
            // Read now: the configuration callback may have changed them before connecting.
            AuthenticationProtocolClient::Settings settings;
            settings.preferKeyboardInteractive = context->getPreferKeyboardInteractiveOverPassword();
            settings.idleTimeoutSeconds = context->getIdleAuthenticationTimeout();
            settings.bannerListener = banners;
            const std::string username = context->getUsername();
            // The protocol needs shared ownership of the transport, but the factory receives only
            // a reference.
            auto self = std::static_pointer_cast<TransportProtocolClient>(transport.shared_from_this());
            auto protocol = std::make_shared<AuthenticationProtocolClient>(
                makeTransportAuthentication(self,
                                            [](TransportProtocolClient& t) {
                                                ConnectionProtocolClient::install(t);
                                            }),
                username, settings);
            // Held weakly, so the connection's listener does not keep the protocol alive. On a
            // disconnect the protocol is told, if it still exists.
            std::weak_ptr<AuthenticationProtocolClient> weakProtocol = protocol;
            if (auto connection = transport.getConnectionEntry()) {
                connection->addEventListener(makeEventListener([weakProtocol](const Event& e) {
                    if (e.getId() == EventCodes::EVENT_DISCONNECTED) {
                        if (auto p = weakProtocol.lock()) {
                            p->disconnected();
                        }
                    }
                }));
            }
            if (shared) {
                // From here on authenticate() finds the protocol; before this it throws "Not
                // connected."
                std::lock_guard lock(shared->mutex);
                shared->protocol = protocol;
            }
            return protocol;
        });

    const std::int64_t timeout =
        builder.timeout_ ? builder.timeout_->count() : kDefaultTimeoutMillis;
    // Runs after the builder's options are applied and before connecting, so the callback has the
    // last word on settings such as the username.
    if (builder.configuration_) {
        builder.configuration_(*context_);
    }
    // One deadline for the whole connect: TCP, key exchange and every method together.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    connect(timeout);

    // With no credentials the client is returned connected but not authenticated, and the caller
    // goes on with authenticate().
    if (builder.authenticators_.empty() && builder.identities_.empty()) {
        return;
    }
    std::vector<ClientAuthenticatorPtr> list;
    if (!builder.identities_.empty()) {
        // The key pairs go first, as a single authenticator holding all of them.
        list.push_back(std::make_shared<KeyPairAuthenticator>(builder.identities_));
    }
    list.insert(list.end(), builder.authenticators_.begin(), builder.authenticators_.end());
    std::string unanswered;  // the method whose answer the deadline did not see
    try {
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto& a = list[i];
            // Checked before each method and not inferred from authenticate()'s result: a method
            // can succeed while the server still asks for another, and then the loop must go on.
            if (isAuthenticated()) {
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left < 1) {
                break;
            }
            // A method's preparation (a credential from another service) takes at most half
            // of what is left when other methods follow, so that they keep their turn.
            const bool more = i + 1 < list.size();
            // With 28000 ms left and another method following, preparation gets 14000 ms; the last
            // method may use all that is left. The floor of 1 covers a remainder of 1 ms, whose
            // half rounds to 0. A method that finished with a failure lets the loop continue,
            // while one still without an answer ends it.
            if (!authenticate(a, left, more ? std::max<std::int64_t>(left / 2, 1) : left) &&
                !a->isDone()) {
                unanswered = a->getName();
                break;
            }
        }
    } catch (...) {
        // No client object will exist to close it (a key that cannot be loaded, a cancel).
        disconnect();
        throw;
    }
    if (!isAuthenticated()) {
        // Tells running out of time from being turned down. Taken before close(), whose own wait
        // could otherwise run past the deadline and make a plain refusal look like a timeout.
        const bool late = !unanswered.empty() || std::chrono::steady_clock::now() >= deadline;
        close();
        if (late) {
            throw SshException("The connection to " + host_ + ":" + std::to_string(port_) +
                                   " timed out after " + std::to_string(timeout) +
                                   " ms during authentication" +
                                   (unanswered.empty() ? std::string()
                                                       : " (no answer to " + unanswered + ")"),
                               SshException::CONNECTION_CLOSED);
        }
        throw IOException("Authentication failed");
    }
}

// An exception must not leave a destructor, so a failed disconnect is only logged.
DefaultSshClient::~DefaultSshClient() {
    try {
        disconnect();
    } catch (const std::exception& e) {
        Log::debug("Disconnect at destruction failed: {}", std::string(e.what()));
    }
}

// Starts the connection and waits for the engine's future within one time budget. Every failure
// ends in an exception, and a transport that already exists is disconnected first, because the
// destructor does not run when the constructor throws.
void DefaultSshClient::connect(std::int64_t timeoutMillis) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    // An engine set on the context takes precedence over the shared default one.
    auto engine = context_->getEngine() ? context_->getEngine() : SshEngine::getDefaultInstance();
    std::shared_ptr<ConnectRequestFuture> future;
    try {
        future = engine->connect(host_, port_, context_, timeoutMillis);
    } catch (const UnknownHostException&) {
        // Listed before the IOException handler so that an unresolved host name reaches the caller
        // unchanged, not as a general connect failure.
        throw;
    } catch (const IOException& e) {
        if (context_->getProxyType() != ProxyType::NONE) {
            throw;  // the proxy's own answer says more
        }
        // Refused or unreachable alike: the answer names the target.
        Log::debug("Connecting to {}:{} failed: {}", host_, port_, std::string(e.what()));
        // The same failure is reported as a timeout once the budget is spent, and as a failed
        // connect before that.
        if (std::chrono::steady_clock::now() >= deadline) {
            throw SshException("The connection to " + host_ + ":" + std::to_string(port_) +
                                   " timed out after " + std::to_string(timeoutMillis) +
                                   " ms during the TCP connect",
                               SshException::CONNECTION_CLOSED);
        }
        throw IOException("Failed to connect to " + host_ + ":" + std::to_string(port_));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // The TCP connect has used part of the budget: of 30000 ms, a 4000 ms connect leaves 26000
    // here. The floor of 1 keeps zero and negative values out of the wait.
    future->waitFor(std::max<std::int64_t>(left, 1));
    // Fetched before the outcome is examined, since both failure branches below need the transport
    // to disconnect it. It may be null, in which case the phase text stays at the TCP connect.
    transport_ = context_->getTransport();
    if (!future->isDone()) {
        // The deadline passed: say so, and in which phase.
        std::string phase = "the TCP connect";
        if (transport_) {
            switch (transport_->getState()) {
                case TransportProtocol::NEGOTIATING_PROTOCOL:
                    phase = "the identification exchange";
                    break;
                case TransportProtocol::PERFORMING_KEYEXCHANGE:
                    phase = "the key exchange";
                    break;
                default:
                    phase = "authentication (no answer to the first request)";
                    break;
            }
            transport_->disconnect(BY_APPLICATION, "Connect timed out");
        }
        throw SshException("The connection to " + host_ + ":" + std::to_string(port_) +
                               " timed out after " + std::to_string(timeoutMillis) +
                               " ms during " + phase,
                           SshException::CONNECTION_CLOSED);
    }
    if (!future->isSuccess()) {
        if (transport_) {
            transport_->disconnect(BY_APPLICATION, "By Application");
        }
        // IOException and SshException pass through as they are; any other cause is swallowed here
        // and replaced by the general message below.
        if (auto cause = future->getFailureCause()) {
            try {
                std::rethrow_exception(cause);
            } catch (const IOException&) {
                throw;
            } catch (const SshException&) {
                throw;
            } catch (...) {
            }
        }
        throw IOException("Failed to connect to " + host_ + ":" + std::to_string(port_));
    }
}

bool DefaultSshClient::authenticate(const ClientAuthenticatorPtr& authenticator,
                                    std::int64_t timeoutMillis) {
    return authenticate(authenticator, timeoutMillis, timeoutMillis);
}

// Runs one method in three steps under a common deadline: wait until the protocol is ready,
// prepare the authenticator, then queue it and wait for its result. False means either a failure
// or no answer yet; the authenticator's isDone() tells which.
bool DefaultSshClient::authenticate(const ClientAuthenticatorPtr& authenticator,
                                    std::int64_t timeoutMillis, std::int64_t prepareMillis) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const auto deadline = Clock::now() + milliseconds(std::max<std::int64_t>(timeoutMillis, 1));
    if (isAuthenticated()) {
        return true;
    }
    std::shared_ptr<AuthenticationProtocolClient> protocol;
    {
        // The lock covers only the copy of the pointer; holding it through the waits below would
        // block getCompletedMethods() and the event listener.
        std::lock_guard lock(shared_->mutex);
        protocol = shared_->protocol;
    }
    if (!protocol) {
        throw IllegalStateException("Not connected.");
    }
    Log::debug("Authenticating with {}", authenticator->getName());
    // The server must have answered "none" first: the method's preparation may need what the
    // key exchange settled (the host key), and runs here, on the caller's thread.
    const auto left = [&deadline] {
        // Recomputed at each use, so every step gets only what the earlier ones left over, and
        // never less than 1 ms.
        return std::max<std::int64_t>(
            std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count(), 1);
    };
    protocol->checkReady(milliseconds(left()));
    // The preparation's own limit starts after the readiness wait, and the smaller of it and the
    // overall deadline applies. With 10000 ms overall, 5000 ms for preparation and 7000 ms spent
    // waiting, preparation gets 3000 ms.
    const auto prepared = Clock::now() + milliseconds(std::max<std::int64_t>(prepareMillis, 1));
    authenticator->prepare(*protocol->getTransport(), protocol->getUsername(),
                           std::min(deadline, prepared));
    protocol->addAuthentication(authenticator, true);
    authenticator->waitFor(left());
    const bool cancelled = authenticator->isCancelled();
    Log::debug("Authentication {}", cancelled                    ? "was cancelled"
                                    : authenticator->isSuccess() ? "succeeded"
                                                                 : "failed");
    // Handled before isDone() and the failure cause, so a cancel always ends in this exception and
    // never counts as an ordinary failure that lets the next method run.
    if (cancelled) {
        if (transport_) {
            transport_->disconnect(AUTH_CANCELLED_BY_USER, "User cancelled auth.");
            // Gives the disconnect up to five seconds to complete before the exception is thrown.
            transport_->getDisconnectFuture()->waitFor(5000);
        }
        throw SshException("Authentication cancelled.", SshException::CANCELLED_CONNECTION);
    }
    if (!authenticator->isDone()) {
        // Its request is still out: the method stays current, so the server's late answer is
        // read as its own and the next method starts only after it.
        return false;
    }
    // The second test covers a connection that became authenticated although this authenticator
    // does not report success itself.
    if (authenticator->isSuccess() || isAuthenticated()) {
        return true;
    }
    if (auto cause = authenticator->getFailureCause()) {
        // The method could not run (for example a wrong passphrase): its error is the answer.
        std::rethrow_exception(cause);
    }
    return false;
}

// Asks the transport to disconnect and waits up to a minute for it to finish. Without a transport
// there is nothing to do.
void DefaultSshClient::close() {
    if (!transport_) {
        return;
    }
    transport_->disconnect(BY_APPLICATION, "By Application");
    transport_->getDisconnectFuture()->waitFor(60000);
}

void DefaultSshClient::disconnect() {
    // Skips only a disconnect that has completed; one still under way goes through close() and is
    // waited for.
    if (transport_ && !transport_->getDisconnectFuture()->isDone()) {
        close();
    }
}

bool DefaultSshClient::isConnected() const {
    // A connection whose disconnect has begun takes no more work, though its socket may stay
    // open until the DISCONNECT is written.
    return transport_ && !transport_->getDisconnectFuture()->isDone() &&
           !transport_->isDisconnecting();
}

// False again once the connection is going down, even if authentication had succeeded. The
// isConnected() check also guarantees that transport_ is not null below.
bool DefaultSshClient::isAuthenticated() const {
    if (!isConnected()) {
        return false;
    }
    const auto& f = transport_->getAuthenticatedFuture();
    return f->isDone() && f->isSuccess();
}

std::shared_ptr<TransportProtocolClient> DefaultSshClient::getTransport() const { return transport_; }

std::shared_ptr<SessionChannelNG> DefaultSshClient::openSessionChannel(std::int64_t timeoutMillis) {
    auto connection = transport_ ? transport_->getConnectionEntry() : nullptr;
    if (!connection) {
        throw IllegalStateException("Not connected.");
    }
    // The namespace is needed: inside the class the plain name would find this member function and
    // not the free one.
    return ssh::openSessionChannel(*connection, timeoutMillis);
}

namespace {

// Finds the connection protocol behind a transport for the forwarding calls. A missing transport,
// a missing connection, another kind of protocol and one no longer connected all end in the same
// exception, so the result is never null.
std::shared_ptr<ConnectionProtocolClient> connectionProtocolOf(
    const std::shared_ptr<TransportProtocolClient>& transport) {
    auto connection = transport ? transport->getConnectionEntry() : nullptr;
    auto protocol = connection ? std::dynamic_pointer_cast<ConnectionProtocolClient>(
                                     connection->getConnectionProtocol())
                               : nullptr;
    if (!protocol || !protocol->isConnected()) {
        throw SshException(std::string("Not connected."), SshException::CONNECTION_CLOSED);
    }
    return protocol;
}

}  // namespace

// The protocol is looked up anew for each call, so a forwarding requested after a disconnect fails
// with the helper's exception.
std::shared_ptr<ForwardingHandle> DefaultSshClient::bindLocal(const ForwardingRequest& request) {
    return connectionProtocolOf(transport_)->bindLocal(request);
}

std::shared_ptr<ForwardingHandle> DefaultSshClient::bindRemote(const ForwardingRequest& request) {
    return connectionProtocolOf(transport_)->bindRemote(request);
}

std::vector<std::string> DefaultSshClient::getRemotePublicKeys() const {
    // Returns a copy made under the lock, because the key exchange listener fills the list from a
    // callback. It is empty until the first key exchange event has been seen.
    std::lock_guard lock(shared_->mutex);
    return shared_->remotePublicKeys;
}

std::string DefaultSshClient::getRemoteIdentification() const {
    // Empty when there is no transport.
    return transport_ ? transport_->getRemoteIdentification() : std::string();
}

std::vector<std::string> DefaultSshClient::getCompletedMethods() const {
    std::lock_guard lock(shared_->mutex);
    // Empty as long as the service factory has not yet created the protocol.
    return shared_->protocol ? shared_->protocol->getCompletedMethods() : std::vector<std::string>{};
}

}  // namespace tarnwell::ssh
