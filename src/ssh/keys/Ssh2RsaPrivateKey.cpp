/*
 * Signs with RSA private keys held as provider keys and reads their numbers back as BigIntegers.
 * The constructors pass the numbers to ProviderKey::rsaPrivate, and signing, getters and equality
 * then work from the resulting prv_. The SSH algorithm name goes through
 * Ssh2RsaPublicKey::providerSignatureName to pick the digest, the same mapping the public key
 * verifies with. Keys with and without CRT parameters are separate classes that never compare
 * equal to each other.
 */
#include "ssh/keys/Ssh2RsaPrivateKey.h"

#include <openssl/core_names.h>

#include <typeinfo>

#include "ssh/keys/Ssh2RsaPublicKey.h"

namespace tarnwell::ssh {

std::vector<std::uint8_t> Ssh2BaseRsaPrivateKey::doSign(std::span<const std::uint8_t> data,
                                                        std::string_view algorithm) const {
    // Finding the engine and using it fail with different messages, so they sit in separate try
    // blocks; the optional lets the engine outlive the first.
    std::optional<Signature> engine;
    try {
        engine.emplace(getJCESignature(Ssh2RsaPublicKey::providerSignatureName(algorithm)));
    } catch (const std::exception& e) {
        throw IOException("Failed to sign data! " + failureMessage(e));
    }
    try {
        return engine->sign(prv_.get(), data);
    } catch (const ProviderException& e) {
        // Only a ProviderException is translated here, with the original kept as the cause; other
        // exception types pass through unchanged.
        throw IOException(failureMessage(e), std::current_exception());
    }
}

BigInteger Ssh2BaseRsaPrivateKey::getModulus() const {
    return prv_.bigParam(OSSL_PKEY_PARAM_RSA_N);
}

BigInteger Ssh2BaseRsaPrivateKey::getPrivateExponent() const {
    BigInteger d = prv_.bigParam(OSSL_PKEY_PARAM_RSA_D);
    // The private exponent is marked secret before it leaves; the modulus is public and needs no
    // mark.
    d.setSecret();
    return d;
}

bool Ssh2BaseRsaPrivateKey::equals(const SshPrivateKey& other) const {
    if (this == &other) {
        return true;
    }
    // Exact dynamic types must match, which also makes the static_cast below valid.
    if (typeid(*this) != typeid(other)) {
        return false;
    }
    const auto& o = static_cast<const Ssh2BaseRsaPrivateKey&>(other);
    return o.prv_ && o.prv_.equals(prv_);
}

// The argument order changes here: this constructor takes the private exponent second, rsaPrivate
// takes it third. All are BigIntegers, so the compiler would not notice a swap.
Ssh2RsaPrivateKey::Ssh2RsaPrivateKey(const BigInteger& modulus, const BigInteger& privateExponent,
                                     const BigInteger& publicExponent)
    : Ssh2BaseRsaPrivateKey(ProviderKey::rsaPrivate(modulus, publicExponent, privateExponent)) {}

Ssh2RsaPrivateCrtKey::Ssh2RsaPrivateCrtKey(
    const BigInteger& modulus, const BigInteger& publicExponent, const BigInteger& privateExponent,
    const BigInteger& primeP, const BigInteger& primeQ, const BigInteger& primeExponentP,
    const BigInteger& primeExponentQ, const BigInteger& crtCoefficient)
    : Ssh2BaseJCEPrivateKey(ProviderKey::rsaPrivate(modulus, publicExponent, privateExponent,
                                                    &primeP, &primeQ, &primeExponentP,
                                                    &primeExponentQ, &crtCoefficient)) {}

std::vector<std::uint8_t> Ssh2RsaPrivateCrtKey::sign(std::span<const std::uint8_t> data,
                                                     std::string_view algorithm) const {
    // Unlike doSign, one try covers both the engine lookup and the signing, so either failure gets
    // the same message prefix.
    try {
        return getJCESignature(Ssh2RsaPublicKey::providerSignatureName(algorithm))
            .sign(prv_.get(), data);
    } catch (const std::exception& e) {
        throw IOException("Failed to sign data! " + failureMessage(e));
    }
}

namespace {
// Reads one private number and marks it secret. The getters for d, the primes, their exponents and
// the coefficient go through here; modulus and public exponent are read directly.
BigInteger secretParam(const ProviderKey& key, const char* name) {
    BigInteger v = key.bigParam(name);
    v.setSecret();
    return v;
}
}  // namespace

BigInteger Ssh2RsaPrivateCrtKey::getModulus() const {
    return prv_.bigParam(OSSL_PKEY_PARAM_RSA_N);
}
BigInteger Ssh2RsaPrivateCrtKey::getPublicExponent() const {
    return prv_.bigParam(OSSL_PKEY_PARAM_RSA_E);
}
BigInteger Ssh2RsaPrivateCrtKey::getPrivateExponent() const {
    return secretParam(prv_, OSSL_PKEY_PARAM_RSA_D);
}
BigInteger Ssh2RsaPrivateCrtKey::getPrimeP() const {
    return secretParam(prv_, OSSL_PKEY_PARAM_RSA_FACTOR1);
}
BigInteger Ssh2RsaPrivateCrtKey::getPrimeQ() const {
    return secretParam(prv_, OSSL_PKEY_PARAM_RSA_FACTOR2);
}
BigInteger Ssh2RsaPrivateCrtKey::getPrimeExponentP() const {
    return secretParam(prv_, OSSL_PKEY_PARAM_RSA_EXPONENT1);
}
BigInteger Ssh2RsaPrivateCrtKey::getPrimeExponentQ() const {
    return secretParam(prv_, OSSL_PKEY_PARAM_RSA_EXPONENT2);
}
BigInteger Ssh2RsaPrivateCrtKey::getCrtCoefficient() const {
    return secretParam(prv_, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
}

bool Ssh2RsaPrivateCrtKey::equals(const SshPrivateKey& other) const {
    if (this == &other) {
        return true;
    }
    if (typeid(*this) != typeid(other)) {
        return false;
    }
    const auto& o = static_cast<const Ssh2RsaPrivateCrtKey&>(other);
    return o.prv_ && o.prv_.equals(prv_);
}

}  // namespace tarnwell::ssh
