#pragma once

#include <string_view>

#include "ssh/common/BigInteger.h"
#include "ssh/keys/ProviderKey.h"
#include "ssh/keys/SshPublicKey.h"

namespace tarnwell::ssh {

// "ssh-dss" (RFC 4253): DSA with SHA-1; blob string name, mpint p, q, g, y. Priority 0, WEAK.
// Read and verified, never proposed (the registry keeps it out of proposals).
class Ssh2DsaPublicKey : public SshPublicKey, public SshDsaPublicKey {
  public:
    static constexpr std::string_view NAME = "ssh-dss";

    Ssh2DsaPublicKey() = default;
    explicit Ssh2DsaPublicKey(ProviderKey key) : key_(std::move(key)) {}
    // Through the provider's DSA key factory; its failure passes out.
    Ssh2DsaPublicKey(const BigInteger& p, const BigInteger& q, const BigInteger& g,
                     const BigInteger& y);

    std::string getAlgorithm() const override { return std::string(NAME); }
    int32_t getPriority() const override { return 0; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::WEAK; }
    int32_t getBitLength() const override;
    std::vector<std::uint8_t> getEncoded() const override;
    std::string getFingerprint() const override;
    EVP_PKEY* getJCEPublicKey() const override { return key_.get(); }
    std::string getSigningAlgorithm() const override { return std::string(NAME); }
    BigInteger getQ() const;
    const ProviderKey& providerKey() const { return key_; }

    // Any failure: SshException reason 5 "Failed to obtain DSA key instance from JCE" (a wrong
    // name is its cause, "The encoded key is not DSA").
    void init(std::span<const std::uint8_t> blob, int start, int length) override;
    std::string test() override;
    // A bare body of exactly 40, 56 or 64 bytes, else a blob named "ssh-dss". Any failure is
    // SshException reason 16.
    bool verifySignature(std::span<const std::uint8_t> signature,
                         std::span<const std::uint8_t> data) const override;
    bool equals(const SshPublicKey& other) const override;
    int32_t hashCode() const override;

    using Ssh2DsaPublicKeyFactory = SingleNameFactory<SshPublicKey, Ssh2DsaPublicKey>;

  private:
    ProviderKey key_;
};

}  // namespace tarnwell::ssh
