#pragma once

#include <openssl/core.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/common/Exceptions.h"
#include "ssh/components/OpenSslTypes.h"

namespace tarnwell::ssh {

// The cryptography provider has no engine for the algorithm (or no such provider).
class NoSuchAlgorithmException : public Exception {
  public:
    using Exception::Exception;
    const char* kindName() const noexcept override { return "NoSuchAlgorithmException"; }
};

// An engine operation of the cryptography provider failed (bad key, bad parameters, ...). The
// message is the provider's own error text.
class ProviderException : public Exception {
  public:
    using Exception::Exception;
    const char* kindName() const noexcept override { return "ProviderException"; }
};

// Drains OpenSSL's error queue of this thread; the text of the first error, or `fallback`.
std::string takeOpenSslError(std::string_view fallback);

// The provider's name ("default", "legacy", ...), or "null" for none.
std::string providerName(const OSSL_PROVIDER* provider);

// Builds a key object of one algorithm from its numbers ("key factory"). The algorithm names are
// OpenSSL key types ("RSA", "DSA", "EC", "ED25519", "ED448", "X25519", "DH"); "ECDSA" means
// "EC". Obtained with JCEProvider::getKeyFactory.
class KeyFactory {
  public:
    const std::string& getAlgorithm() const noexcept { return algorithm_; }
    // Name of the provider that serves the key management.
    std::string getProvider() const;
    // A key from OSSL parameters (EVP_PKEY_fromdata); selection is EVP_PKEY_PUBLIC_KEY or
    // EVP_PKEY_KEYPAIR. ProviderException when the provider refuses the numbers.
    EvpPkeyPtr generate(int selection, const OSSL_PARAM* params) const;
    EvpPkeyPtr generatePublic(const OSSL_PARAM* params) const {
        return generate(EVP_PKEY_PUBLIC_KEY, params);
    }
    EvpPkeyPtr generatePrivate(const OSSL_PARAM* params) const {
        return generate(EVP_PKEY_KEYPAIR, params);
    }
    // Raw-encoded keys (EdDSA, X25519).
    EvpPkeyPtr generatePublicRaw(std::span<const uint8_t> raw) const;
    EvpPkeyPtr generatePrivateRaw(std::span<const uint8_t> raw) const;
    // A fresh context for key generation (EVP_PKEY_keygen_init already called).
    EvpPkeyCtxPtr newKeyGenContext() const;

  private:
    friend class JCEProvider;
    KeyFactory(std::string algorithm, std::string properties, EvpKeymgmtPtr keymgmt);

    std::string algorithm_;
    std::string properties_;
    std::shared_ptr<EVP_KEYMGMT> keymgmt_;
};

// A signature engine. Names are "<DIGEST>with<ALG>" ("SHA256withRSA", "SHA512withECDSA",
// "SHA1withDSA") or a bare algorithm without a separate digest ("Ed25519", "Ed448"). RSA uses
// PKCS#1 v1.5 padding. DSA and ECDSA signatures are DER-encoded (OpenSSL's form).
class Signature {
  public:
    const std::string& getAlgorithm() const noexcept { return algorithm_; }
    std::string getProvider() const;
    // The digest name, or empty for the one-shot EdDSA algorithms.
    const std::string& getDigest() const noexcept { return digest_; }
    // ProviderException when the key does not fit or the provider fails.
    std::vector<uint8_t> sign(EVP_PKEY* key, std::span<const uint8_t> data) const;
    // True for a valid signature; false for an invalid or undecodable one.
    bool verify(EVP_PKEY* key, std::span<const uint8_t> data,
                std::span<const uint8_t> signature) const;

  private:
    friend class JCEProvider;
    Signature(std::string algorithm, std::string digest, std::string properties,
              EvpSignaturePtr engine);

    std::string algorithm_;
    std::string digest_;
    std::string properties_;
    std::shared_ptr<EVP_SIGNATURE> engine_;
};

// An RSA cipher engine for one transformation ("RSA/ECB/OAEPPadding",
// "RSA/None/OAEPWithSHA256AndMGF1Padding", "RSA/ECB/PKCS1Padding"). Keyed by init (directly or
// through JCEProvider::initRSAOAEP), then used with doFinal.
class RsaCipher {
  public:
    enum class Mode { Encrypt, Decrypt };

    // NoSuchAlgorithmException for a transformation that is not RSA or whose padding is
    // unknown.
    explicit RsaCipher(std::string transformation);
    const std::string& getTransformation() const noexcept { return transformation_; }
    std::string getProvider() const;
    // Keys with the key alone: the transformation decides the padding and its digests.
    void init(Mode mode, EVP_PKEY* key);
    // Keys for OAEP with explicit digests and an empty label.
    void initOaep(Mode mode, EVP_PKEY* key, std::string_view digest, std::string_view mgf1Digest);
    // The whole input in one operation. ProviderException on failure; IllegalStateException
    // before init.
    std::vector<uint8_t> doFinal(std::span<const uint8_t> input);

  private:
    void start(Mode mode, EVP_PKEY* key, const std::string& pad, std::string_view digest,
               std::string_view mgf1Digest);

    std::string transformation_;
    std::string padding_;  // "oaep" or "pkcs1"
    std::string digest_;   // OAEP digest named by the transformation, if any
    std::shared_ptr<EVP_ASYM_CIPHER> engine_;
    EvpPkeyCtxPtr ctx_;
    Mode mode_ = Mode::Encrypt;
};

// The process-wide secure random generator (OpenSSL's DRBG, safe from any thread).
class SecureRandom {
  public:
    // ProviderException when the generator fails.
    void nextBytes(std::span<uint8_t> out);
    uint32_t nextInt();

  private:
    friend class JCEProvider;
    SecureRandom() = default;
};

// Where every component obtains its provider engines. Holds process-wide state only.
//
// The configured-providers table maps an algorithm name (an engine name such as "RSA" or a
// transformation such as "AES/CTR/NoPadding") to the provider that must serve it. Nothing in
// this system adds an entry, so every lookup falls back to OpenSSL's default order (the loaded
// providers, "default" first, then "legacy"). A configured provider is passed to OpenSSL as the
// property query "provider=<name>".
class JCEProvider {
  public:
    // The provider configured for exactly this name (case-sensitive), or none.
    static std::optional<std::string> getProviderForAlgorithm(std::string_view algorithm);
    // The OpenSSL property query for a lookup of `algorithm`: "" or "provider=<name>".
    static std::string propertiesFor(std::string_view algorithm);

    // NoSuchAlgorithmException when no provider offers the algorithm.
    static KeyFactory getKeyFactory(std::string_view algorithm);
    static Signature getSignature(std::string_view algorithm);
    static SecureRandom& getSecureRandom();
    // OAEP set-up of the RSA key exchanges: explicit digest, MGF1 digest and empty label when
    // the transformation is "RSA/ECB/OAEPPadding" (any letter case), else the key alone.
    static void initRSAOAEP(RsaCipher& cipher, RsaCipher::Mode mode, EVP_PKEY* key,
                            std::string_view mgf1Digest, std::string_view digestName);

    // Engine fetches by OpenSSL name, with the property query of `lookupName` (the name the
    // configured-providers table is asked for). Fetched engines are cached for the process.
    // NoSuchAlgorithmException when unavailable.
    static const EVP_CIPHER* fetchCipher(std::string_view opensslName, std::string_view lookupName);
    static const EVP_MD* fetchDigest(std::string_view opensslName, std::string_view lookupName);
    static const EVP_MAC* fetchMac(std::string_view opensslName, std::string_view lookupName);

    // Whether the extra cryptography provider ("legacy") is loaded and available.
    static bool hasBCProvider();
    static const char* getBCProviderName() noexcept { return "legacy"; }
    // The key type of elliptic-curve keys: always "EC" (OpenSSL's name).
    static const char* getECDSAAlgorithmName() noexcept { return "EC"; }
    // OpenSSL's name for a digest given in any of the usual spellings ("SHA-256", "SHA256",
    // "sha256", "SHA-1", "MD5", "RIPEMD160").
    static std::string opensslDigestName(std::string_view name);

    JCEProvider() = delete;
};

}  // namespace tarnwell::ssh
