#pragma once

#include <string_view>

#include "ssh/keys/ProviderKey.h"
#include "ssh/keys/SshPublicKey.h"

namespace tarnwell::ssh {

// The constants that tell the two EdDSA algorithms apart.
struct EdDsaParams {
    const char* name;           // "ssh-ed25519"
    const char* providerName;   // "Ed25519" (provider algorithm and signature)
    const char* keyType;        // "ED25519" (OpenSSL key type)
    std::size_t keySize;        // raw public key and seed: 32 or 57
    std::size_t signatureSize;  // 64 or 114
    int32_t priority;           // 9999 or 9998
    const char* mismatch;       // "The encoded key is not ed25519"
};

// Pure EdDSA public keys (RFC 8032, RFC 8709): string name, string raw key. PARANOID.
class SshEdDsaPublicKey : public SshPublicKey {
  public:
    std::string getAlgorithm() const override { return params_.name; }
    int32_t getPriority() const override { return params_.priority; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::PARANOID; }
    int32_t getBitLength() const override { return static_cast<int32_t>(params_.keySize * 8); }
    std::vector<std::uint8_t> getEncoded() const override;
    std::string getFingerprint() const override;
    EVP_PKEY* getJCEPublicKey() const override { return key_.get(); }
    const ProviderKey& providerKey() const { return key_; }
    std::string getSigningAlgorithm() const override { return params_.name; }
    // Wrong name: SshException reason 5 with the class's mismatch message; anything else is
    // logged at ERROR and raised as SshException reason 5 "Failed to read encoded key data".
    void init(std::span<const std::uint8_t> blob, int start, int length) override;
    std::string test() override;
    // A blob (first word equal to the name's length; the name is not compared) or a bare body.
    // Any failure is SshException reason 16.
    bool verifySignature(std::span<const std::uint8_t> signature,
                         std::span<const std::uint8_t> data) const override;
    // Exactly the same class and the same fingerprint.
    bool equals(const SshPublicKey& other) const override;
    int32_t hashCode() const override;

    // Raw key bytes into the provider key; the provider's failure passes out.
    void loadPublicKey(std::span<const std::uint8_t> raw);
    // The raw public key.
    std::vector<std::uint8_t> decodeJCEKey() const;
    // The provider's verdict on a bare body; SshException reason 5 when it cannot verify.
    bool verifyJCESignature(std::span<const std::uint8_t> body,
                            std::span<const std::uint8_t> data) const;

  protected:
    explicit SshEdDsaPublicKey(const EdDsaParams& params) : params_(params) {}
    SshEdDsaPublicKey(const EdDsaParams& params, ProviderKey key)
        : params_(params), key_(std::move(key)) {}

  private:
    const EdDsaParams& params_;
    ProviderKey key_;
};

class SshEd25519PublicKeyJCE : public SshEdDsaPublicKey, public SshEd25519PublicKey {
  public:
    static constexpr std::string_view NAME = "ssh-ed25519";
    static const EdDsaParams PARAMS;
    SshEd25519PublicKeyJCE() : SshEdDsaPublicKey(PARAMS) {}
    explicit SshEd25519PublicKeyJCE(ProviderKey key) : SshEdDsaPublicKey(PARAMS, std::move(key)) {}
    // From the 32 raw key bytes.
    explicit SshEd25519PublicKeyJCE(std::span<const std::uint8_t> raw) : SshEdDsaPublicKey(PARAMS) {
        loadPublicKey(raw);
    }
    using SshEd25519PublicKeyJCEFactory = SingleNameFactory<SshPublicKey, SshEd25519PublicKeyJCE>;
};

class SshEd448PublicKeyJCE : public SshEdDsaPublicKey, public SshEd448PublicKey {
  public:
    static constexpr std::string_view NAME = "ssh-ed448";
    static const EdDsaParams PARAMS;
    SshEd448PublicKeyJCE() : SshEdDsaPublicKey(PARAMS) {}
    explicit SshEd448PublicKeyJCE(ProviderKey key) : SshEdDsaPublicKey(PARAMS, std::move(key)) {}
    explicit SshEd448PublicKeyJCE(std::span<const std::uint8_t> raw) : SshEdDsaPublicKey(PARAMS) {
        loadPublicKey(raw);
    }
    using SshEd448PublicKeyJCEFactory = SingleNameFactory<SshPublicKey, SshEd448PublicKeyJCE>;
};

}  // namespace tarnwell::ssh
