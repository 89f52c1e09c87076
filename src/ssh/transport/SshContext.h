#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ssh/common/EventListener.h"
#include "ssh/common/SecurityLevel.h"
#include "ssh/common/SshContextBase.h"
#include "ssh/components/ComponentFactory.h"
#include "ssh/components/SshCipher.h"
#include "ssh/components/SshCompression.h"
#include "ssh/components/SshHmac.h"
#include "ssh/keys/SshPublicKey.h"
#include "ssh/transport/ProtocolContext.h"
#include "ssh/transport/SshKeyExchange.h"

namespace tarnwell::ssh {

class AdaptiveConfiguration;
class ComponentManager;
class SshEngine;

// The settings from which SSH connections are made: limits, time-outs, algorithm preferences,
// the context's own copies of the algorithm lists, the policy objects by kind, and access to
// the one shared worker executor of the process. Settings are set before the first connection
// is made and read without locks by every thread that serves a connection.
//
// The concrete context (the client's) supplies the key exchanges, the offered host-key list,
// the global-request handlers and the transport factory. Construction is two-step in C++: the
// concrete context's constructor calls initialise() (virtual calls from the base constructor
// would not reach it).
class SshContext : public ProtocolContext, public SshContextBase {
  public:
    ~SshContext() override;

    // Registers the key-exchange methods in keyExchanges(); called once by initialise().
    virtual void configureKeyExchanges() = 0;
    // The comma-separated host-key algorithms offered in key exchange.
    virtual std::string getSupportedPublicKeys() = 0;

    // The process-wide shared executor, created on first call: unbounded, direct hand-off,
    // 60-second idle end, workers "pool-N-thread-M". Its stop is queued with the engine's
    // shutdown tasks when this context has an engine; it stops it and forgets it, so that a
    // later call creates a new one. At exit one hook stops the default engine and then the
    // executor, and waits for its workers; from then on the stopped executor is the answer
    // (submissions are refused), never a new one.
    std::shared_ptr<ExecutorService> getExecutorService() override;

    // The software-version comment with every ' ' and '-' made '_'.
    std::string getSoftwareVersionComments() const;
    void setSoftwareVersionComments(std::string comments) {
        SoftwareVersionComments_ = std::move(comments);
    }
    std::string listPublicKeys(const std::vector<std::string>& names) const;
    // Below 100: IllegalArgumentException; the limit is unchanged.
    void setKeyExchangePacketLimit(std::int64_t packets);
    // Below 1024000: IllegalArgumentException; the limit is unchanged.
    void setKeyExchangeTransferLimit(std::int64_t bytes);
    // A name the list does not hold: IOException "<name> is not supported".
    void setPreferredCompressionCS(const std::string& name);
    void setPreferredCompressionSC(const std::string& name);

    // The settings file the connection reads (isolation keys); the process-wide one unless a
    // context was given its own (tests give settings this way).
    AdaptiveConfiguration& getConfiguration();
    void setConfiguration(std::shared_ptr<AdaptiveConfiguration> configuration) {
        configuration_ = std::move(configuration);
    }

    // Listeners attached to each connection made from this context before its first KEXINIT.
    void addConnectionEventListener(EventListenerPtr listener) {
        connectionListeners_.push_back(std::move(listener));
    }
    const std::vector<EventListenerPtr>& getConnectionEventListeners() const noexcept {
        return connectionListeners_;
    }

    std::shared_ptr<SshEngine> getEngine() const { return engine_; }
    void setEngine(std::shared_ptr<SshEngine> engine) { engine_ = std::move(engine); }
    ComponentManager* getComponentManager() const noexcept { return componentManager_; }

    ComponentFactory<SshKeyExchange>& keyExchanges() noexcept { return keyExchanges_; }
    ComponentFactory<SshCipher>& supportedCiphersCS() noexcept { return ciphersCS_; }
    ComponentFactory<SshCipher>& supportedCiphersSC() noexcept { return ciphersSC_; }
    ComponentFactory<SshHmac>& supportedMacsCS() noexcept { return macsCS_; }
    ComponentFactory<SshHmac>& supportedMacsSC() noexcept { return macsSC_; }
    ComponentFactory<SshPublicKey>& supportedPublicKeys() noexcept { return publicKeys_; }
    ComponentFactory<SshCompression>& supportedCompressionsCS() noexcept { return compressionsCS_; }
    ComponentFactory<SshCompression>& supportedCompressionsSC() noexcept { return compressionsSC_; }

#define TARNWELL_SETTING(Type, Name, Default) \
  public:                                     \
    Type get##Name() const noexcept {         \
        return Name##_;                       \
    }                                         \
    void set##Name(Type value) noexcept {     \
        Name##_ = value;                      \
    }                                         \
                                              \
  private:                                    \
    Type Name##_ = Default;
#define TARNWELL_TEXT_SETTING(Name, Default)        \
  public:                                           \
    const std::string& get##Name() const noexcept { \
        return Name##_;                             \
    }                                               \
    void set##Name(std::string value) {             \
        Name##_ = std::move(value);                 \
    }                                               \
                                                    \
  private:                                          \
    std::string Name##_ = Default;

    TARNWELL_SETTING(std::int32_t, MaximumPacketLength, 131328)
    TARNWELL_SETTING(std::int64_t, MaxNumBytesBeforeRekey, 1073741824)
    TARNWELL_SETTING(std::int64_t, MaxNumPacketsBeforeRekey, 2147483647)
    TARNWELL_SETTING(std::int32_t, IdleConnectionTimeout, 600)
    TARNWELL_SETTING(std::int32_t, IdleAuthenticationTimeout, 30)
    TARNWELL_SETTING(std::int32_t, KeepAliveInterval, 30)
    TARNWELL_SETTING(std::int32_t, KeepAliveDataMaxLength, 128)
    TARNWELL_SETTING(bool, SendIgnorePacketOnIdle, false)
    TARNWELL_SETTING(std::int32_t, ChannelLimit, 100)
    // How long a send waits for the peer to grant window space, counted from the last grant;
    // below 1 means the default.
    TARNWELL_SETTING(std::int32_t, ChannelSendTimeoutMs, 30000)
    TARNWELL_SETTING(std::int32_t, CompressionLevel, 6)
    TARNWELL_SETTING(std::int32_t, MinDHGroupExchangeKeySize, 2048)
    TARNWELL_SETTING(std::int32_t, PreferredDHGroupExchangeKeySize, 2048)
    TARNWELL_SETTING(std::int32_t, MaxDHGroupExchangeKeySize, 8192)
    TARNWELL_SETTING(bool, SHA1SignaturesSupported, true)
    TARNWELL_TEXT_SETTING(PreferredCipherCS, "aes256-ctr")
    TARNWELL_TEXT_SETTING(PreferredCipherSC, "aes256-ctr")
    TARNWELL_TEXT_SETTING(PreferredMacCS, "hmac-sha2-256")
    TARNWELL_TEXT_SETTING(PreferredMacSC, "hmac-sha2-256")
    TARNWELL_TEXT_SETTING(PreferredPublicKey, "ssh-ed25519")
    TARNWELL_TEXT_SETTING(PreferredKeyExchange, "sntrup761x25519-sha512")
#undef TARNWELL_SETTING
#undef TARNWELL_TEXT_SETTING

  public:
    const std::string& getPreferredCompressionCS() const noexcept {
        return preferredCompressionCS_;
    }
    const std::string& getPreferredCompressionSC() const noexcept {
        return preferredCompressionSC_;
    }

  protected:
    // componentManager may be null: the cipher, MAC and public-key lists then stay empty (an
    // engine-only context, as the engine's own tests use).
    SshContext(ComponentManager* componentManager, SecurityLevel securityLevel);
    // Builds the lists: key exchanges, then the manager's ciphers, MACs and public keys ranked
    // at the security level, then the compressions; a failure while the compression lists are
    // built becomes an IOException with the failure's message (or its kind name).
    void initialise();

  private:
    ComponentManager* const componentManager_;
    const SecurityLevel securityLevel_;
    std::shared_ptr<SshEngine> engine_;
    std::shared_ptr<AdaptiveConfiguration> configuration_;
    std::vector<EventListenerPtr> connectionListeners_;
    std::string SoftwareVersionComments_ = "TarnwellOstrel";
    std::string preferredCompressionCS_ = "none";
    std::string preferredCompressionSC_ = "none";
    ComponentFactory<SshKeyExchange> keyExchanges_;
    ComponentFactory<SshCipher> ciphersCS_;
    ComponentFactory<SshCipher> ciphersSC_;
    ComponentFactory<SshHmac> macsCS_;
    ComponentFactory<SshHmac> macsSC_;
    ComponentFactory<SshPublicKey> publicKeys_;
    ComponentFactory<SshCompression> compressionsCS_;
    ComponentFactory<SshCompression> compressionsSC_;
};

}  // namespace tarnwell::ssh
