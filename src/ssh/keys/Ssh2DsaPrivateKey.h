#pragma once

#include "ssh/common/BigInteger.h"
#include "ssh/keys/Ssh2DsaPublicKey.h"
#include "ssh/keys/SshPrivateKey.h"

namespace tarnwell::ssh {

// DSA signing with SHA-1. The body is r and s, each right-aligned in exactly bits(q) / 8 bytes.
class Ssh2BaseDsaPrivateKey : public Ssh2BaseJCEPrivateKey, public SshDsaPrivateKey {
  public:
    Ssh2BaseDsaPrivateKey(ProviderKey key, std::shared_ptr<Ssh2DsaPublicKey> publicKey)
        : Ssh2BaseJCEPrivateKey(std::move(key)), public_(std::move(publicKey)) {}
    // IOException "Failed to sign data! <reason>" on any failure.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data,
                                   std::string_view algorithm) const override;
    const std::shared_ptr<Ssh2DsaPublicKey>& getPublicKey() const { return public_; }
    bool equals(const SshPrivateKey& other) const override;
    int32_t hashCode() const override { return prv_.hashCode(); }

  private:
    std::shared_ptr<Ssh2DsaPublicKey> public_;
};

class Ssh2DsaPrivateKey : public Ssh2BaseDsaPrivateKey {
  public:
    // SshException reason 5 with the provider's message on failure.
    Ssh2DsaPrivateKey(const BigInteger& p, const BigInteger& q, const BigInteger& g,
                      const BigInteger& x, const BigInteger& y);
};

}  // namespace tarnwell::ssh
