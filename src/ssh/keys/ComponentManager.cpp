/*
 * Builds the process's single table set of usable algorithms and creates or generates keys. The
 * first getInstance call takes the lock, publishes an unfinished manager and runs init, which
 * passes each catalogue factory through a test function and adds those that pass. Once the build
 * is complete, callers get the manager through an atomic pointer without locking. A failed build
 * is remembered and rethrown to later callers, so it is never tried again. The key builders and
 * generators are static and do not read these tables.
 */
#include "ssh/keys/ComponentManager.h"

#include <openssl/core_names.h>

#include <atomic>
#include <vector>

#include "ssh/common/Log.h"
#include "ssh/common/Properties.h"
#include "ssh/common/SshException.h"
#include "ssh/components/AbstractJCECipher.h"
#include "ssh/components/ComponentCatalogue.h"
#include "ssh/components/Digests.h"
#include "ssh/components/Hmacs.h"
#include "ssh/keys/PublicKeyCatalogue.h"
#include "ssh/keys/Ssh2DsaPrivateKey.h"
#include "ssh/keys/Ssh2DsaPublicKey.h"
#include "ssh/keys/Ssh2EcdsaSha2NistPrivateKey.h"
#include "ssh/keys/Ssh2EcdsaSha2NistPublicKey.h"
#include "ssh/keys/Ssh2RsaPrivateKey.h"
#include "ssh/keys/Ssh2RsaPublicKey.h"
#include "ssh/keys/SshEd25519PrivateKeyJCE.h"
#include "ssh/keys/SshEd25519PublicKeyJCE.h"

namespace tarnwell::ssh {

namespace {

// A real init is part of the test, so a cipher that can be created but not initialised is left
// out. The same 1024 random bytes serve for both material arguments.
bool testCipher(const SshCipherFactory& factory, const std::string& name) {
    if (!ComponentManager::isEnabled(factory, name)) {
        return false;
    }
    try {
        std::unique_ptr<SshCipher> cipher = factory.create();
        std::vector<std::uint8_t> material(1024);
        JCEProvider::getSecureRandom().nextBytes(material);
        cipher->init(SshCipher::ENCRYPT_MODE, material, material);
        // A cipher of another class passes as well, only without this log line.
        if (const auto* jce = dynamic_cast<const AbstractJCECipher*>(cipher.get())) {
            Log::info("   {} will be supported using JCE Provider {}", name,
                      jce->getProvider().value_or("null"));
        }
        return true;
    } catch (const std::exception& e) {
        Log::info("   {} WILL NOT be supported: {}", name, failureMessage(e));
        return false;
    }
}

bool testHmac(const SshHmacFactory& factory, const std::string& name) {
    if (!ComponentManager::isEnabled(factory, name)) {
        return false;
    }
    try {
        std::unique_ptr<SshHmac> mac = factory.create();
        // The key's content is irrelevant here, since only the success of init is tested and no
        // MAC is computed.
        const std::vector<std::uint8_t> key(1024, 0);
        mac->init(key);
        if (const auto* jce = dynamic_cast<const AbstractHmac*>(mac.get())) {
            Log::info("   {} will be supported using JCE Provider {}", name,
                      jce->getProvider().value_or("null"));
        } else {
            Log::info("   {} will be supported", name);
        }
        return true;
    } catch (const std::exception& e) {
        Log::info("   {} WILL NOT be supported: {}", name, failureMessage(e));
        return false;
    }
}

bool testDigest(const DigestFactory& factory, const std::string& name) {
    if (!ComponentManager::isEnabled(factory, name)) {
        return false;
    }
    // Declared outside the try so that the handler can tell a failed create, with no provider to
    // name, from a failure after it.
    std::unique_ptr<Digest> digest;
    try {
        digest = factory.create();
        Log::info("   {} will be supported using JCE Provider {}", name, digest->getProvider());
        return true;
    } catch (const std::exception& e) {
        if (digest) {
            Log::info("   {} WILL NOT be supported from JCE Provider {}: {}", name,
                      digest->getProvider(), failureMessage(e));
        } else {
            Log::info("   {} WILL NOT be supported: {}", name, failureMessage(e));
        }
        return false;
    }
}

bool testPublicKey(const SshPublicKeyFactory& factory, const std::string& name) {
    if (!ComponentManager::isEnabled(factory, name)) {
        return false;
    }
    try {
        std::unique_ptr<SshPublicKey> key = factory.create();
        // The key class tests itself and returns the provider name for the log. Whatever it throws
        // means the algorithm is left out, and no line is logged for it.
        const std::string provider = key->test();
        Log::info("   {} will be supported using JCE Provider {}", name, provider);
        return true;
    } catch (...) {
        return false;
    }
}

// Adds the passing factories in catalogue order. The first name stands for the whole factory: it
// alone is tested and looked up as a "disable." property, and a pass adds the factory with
// whatever other names it has. A factory without names is skipped.
template <class T, class Test>
void registerKind(ComponentFactory<T>& target,
                  const std::vector<std::shared_ptr<const ComponentInstanceFactory<T>>>& catalogue,
                  Test test) {
    for (const auto& factory : catalogue) {
        const std::vector<std::string> names = factory->getKeys();
        if (!names.empty() && test(*factory, names.front())) {
            target.add(factory);
        }
    }
}

// The public half of a generated pair, so that public-key objects never carry private material.
ProviderKey publicOnly(const ProviderKey& pair) {
    return ProviderKey::fromPublicKeyInfo(pair.publicKeyInfo());
}

// Recursive because registration code may call getInstance on the thread that already holds the
// lock during the build; a plain mutex would deadlock there. Being a local static, it is
// constructed on first use, even when that happens during static initialisation.
std::recursive_mutex& managerMutex() {
    static std::recursive_mutex m;
    return m;
}

ComponentManager* gInstance = nullptr;           // under managerMutex, set while the build runs
std::atomic<ComponentManager*> gBuilt{nullptr};  // set once the build has finished
// Also under managerMutex. Once set it stays set, which makes a failed build final for the
// process.
std::exception_ptr gFailure;

}  // namespace

// The property is checked first and so wins over a factory that is on by default. Only its
// presence counts: "disable.x" set to "false" still disables x.
bool ComponentManager::isEnabled(std::string_view name, bool enabledByDefault) {
    if (Properties::contains("disable." + std::string(name))) {
        Log::debug(
            "   {} WILL NOT be supported because it has been explicitly disabled by a system "
            "property",
            name);
        return false;
    }
    if (!enabledByDefault) {
        Log::debug(
            "   {} WILL NOT be supported because it has been disabled by default by the vendor. It "
            "may be re-enabled programatically.",
            name);
        return false;
    }
    return true;
}

// The tables receive this manager as their owner before neverAdvertised_ is constructed, as it is
// declared after them. A table constructor must therefore not ask isNeverAdvertised.
ComponentManager::ComponentManager()
    : ciphersSC_(this),
      ciphersCS_(this),
      hmacsSC_(this),
      hmacsCS_(this),
      publicKeys_(this),
      digests_(this) {
    neverAdvertised_.insert("ssh-dss");
    Log::info("Leaving provider configuration as running a native build.");
}

ComponentManager& ComponentManager::getInstance() {
    // Every key decode and fingerprint asks; after the build that costs one atomic load.
    if (ComponentManager* built = gBuilt.load(std::memory_order_acquire)) {
        return *built;
    }
    std::lock_guard lock(managerMutex());
    // Tested before gInstance, because a failed build resets gInstance to null and would otherwise
    // be started again here.
    if (gFailure) {
        std::rethrow_exception(gFailure);
    }
    // Two callers arrive here: the building thread asking again from within init, which may see
    // partly filled tables, and a thread that waited for the lock while another finished the
    // build.
    if (gInstance != nullptr) {
        return *gInstance;
    }
    try {
        // Published before init so that registration code asking for the manager gets this one.
        auto* built = new JCEComponentManager();
        // Nothing here deletes the manager, so references from getInstance stay valid until the
        // process ends.
        gInstance = built;
        built->init();
        // Must come after init. The release store pairs with the acquire load above, so a thread
        // that skips the lock sees completely filled tables; storing earlier would let it read
        // them while they are being changed.
        gBuilt.store(built, std::memory_order_release);
        return *built;
    } catch (...) {
        // The half-built manager stays allocated: code may still hold references into it.
        gInstance = nullptr;
        gFailure = std::make_exception_ptr(IllegalStateException(
            std::string("Unable to locate a cryptographic provider"), std::current_exception()));
        std::rethrow_exception(gFailure);
    }
}

// Each direction has its own table, so ciphers and MACs are tested twice. The order matters to
// code that asks for the manager during the build: while public keys are being tested, digests_ is
// still empty and createDigest has nothing registered to find.
void ComponentManager::init() {
    const auto& ciphers = ComponentCatalogue::ciphers();
    const auto& hmacs = ComponentCatalogue::macs();
    Log::info("Initializing SSH2 server->client ciphers");
    registerKind(ciphersSC_, ciphers, testCipher);
    Log::info("Initializing SSH2 client->server ciphers");
    registerKind(ciphersCS_, ciphers, testCipher);
    Log::info("Initializing SSH2 server->client HMACs");
    registerKind(hmacsSC_, hmacs, testHmac);
    Log::info("Initializing SSH2 client->server HMACs");
    registerKind(hmacsCS_, hmacs, testHmac);
    Log::info("Initializing public keys");
    registerKind(publicKeys_, publicKeyCatalogue(), testPublicKey);
    Log::info("Initializing digests");
    registerKind(digests_, ComponentCatalogue::digests(), testDigest);
    Log::info("Initializing Secure Random Number Generator");
    // Draws one number so that a broken generator shows up now. An exception here reaches
    // getInstance and fails the whole build, whereas the algorithm tests catch theirs and drop
    // just one algorithm.
    getRND().nextInt();
}

std::shared_ptr<Ssh2DsaPublicKey> JCEComponentManager::createDsaPublicKey(const BigInteger& p,
                                                                          const BigInteger& q,
                                                                          const BigInteger& g,
                                                                          const BigInteger& y) {
    return std::make_shared<Ssh2DsaPublicKey>(p, q, g, y);
}

std::shared_ptr<Ssh2DsaPrivateKey> JCEComponentManager::createDsaPrivateKey(const BigInteger& p,
                                                                            const BigInteger& q,
                                                                            const BigInteger& g,
                                                                            const BigInteger& x,
                                                                            const BigInteger& y) {
    return std::make_shared<Ssh2DsaPrivateKey>(p, q, g, x, y);
}

std::shared_ptr<Ssh2RsaPublicKey> JCEComponentManager::createRsaPublicKey(
    const BigInteger& modulus, const BigInteger& publicExponent) {
    return std::make_shared<Ssh2RsaPublicKey>(modulus, publicExponent);
}

// Here the private exponent comes before the public one, while createRsaPrivateCrtKey takes them
// the other way round. All are BigInteger, so swapped arguments still compile.
std::shared_ptr<Ssh2RsaPrivateKey> JCEComponentManager::createRsaPrivateKey(
    const BigInteger& modulus, const BigInteger& privateExponent,
    const BigInteger& publicExponent) {
    return std::make_shared<Ssh2RsaPrivateKey>(modulus, privateExponent, publicExponent);
}

std::shared_ptr<Ssh2RsaPrivateCrtKey> JCEComponentManager::createRsaPrivateCrtKey(
    const BigInteger& modulus, const BigInteger& publicExponent, const BigInteger& privateExponent,
    const BigInteger& primeP, const BigInteger& primeQ, const BigInteger& primeExponentP,
    const BigInteger& primeExponentQ, const BigInteger& crtCoefficient) {
    return std::make_shared<Ssh2RsaPrivateCrtKey>(modulus, publicExponent, privateExponent, primeP,
                                                  primeQ, primeExponentP, primeExponentQ,
                                                  crtCoefficient);
}

SshKeyPair JCEComponentManager::generateRsaKeyPair(int bits) {
    ProviderKey key;
    try {
        key = ProviderKey::generate("RSA", static_cast<unsigned>(bits));
    } catch (const NoSuchAlgorithmException& e) {
        throw SshException(e.message(), SshException::INTERNAL_ERROR, std::current_exception());
    }
    // The CRT private key is built from the prime factors, so their presence is checked before the
    // key object is made.
    if (!key.hasParam(OSSL_PKEY_PARAM_RSA_FACTOR1)) {
        throw SshException("RSA key generation requires RSAPrivateCrtKey as private key type.",
                           SshException::JCE_ERROR);
    }
    return SshKeyPair(std::make_shared<Ssh2RsaPrivateCrtKey>(key),
                      std::make_shared<Ssh2RsaPublicKey>(publicOnly(key)));
}

SshKeyPair JCEComponentManager::generateEcdsaKeyPair(int bits) {
    // The largest size is 521, not 512: asking for 512 leaves curve null and is refused.
    const char* curve = bits == 256   ? "secp256r1"
                        : bits == 384 ? "secp384r1"
                        : bits == 521 ? "secp521r1"
                                      : nullptr;
    if (curve == nullptr) {
        throw SshException(
            "Unsupported size " + std::to_string(bits) + " for ECDSA key (256,384,521 supported)",
            SshException::BAD_API_USAGE);
    }
    // The key objects are built inside the try too, so their failures also become INTERNAL_ERROR.
    // The size check stays outside it and keeps its own reason, BAD_API_USAGE.
    try {
        // Two names are in play: the key classes get the "secp" name, while the provider gets the
        // OpenSSL name that ecdsaCurveFor looks up.
        const ProviderKey key = ProviderKey::generate("EC", 0, ecdsaCurveFor(curve).opensslCurve);
        return SshKeyPair(std::make_shared<Ssh2EcdsaSha2NistPrivateKey>(key, curve),
                          std::make_shared<Ssh2EcdsaSha2NistPublicKey>(publicOnly(key), curve));
    } catch (const Exception& e) {
        throw SshException(e.message(), SshException::INTERNAL_ERROR, std::current_exception());
    }
}

// The curve fixes the key size, so there is no size argument to check. The private object gets the
// full pair, the public one just the public half.
SshKeyPair JCEComponentManager::generateEd25519KeyPair() {
    ProviderKey key;
    try {
        key = ProviderKey::generate("ED25519");
    } catch (const NoSuchAlgorithmException& e) {
        throw SshException(e.message(), SshException::INTERNAL_ERROR, std::current_exception());
    }
    return SshKeyPair(std::make_shared<SshEd25519PrivateKeyJCE>(key),
                      std::make_shared<SshEd25519PublicKeyJCE>(publicOnly(key)));
}

SshKeyPair JCEComponentManager::generateEd448KeyPair() {
    ProviderKey key;
    try {
        key = ProviderKey::generate("ED448");
    } catch (const NoSuchAlgorithmException& e) {
        throw SshException(e.message(), SshException::INTERNAL_ERROR, std::current_exception());
    }
    return SshKeyPair(std::make_shared<SshEd448PrivateKeyJCE>(key),
                      std::make_shared<SshEd448PublicKeyJCE>(publicOnly(key)));
}

}  // namespace tarnwell::ssh
