/*
 * Assembles the settings of one client connection and steers it through its first steps. The
 * constructor sets up the base, picks the engine and applies the configuration; createEngine later
 * makes the transport, getSupportedPublicKeys orders the host-key algorithms for its target, and
 * keysExchanged starts the authentication service. Key-exchange methods are probed once per
 * process into a shared registry, from which each context takes a clone. The service and the
 * handler map have separate locks.
 */
#include "ssh/client/SshClientContext.h"

#include <algorithm>
#include <cctype>

#include "ssh/client/KnownHostsVerification.h"
#include "ssh/client/TransportProtocolClient.h"
#include "ssh/common/AdaptiveConfiguration.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/Properties.h"
#include "ssh/common/Utils.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/transport/ConnectionManager.h"
#include "ssh/transport/SshEngine.h"

namespace tarnwell::ssh {

namespace {

// Guards sharedRegistry, which the first context fills and later ones only clone.
std::mutex registryMutex;
std::unique_ptr<ComponentFactory<SshKeyExchange>> sharedRegistry;

// Split at commas with any white space around them (the "\s*,\s*" of the settings file).
std::vector<std::string> splitList(const std::string& value) {
    // Empty names are dropped: "a , b,,c" gives a, b and c, while an empty or blank value gives an
    // empty list, which configureContext takes as "not set".
    std::vector<std::string> names;
    std::size_t start = 0;
    // With "<=" an empty value or a trailing comma gets one last empty round. It adds no name, and
    // start then moves past the size and ends the loop.
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos) {
            comma = value.size();
        }
        std::size_t b = start;
        std::size_t e = comma;
        // The cast is needed because std::isspace is undefined for negative values, which a plain
        // char above 127 may have.
        while (b < e && std::isspace(static_cast<unsigned char>(value[b]))) {
            ++b;
        }
        while (e > b && std::isspace(static_cast<unsigned char>(value[e - 1]))) {
            --e;
        }
        if (e > b) {
            names.push_back(value.substr(b, e - b));
        }
        start = comma + 1;
    }
    return names;
}

}  // namespace

std::shared_ptr<SshClientContext> SshClientContext::create(
    std::shared_ptr<SshEngine> engine, std::shared_ptr<AdaptiveConfiguration> configuration) {
    // std::make_shared cannot reach the protected constructor. Shared ownership is required, since
    // createEngine calls shared_from_this.
    return std::shared_ptr<SshClientContext>(
        new SshClientContext(std::move(engine), std::move(configuration)));
}

SshClientContext::SshClientContext(std::shared_ptr<SshEngine> engine,
                                   std::shared_ptr<AdaptiveConfiguration> configuration)
    : SshContext(&ComponentManager::getInstance(), SecurityLevel::WEAK),
      verification_(std::make_shared<KnownHostsVerification>()) {
    initialise();
    setEngine(engine ? std::move(engine) : SshEngine::getDefaultInstance());
    ConnectionManager::getOrCreate("client");
    // A configuration passed in has to be installed before configureContext reads
    // getConfiguration(); with null, the one already there is used.
    if (configuration) {
        setConfiguration(configuration);
    }
    configureContext(getConfiguration());
}

std::string SshClientContext::getConfigName() {
    return Properties::get("tarnwell.configName", "ssh.cfg");
}

// Tries a method on a throwaway instance. Any standard exception turns into false, so one
// unsupported method does not stop the probing of the others.
bool SshClientContext::testClientKeyExchangeAlgorithm(const SshKeyExchangeClientFactory& factory,
                                                      ComponentManager& manager) {
    const auto keys = factory.getKeys();
    const std::string name = keys.empty() ? std::string() : keys.front();
    try {
        auto instance = factory.create();
        const std::string hash = instance->getHashAlgorithm();
        if (!manager.supportedDigests().contains(hash)) {
            // Caught just below, so a missing hash is logged in the same way as a failed test.
            throw SshException("Hash algorithm " + hash + " is not supported",
                               SshException::UNSUPPORTED_ALGORITHM);
        }
        // Has to precede getProvider: RsaKeyExchange, for one, has no cipher and so no provider
        // name until test has run.
        instance->test();
        Log::info("   {} (client) will be supported using JCE Provider {}", name,
                  instance->getProvider());
        return true;
    } catch (const std::exception& e) {
        Log::info("   {} (client) will not be supported: {}", name, std::string(e.what()));
        return false;
    }
}

void SshClientContext::configureKeyExchanges() {
    // Held during the whole probe, so contexts created at the same time wait for one result
    // instead of each probing.
    std::lock_guard lock(registryMutex);
    if (!sharedRegistry) {
        Log::info("Initializing client key exchanges");
        auto registry = std::make_unique<ComponentFactory<SshKeyExchange>>(&ComponentManager::getInstance());
        for (const auto& factory : clientKeyExchangeFactories()) {
            if (testClientKeyExchangeAlgorithm(*factory, ComponentManager::getInstance())) {
                registry->add(factory);
            }
        }
        // Published only when complete. If building it throws, the pointer stays null and the next
        // context tries again.
        sharedRegistry = std::move(registry);
    }
    // Each context gets its own copy, so the ordering that configureContext applies for one
    // connection does not touch the others.
    keyExchanges() = sharedRegistry->clone();
}

std::string SshClientContext::getSupportedPublicKeys() {
    const std::string list = supportedPublicKeys().createDelimitedList(getPreferredPublicKey());
    auto known = std::dynamic_pointer_cast<KnownHostsVerification>(verification_);
    auto transport = transport_.lock();
    // Without known-hosts verification, or before a transport with a target exists, there is no
    // host to look up and the plain preference order stands.
    if (!known || !transport || !transport->getConnectFuture()) {
        return list;
    }
    // The types already recorded for this host go first: a known host is accepted only with a
    // recorded key, so negotiating another type would refuse a host that is known.
    const auto& target = transport->getConnectFuture();
    std::vector<std::string> recorded;
    // A failed lookup is not fatal: recorded stays empty and the unmodified list is returned.
    try {
        recorded = known->knownAlgorithms(
            TransportProtocol::knownHostsName(target->getHost(), target->getPort()));
    } catch (const std::exception& e) {
        Log::debug("Known host key types not read: {}", std::string(e.what()));
    }
    if (recorded.empty()) {
        return list;
    }
    const auto offered = Utils::splitNames(list);
    // Splitting into two lists keeps the preference order within each. With
    // "ssh-ed25519,rsa-sha2-512,rsa-sha2-256" offered and only "ssh-rsa" recorded, the result is
    // "rsa-sha2-512,rsa-sha2-256,ssh-ed25519". A recorded type that is not offered is not added.
    std::vector<std::string> first;
    std::vector<std::string> rest;
    for (const auto& name : offered) {
        // An RSA key is recorded as "ssh-rsa" and is signed with any of the RSA names.
        const std::string type =
            name == "rsa-sha2-512" || name == "rsa-sha2-256" ? std::string("ssh-rsa") : name;
        (std::find(recorded.begin(), recorded.end(), type) != recorded.end() ? first : rest)
            .push_back(name);
    }
    std::string out;
    for (const auto* part : {&first, &rest}) {
        for (const auto& name : *part) {
            out += out.empty() ? "" : ",";
            out += name;
        }
    }
    return out;
}

std::shared_ptr<ProtocolEngine> SshClientContext::createEngine(
    std::shared_ptr<ConnectRequestFuture> connectFuture) {
    auto transport =
        std::make_shared<TransportProtocolClient>(shared_from_this(), std::move(connectFuture));
    // Stored weakly because the transport is handed a strong pointer to this context; strong
    // pointers both ways could keep the two alive for good. The caller must hold the returned
    // pointer, or the transport is gone.
    transport_ = transport;
    return transport;
}

void SshClientContext::configureContext(AdaptiveConfiguration& config) {
    setSoftwareVersionComments(
        config.getProperty("SoftwareVersionComments", SshContext::getSoftwareVersionComments()));
    setIdleConnectionTimeout(config.getInt("IdleConnectionTimeout", getIdleConnectionTimeout()));
    setIdleAuthenticationTimeout(
        config.getInt("IdleAuthenticationTimeout", getIdleAuthenticationTimeout()));
    setKeepAliveInterval(config.getInt("KeepAliveInterval", getKeepAliveInterval()));
    setKeepAliveDataMaxLength(config.getInt("KeepAliveDataMaxLength", getKeepAliveDataMaxLength()));
    setSendIgnorePacketOnIdle(config.getBoolean("SendIgnorePacketOnIdle", getSendIgnorePacketOnIdle()));
    setMaximumPacketLength(config.getInt("MaximumPacketLength", getMaximumPacketLength()));
    setChannelSendTimeoutMs(config.getInt("ChannelSendTimeoutMs", getChannelSendTimeoutMs()));
    setKeyExchangeTransferLimit(config.getLong("MaxNumBytesBeforeRekey", getMaxNumBytesBeforeRekey()));
    setKeyExchangePacketLimit(
        config.getLong("MaxNumPacketsBeforeRekey", getMaxNumPacketsBeforeRekey()));
    setMinDHGroupExchangeKeySize(
        config.getInt("MinDHGroupExchangeKeySize", getMinDHGroupExchangeKeySize()));
    setPreferredDHGroupExchangeKeySize(
        config.getInt("PreferredDHGroupExchangeKeySize", getPreferredDHGroupExchangeKeySize()));
    setMaxDHGroupExchangeKeySize(
        config.getInt("MaxDHGroupExchangeKeySize", getMaxDHGroupExchangeKeySize()));
    setChannelLimit(config.getInt("ChannelLimit", getChannelLimit()));
    setSHA1SignaturesSupported(
        config.getBoolean("SHA1SignaturesSupported", getSHA1SignaturesSupported()));
    setCompressionLevel(config.getInt("CompressionLevel", getCompressionLevel()));
    // One list serves both directions, but each is ordered against its own factory. An absent or
    // blank setting leaves the current preferences alone.
    if (auto ciphers = splitList(config.getProperty("Ciphers", "")); !ciphers.empty()) {
        setPreferredCipherCS(supportedCiphersCS().order(ciphers));
        setPreferredCipherSC(supportedCiphersSC().order(ciphers));
    }
    if (auto macs = splitList(config.getProperty("Macs", "")); !macs.empty()) {
        setPreferredMacCS(supportedMacsCS().order(macs));
        setPreferredMacSC(supportedMacsSC().order(macs));
    }
    if (auto kex = splitList(config.getProperty("Kex", "")); !kex.empty()) {
        setPreferredKeyExchange(keyExchanges().order(kex));
    }
    // Only the first name counts here: "zlib,none" sets zlib for both directions.
    if (auto compressions = splitList(config.getProperty("Compressions", ""));
        !compressions.empty()) {
        setPreferredCompressionCS(compressions.front());
        setPreferredCompressionSC(compressions.front());
    }
    setPreferKeyboardInteractiveOverPassword(
        config.getBoolean("PreferKeyboardInteractive", getPreferKeyboardInteractiveOverPassword()));
}

void SshClientContext::keysExchanged(bool firstExchange) {
    // Later exchanges merely renew the keys; going on would start authentication a second time on
    // a running connection.
    if (!firstExchange) {
        return;
    }
    auto transport = getTransport();
    if (!transport || !serviceFactory_) {
        return;
    }
    // Called without the lock, so the factory may itself use getAuthenticationService without
    // deadlocking.
    auto service = serviceFactory_(*transport);
    {
        std::lock_guard lock(servicesMutex_);
        // Stored before the service is started, so code that runs because of the start already
        // finds it. A null service is stored too, but nothing is started.
        authenticationService_ = service;
    }
    if (service) {
        transport->startService(std::move(service));
    }
}

// Null until the first key exchange has produced a service. The returned pointer keeps the service
// alive after the lock is released.
std::shared_ptr<Service> SshClientContext::getAuthenticationService() const {
    std::lock_guard lock(servicesMutex_);
    return authenticationService_;
}

void SshClientContext::addGlobalRequestHandler(const std::string& name,
                                               std::shared_ptr<GlobalRequestHandler> handler) {
    std::lock_guard lock(handlersMutex_);
    // A second handler under the same name replaces the first.
    handlers_[name] = std::move(handler);
}

std::shared_ptr<GlobalRequestHandler> SshClientContext::getGlobalRequestHandler(
    const std::string& name) const {
    std::lock_guard lock(handlersMutex_);
    // Uses find because operator[] would insert an empty entry for an unknown name. The caller's
    // shared pointer keeps a handler usable even if it is replaced meanwhile.
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : it->second;
}

}  // namespace tarnwell::ssh
