#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/common/BigInteger.h"
#include "ssh/common/Exceptions.h"
#include "ssh/components/JCEProvider.h"

namespace tarnwell::ssh {

// A failure's own message for composing a new one: the message of our failures ("null" when
// they carry none), what() of others.
std::string failureMessage(const std::exception& e);

// Throws ProviderException with `what` and the OpenSSL error queue (which it clears).
[[noreturn]] void throwProviderError(std::string_view what);

// A shared, immutable handle to a provider key (EVP_PKEY). Copies share the key.
class ProviderKey {
  public:
    ProviderKey() = default;
    // Takes ownership of `key` (may be null for an empty handle).
    static ProviderKey adopt(EVP_PKEY* key);
    // Shares `key`, taking a reference of its own.
    static ProviderKey share(EVP_PKEY* key);

    EVP_PKEY* get() const noexcept { return key_.get(); }
    explicit operator bool() const noexcept { return key_ != nullptr; }

    // Provider key equality (EVP_PKEY_eq); empty handles equal each other only.
    bool equals(const ProviderKey& other) const;
    // A hash of the public part (its DER SubjectPublicKeyInfo); 0 for an empty handle.
    int32_t hashCode() const;
    // The DER SubjectPublicKeyInfo of the public part.
    std::vector<std::uint8_t> publicKeyInfo() const;
    // A BIGNUM parameter such as OSSL_PKEY_PARAM_RSA_N; ProviderException when absent.
    BigInteger bigParam(const char* name) const;
    bool hasParam(const char* name) const;
    // An octet-string parameter such as OSSL_PKEY_PARAM_PUB_KEY.
    std::vector<std::uint8_t> octetParam(const char* name) const;
    std::string utf8Param(const char* name) const;
    int bits() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }
    bool isA(const char* type) const { return key_ && EVP_PKEY_is_a(key_.get(), type) == 1; }

    // Builders through EVP_PKEY_fromdata; ProviderException when the provider refuses.
    static ProviderKey rsaPublic(const BigInteger& n, const BigInteger& e);
    // A private key; the CRT values are optional (all or none).
    static ProviderKey rsaPrivate(const BigInteger& n, const BigInteger& e, const BigInteger& d,
                                  const BigInteger* p = nullptr, const BigInteger* q = nullptr,
                                  const BigInteger* dp = nullptr, const BigInteger* dq = nullptr,
                                  const BigInteger* qinv = nullptr);
    static ProviderKey dsaPublic(const BigInteger& p, const BigInteger& q, const BigInteger& g,
                                 const BigInteger& y);
    static ProviderKey dsaPrivate(const BigInteger& p, const BigInteger& q, const BigInteger& g,
                                  const BigInteger& y, const BigInteger& x);
    // `curve` is an OpenSSL group name ("P-256"); `point` an encoded point the provider checks.
    static ProviderKey ecPublic(std::string_view curve, std::span<const std::uint8_t> point);
    // A private scalar; the public point is derived when not given.
    static ProviderKey ecPrivate(std::string_view curve, const BigInteger& scalar,
                                 std::span<const std::uint8_t> point = {});
    // Raw EdDSA keys of type "ED25519" or "ED448".
    static ProviderKey rawPublic(const char* type, std::span<const std::uint8_t> raw);
    static ProviderKey rawPrivate(const char* type, std::span<const std::uint8_t> seed);
    std::vector<std::uint8_t> rawPublicBytes() const;
    std::vector<std::uint8_t> rawPrivateBytes() const;
    // From a DER SubjectPublicKeyInfo.
    static ProviderKey fromPublicKeyInfo(std::span<const std::uint8_t> der);
    // A fresh key pair of an algorithm ("RSA" with bits, "EC" with a group name, "ED25519").
    static ProviderKey generate(const char* algorithm, unsigned bits = 0,
                                std::string_view curve = {});

  private:
    std::shared_ptr<EVP_PKEY> key_;
};

// The signature engine for a signature name of the key classes ("SHA256WithRSA",
// "SHA384withECDSA", "SHA1WithDSA", "Ed25519"; "With" and "with" name the same engine).
// NoSuchAlgorithmException when the provider does not serve it.
Signature getSignatureEngine(std::string_view name);

}  // namespace tarnwell::ssh
