#pragma once

#include "ssh/common/BigInteger.h"
#include "ssh/keys/SshPrivateKey.h"

namespace tarnwell::ssh {

// RSA signing with PKCS#1 v1.5: "rsa-sha2-256" signs with SHA-256, "rsa-sha2-512" with
// SHA-512, any other name with SHA-1. sign() returns the bare body, as long as the modulus.
class Ssh2BaseRsaPrivateKey : public Ssh2BaseJCEPrivateKey, public SshRsaPrivateKey {
  public:
    using Ssh2BaseJCEPrivateKey::Ssh2BaseJCEPrivateKey;
    // IOException "Failed to sign data! <reason>" when the provider lacks the algorithm,
    // IOException with the provider's message when signing fails.
    std::vector<std::uint8_t> doSign(std::span<const std::uint8_t> data,
                                     std::string_view algorithm) const;
    BigInteger getModulus() const;
    BigInteger getPrivateExponent() const;
    // Same class and an equal provider key.
    bool equals(const SshPrivateKey& other) const override;
    int32_t hashCode() const override { return prv_.hashCode(); }
};

// A key of modulus and private exponent. OpenSSL 3.0 cannot use an RSA private key without its
// public exponent (blinding needs it), so the exponent is part of the constructor.
class Ssh2RsaPrivateKey : public Ssh2BaseRsaPrivateKey {
  public:
    Ssh2RsaPrivateKey(const BigInteger& modulus, const BigInteger& privateExponent,
                      const BigInteger& publicExponent);
    explicit Ssh2RsaPrivateKey(ProviderKey key) : Ssh2BaseRsaPrivateKey(std::move(key)) {}
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data,
                                   std::string_view algorithm) const override {
        return doSign(data, algorithm);
    }
};

// A key with its CRT parameters.
class Ssh2RsaPrivateCrtKey : public Ssh2BaseJCEPrivateKey, public SshRsaPrivateCrtKey {
  public:
    Ssh2RsaPrivateCrtKey(const BigInteger& modulus, const BigInteger& publicExponent,
                         const BigInteger& privateExponent, const BigInteger& primeP,
                         const BigInteger& primeQ, const BigInteger& primeExponentP,
                         const BigInteger& primeExponentQ, const BigInteger& crtCoefficient);
    // Shares a provider key that carries CRT parameters.
    explicit Ssh2RsaPrivateCrtKey(ProviderKey key) : Ssh2BaseJCEPrivateKey(std::move(key)) {}

    // IOException "Failed to sign data! <reason>" on any failure.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data,
                                   std::string_view algorithm) const override;
    BigInteger getModulus() const;
    BigInteger getPublicExponent() const;
    BigInteger getPrivateExponent() const;
    BigInteger getPrimeP() const;
    BigInteger getPrimeQ() const;
    BigInteger getPrimeExponentP() const;
    BigInteger getPrimeExponentQ() const;
    BigInteger getCrtCoefficient() const;
    bool equals(const SshPrivateKey& other) const override;
    int32_t hashCode() const override { return prv_.hashCode(); }
};

}  // namespace tarnwell::ssh
