#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "ssh/common/BigInteger.h"
#include "ssh/components/ComponentFactory.h"
#include "ssh/components/Digest.h"
#include "ssh/components/JCEProvider.h"
#include "ssh/components/SshCipher.h"
#include "ssh/components/SshHmac.h"
#include "ssh/keys/SshKeyPair.h"
#include "ssh/keys/SshPublicKey.h"

namespace tarnwell::ssh {

class Ssh2DsaPublicKey;
class Ssh2DsaPrivateKey;
class Ssh2RsaPublicKey;
class Ssh2RsaPrivateKey;
class Ssh2RsaPrivateCrtKey;

// The process-wide registry of algorithm implementations by name: ciphers and MACs of each
// transport direction, public-key and certificate algorithms, digests. An algorithm is
// registered only when it is enabled (no "disable.<name>" property, on by default) and passes a
// live test against the provider, so nothing is offered that the provider cannot serve.
//
// Built on the first getInstance under the manager lock (code that asks for the manager during
// the build receives the instance being built); read-only afterwards. Accessors hand out copies,
// which belong to their callers.
class ComponentManager : public ComponentFactoryOwner {
  public:
    // The manager, built on first use. A failed build raises IllegalStateException "Unable to
    // locate a cryptographic provider" with the failure as cause, now and on every later call.
    static ComponentManager& getInstance();

    ComponentFactory<SshCipher> supportedSsh2CiphersSC() const { return ciphersSC_.clone(); }
    ComponentFactory<SshCipher> supportedSsh2CiphersCS() const { return ciphersCS_.clone(); }
    ComponentFactory<SshHmac> supportedHMacsSC() const { return hmacsSC_.clone(); }
    ComponentFactory<SshHmac> supportedHMacsCS() const { return hmacsCS_.clone(); }
    ComponentFactory<SshPublicKey> supportedPublicKeys() const { return publicKeys_.clone(); }
    ComponentFactory<Digest> supportedDigests() const { return digests_.clone(); }
    // A new instance straight from the manager's own tables, which are read-only once built:
    // what getInstance on a copy gives, without copying the table (the key and fingerprint
    // paths use these).
    std::unique_ptr<SshPublicKey> createPublicKey(std::string_view name) const {
        return publicKeys_.getInstance(name);
    }
    std::unique_ptr<Digest> createDigest(std::string_view name) const {
        return digests_.getInstance(name);
    }

    // "disable.<name>" set (any value) or the factory off by default: false, with a DEBUG line.
    template <class T>
    static bool isEnabled(const ComponentInstanceFactory<T>& factory, std::string_view name) {
        return isEnabled(name, factory.isEnabledByDefault());
    }
    static bool isEnabled(std::string_view name, bool enabledByDefault);

    // Only "ssh-dss": read and verified, never proposed.
    bool isNeverAdvertised(std::string_view name) const override {
        return neverAdvertised_.count(std::string(name)) != 0;
    }

    // The shared secure random generator.
    SecureRandom& getRND() const { return JCEProvider::getSecureRandom(); }

    ComponentManager(const ComponentManager&) = delete;
    ComponentManager& operator=(const ComponentManager&) = delete;

  protected:
    ComponentManager();
    virtual ~ComponentManager() = default;
    void init();

  private:
    ComponentFactory<SshCipher> ciphersSC_;
    ComponentFactory<SshCipher> ciphersCS_;
    ComponentFactory<SshHmac> hmacsSC_;
    ComponentFactory<SshHmac> hmacsCS_;
    ComponentFactory<SshPublicKey> publicKeys_;
    ComponentFactory<Digest> digests_;
    std::set<std::string, std::less<>> neverAdvertised_;
};

// The one concrete manager, with the key builders and generators of the key classes.
class JCEComponentManager final : public ComponentManager {
  public:
    static JCEComponentManager& getInstance() {
        return static_cast<JCEComponentManager&>(ComponentManager::getInstance());
    }

    // The key constructors; they fail as the constructors fail.
    static std::shared_ptr<Ssh2DsaPublicKey> createDsaPublicKey(const BigInteger& p,
                                                                const BigInteger& q,
                                                                const BigInteger& g,
                                                                const BigInteger& y);
    static std::shared_ptr<Ssh2DsaPrivateKey> createDsaPrivateKey(const BigInteger& p,
                                                                  const BigInteger& q,
                                                                  const BigInteger& g,
                                                                  const BigInteger& x,
                                                                  const BigInteger& y);
    static std::shared_ptr<Ssh2RsaPublicKey> createRsaPublicKey(const BigInteger& modulus,
                                                                const BigInteger& publicExponent);
    // OpenSSL 3.0 needs the public exponent with the private one.
    static std::shared_ptr<Ssh2RsaPrivateKey> createRsaPrivateKey(const BigInteger& modulus,
                                                                  const BigInteger& privateExponent,
                                                                  const BigInteger& publicExponent);
    static std::shared_ptr<Ssh2RsaPrivateCrtKey> createRsaPrivateCrtKey(
        const BigInteger& modulus, const BigInteger& publicExponent,
        const BigInteger& privateExponent, const BigInteger& primeP, const BigInteger& primeQ,
        const BigInteger& primeExponentP, const BigInteger& primeExponentQ,
        const BigInteger& crtCoefficient);

    // Fresh pairs. RSA: "ssh-rsa" public key and CRT private key. ECDSA: 256, 384 or 521, else
    // SshException reason 4 "Unsupported size <bits> for ECDSA key (256,384,521 supported)".
    // A provider without the algorithm: SshException reason 5 carrying its failure.
    static SshKeyPair generateRsaKeyPair(int bits);
    static SshKeyPair generateEcdsaKeyPair(int bits);
    static SshKeyPair generateEd25519KeyPair();
    static SshKeyPair generateEd448KeyPair();

  private:
    friend class ComponentManager;
    JCEComponentManager() = default;
};

}  // namespace tarnwell::ssh
