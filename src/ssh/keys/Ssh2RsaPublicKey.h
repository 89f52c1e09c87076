#pragma once

#include <optional>
#include <string_view>

#include "ssh/common/BigInteger.h"
#include "ssh/keys/ProviderKey.h"
#include "ssh/keys/SshPublicKey.h"

namespace tarnwell::ssh {

// RSA public keys (RFC 4253, RFC 8332). Three classes share the "ssh-rsa" blob and differ in
// the signature algorithm they name:
//   "ssh-rsa"       SHA-1,   priority 1000, WEAK;
//   "rsa-sha2-256"  SHA-256, priority 2100, STRONG;
//   "rsa-sha2-512"  SHA-512, priority 2200, STRONG.
// Equal to any RSA key or RSA certificate with the same fingerprint.
class Ssh2RsaPublicKey : public SshPublicKey, public SshRsaPublicKey {
  public:
    static constexpr std::string_view NAME = "ssh-rsa";

    Ssh2RsaPublicKey() = default;
    // Shares the provider key (how the client upgrades an "ssh-rsa" key to a SHA-2 name).
    explicit Ssh2RsaPublicKey(ProviderKey key) : key_(std::move(key)) {}
    // Through the provider's RSA key factory; the provider's failure passes out.
    Ssh2RsaPublicKey(const BigInteger& modulus, const BigInteger& publicExponent);

    std::string getAlgorithm() const override { return std::string(NAME); }
    int32_t getPriority() const override { return 1000; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::WEAK; }
    std::string getSigningAlgorithm() const override { return getAlgorithm(); }
    // The name written at the front of the blob and required there: "ssh-rsa" for all three.
    std::string getEncodingAlgorithm() const { return "ssh-rsa"; }

    int32_t getBitLength() const override;
    // The modulus length in bytes.
    int32_t getSignatureLength() const;
    std::vector<std::uint8_t> getEncoded() const override;
    std::string getFingerprint() const override;
    EVP_PKEY* getJCEPublicKey() const override { return key_.get(); }
    const ProviderKey& providerKey() const { return key_; }
    BigInteger getModulus() const;
    BigInteger getPublicExponent() const;

    void init(std::span<const std::uint8_t> blob, int start, int length) override;
    std::string test() override;
    // A wrapped signature (first word 1 to 99) names its own algorithm, else the body is bare and
    // this key's name applies. The "ssh-rsa" class accepts all three names; the SHA-2 classes
    // refuse (answer false for) a wrapped signature under any name but their own. Any failure is
    // SshException reason 16.
    bool verifySignature(std::span<const std::uint8_t> signature,
                         std::span<const std::uint8_t> data) const override;
    // Verifies a bare body under `algorithm`; a body shorter than the modulus is retried
    // left-padded with zeros when `allowPadding` is set.
    bool verifyJCESignature(std::span<const std::uint8_t> body, std::string_view algorithm,
                            std::span<const std::uint8_t> data, bool allowPadding) const;
    // The check behind verifySignature, with `required` the only name a wrapped signature may
    // carry (none: any name).
    bool verifySignature(std::span<const std::uint8_t> signature,
                         std::span<const std::uint8_t> data,
                         std::optional<std::string_view> required) const;

    bool equals(const SshPublicKey& other) const override;
    int32_t hashCode() const override;

    // The provider signature name for an SSH signature name ("SHA1WithRSA" for anything but the
    // two SHA-2 names).
    static const char* providerSignatureName(std::string_view algorithm);

    using Ssh2RsaPublicKeyFactory = SingleNameFactory<SshPublicKey, Ssh2RsaPublicKey>;

  protected:
    // The name a wrapped signature must carry for this class, or none for any.
    virtual std::optional<std::string_view> requiredSignatureName() const { return std::nullopt; }

  private:
    ProviderKey key_;
};

class Ssh2RsaPublicKeySHA256 : public Ssh2RsaPublicKey {
  public:
    static constexpr std::string_view NAME = "rsa-sha2-256";
    using Ssh2RsaPublicKey::Ssh2RsaPublicKey;
    std::string getAlgorithm() const override { return std::string(NAME); }
    int32_t getPriority() const override { return 2100; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::STRONG; }
    using Ssh2RsaPublicKeySHA256Factory = SingleNameFactory<SshPublicKey, Ssh2RsaPublicKeySHA256>;

  protected:
    std::optional<std::string_view> requiredSignatureName() const override { return NAME; }
};

class Ssh2RsaPublicKeySHA512 : public Ssh2RsaPublicKey {
  public:
    static constexpr std::string_view NAME = "rsa-sha2-512";
    using Ssh2RsaPublicKey::Ssh2RsaPublicKey;
    std::string getAlgorithm() const override { return std::string(NAME); }
    int32_t getPriority() const override { return 2200; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::STRONG; }
    using Ssh2RsaPublicKeySHA512Factory = SingleNameFactory<SshPublicKey, Ssh2RsaPublicKeySHA512>;

  protected:
    std::optional<std::string_view> requiredSignatureName() const override { return NAME; }
};

}  // namespace tarnwell::ssh
