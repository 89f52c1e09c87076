#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ssh/client/ClientStateListener.h"
#include "ssh/client/HostKeyVerification.h"
#include "ssh/client/SshKeyExchangeClient.h"
#include "ssh/transport/Service.h"
#include "ssh/transport/SshContext.h"

namespace tarnwell::ssh {

class AdaptiveConfiguration;
class ForwardingManager;
class GlobalRequestHandler;
class SshEngine;
class TransportProtocolClient;

// The client's per-connection settings: what SshContext holds, the probed client key
// exchanges, the host-key verification, the user name, state listeners, global-request
// handlers, and the service that starts once the first key exchange completes.
//
// The host-key verification is a KnownHostsVerification over the state folder's known_hosts
// unless another is set. Build with create(): the settings file is applied and the engine set before anything asks
// for the executor. A context serves one connection; it refers to its transport weakly.
// Settings are changed before connecting and read without locks afterwards; the handler map
// has a lock of its own (connection tasks read it on engine threads).
class SshClientContext : public SshContext, public std::enable_shared_from_this<SshClientContext> {
  public:
    // Makes the service started after the first key exchange (user authentication); the
    // transport sends its service request and makes it active on SERVICE_ACCEPT.
    using ServiceFactory = std::function<std::shared_ptr<Service>(TransportProtocolClient&)>;

    // engine null: the process-wide engine. configuration null: the settings file named by
    // getConfigName(). Throws what the settings' setters throw (a limit below its minimum, an
    // unsupported compression, "No algorithms supported").
    static std::shared_ptr<SshClientContext> create(
        std::shared_ptr<SshEngine> engine = nullptr,
        std::shared_ptr<AdaptiveConfiguration> configuration = nullptr);

    // SshContext
    void configureKeyExchanges() override;
    // The host-key algorithms offered, preferred first, never-advertised ones left out.
    std::string getSupportedPublicKeys() override;
    std::shared_ptr<ProtocolEngine> createEngine(
        std::shared_ptr<ConnectRequestFuture> connectFuture) override;

    // Applies the settings keys (SoftwareVersionComments, IdleConnectionTimeout, ..., Ciphers,
    // Macs, Kex, Compressions, PreferKeyboardInteractive), each defaulting to the current value.
    void configureContext(AdaptiveConfiguration& configuration);
    // The property "tarnwell.configName", else "ssh.cfg".
    static std::string getConfigName();
    // The probe: true when the method's hash is known and its test passes (logged either way).
    static bool testClientKeyExchangeAlgorithm(const SshKeyExchangeClientFactory& factory,
                                               ComponentManager& manager);

    // After each completed key exchange: the first one starts the service factory's service.
    void keysExchanged(bool firstExchange);

    std::shared_ptr<HostKeyVerification> getHostKeyVerification() const { return verification_; }
    void setHostKeyVerification(std::shared_ptr<HostKeyVerification> verification) {
        verification_ = std::move(verification);
    }
    const std::string& getUsername() const noexcept { return username_; }
    void setUsername(std::string username) { username_ = std::move(username); }
    bool getPreferKeyboardInteractiveOverPassword() const noexcept { return preferKbi_; }
    void setPreferKeyboardInteractiveOverPassword(bool prefer) noexcept { preferKbi_ = prefer; }
    void addStateListener(std::shared_ptr<ClientStateListener> listener) {
        stateListeners_.push_back(std::move(listener));
    }
    const std::vector<std::shared_ptr<ClientStateListener>>& getStateListeners() const noexcept {
        return stateListeners_;
    }
    void setAuthenticationServiceFactory(ServiceFactory factory) {
        serviceFactory_ = std::move(factory);
    }
    std::shared_ptr<Service> getAuthenticationService() const;

    void addGlobalRequestHandler(const std::string& name,
                                 std::shared_ptr<GlobalRequestHandler> handler);
    std::shared_ptr<GlobalRequestHandler> getGlobalRequestHandler(const std::string& name) const;

    // The forwardings of this context's connection, made on first use.
    std::shared_ptr<ForwardingManager> getForwardingManager();

    // The transport created for this context's connection, while it lives.
    std::shared_ptr<TransportProtocolClient> getTransport() const { return transport_.lock(); }

  protected:
    SshClientContext(std::shared_ptr<SshEngine> engine,
                     std::shared_ptr<AdaptiveConfiguration> configuration);

  private:
    std::shared_ptr<HostKeyVerification> verification_;
    std::string username_;
    bool preferKbi_ = true;
    std::vector<std::shared_ptr<ClientStateListener>> stateListeners_;
    ServiceFactory serviceFactory_;
    mutable std::mutex servicesMutex_;
    std::shared_ptr<Service> authenticationService_;
    mutable std::mutex handlersMutex_;
    std::map<std::string, std::shared_ptr<GlobalRequestHandler>> handlers_;
    std::weak_ptr<TransportProtocolClient> transport_;
    std::once_flag forwardingOnce_;
    std::shared_ptr<ForwardingManager> forwardingManager_;
};

// The client's key-exchange methods in registration (probe) order; one entry per method.
std::vector<std::shared_ptr<SshKeyExchangeClientFactory>> clientKeyExchangeFactories();

}  // namespace tarnwell::ssh
