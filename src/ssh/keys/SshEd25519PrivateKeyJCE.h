#pragma once

#include "ssh/keys/SshEd25519PublicKeyJCE.h"
#include "ssh/keys/SshPrivateKey.h"

namespace tarnwell::ssh {

// Pure EdDSA signing; the signature name given to sign() is not used (EdDSA is deterministic).
class SshEdDsaPrivateKey : public SshPrivateKey, public SshEd25519PrivateKey {
  public:
    // IOException with the provider's message when signing fails.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data,
                                   std::string_view algorithm) const override;
    // The first seed-size bytes of `privateKey` become the key (an OpenSSH Ed25519 private key is
    // seed and public key, 64 bytes); IndexOutOfBoundsException for fewer.
    void loadPrivateKey(std::span<const std::uint8_t> privateKey);
    // The seed (32 or 57 bytes). The caller wipes it.
    std::vector<std::uint8_t> getSeed() const;
    EVP_PKEY* getJCEPrivateKey() const { return key_.get(); }
    // Exactly the same class and the same seed.
    bool equals(const SshPrivateKey& other) const override;
    int32_t hashCode() const override;

  protected:
    explicit SshEdDsaPrivateKey(const EdDsaParams& params) : params_(params) {}
    SshEdDsaPrivateKey(const EdDsaParams& params, ProviderKey key)
        : params_(params), key_(std::move(key)) {}

  private:
    const EdDsaParams& params_;
    ProviderKey key_;
};

class SshEd25519PrivateKeyJCE : public SshEdDsaPrivateKey {
  public:
    explicit SshEd25519PrivateKeyJCE(ProviderKey key)
        : SshEdDsaPrivateKey(SshEd25519PublicKeyJCE::PARAMS, std::move(key)) {}
    // From stored key bytes; the public-key bytes of the same file are not used.
    SshEd25519PrivateKeyJCE(std::span<const std::uint8_t> privateKey,
                            std::span<const std::uint8_t> /*publicKey*/)
        : SshEdDsaPrivateKey(SshEd25519PublicKeyJCE::PARAMS) {
        loadPrivateKey(privateKey);
    }
};

class SshEd448PrivateKeyJCE : public SshEdDsaPrivateKey {
  public:
    explicit SshEd448PrivateKeyJCE(ProviderKey key)
        : SshEdDsaPrivateKey(SshEd448PublicKeyJCE::PARAMS, std::move(key)) {}
    explicit SshEd448PrivateKeyJCE(std::span<const std::uint8_t> privateKey)
        : SshEdDsaPrivateKey(SshEd448PublicKeyJCE::PARAMS) {
        loadPrivateKey(privateKey);
    }
};

}  // namespace tarnwell::ssh
