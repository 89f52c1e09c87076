#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/MlDsa.h"
#include "ssh/components/Component.h"
#include "ssh/keys/ProviderKey.h"
#include "ssh/keys/SshPublicKey.h"

namespace tarnwell::ssh {

// "ssh-mldsa44-ed25519": an ML-DSA-44 key and an Ed25519 key used as one. Blob: string name,
// string of the 1344-byte composite key (the 1312-byte ML-DSA-44 key, then the 32-byte Ed25519
// point). A signature body is the 2420-byte ML-DSA-44 signature and the 64-byte Ed25519
// signature, both over M' (CompositeSignatureUtils); it is valid only when both are.
// Off by default. Immutable after init or construction.
class SshMldsa44Ed25519PublicKey final : public SshPublicKey {
  public:
    static constexpr const char* NAME = "ssh-mldsa44-ed25519";
    static constexpr std::size_t MLDSA_KEY_SIZE = 1312;
    static constexpr std::size_t ED25519_KEY_SIZE = 32;
    static constexpr std::size_t COMPOSITE_KEY_SIZE = MLDSA_KEY_SIZE + ED25519_KEY_SIZE;
    static constexpr std::size_t MLDSA_SIGNATURE_SIZE = 2420;
    static constexpr std::size_t ED25519_SIGNATURE_SIZE = 64;
    static constexpr std::size_t SIGNATURE_SIZE = MLDSA_SIGNATURE_SIZE + ED25519_SIGNATURE_SIZE;

    using SshMldsa44Ed25519PublicKeyFactory =
        SingleNameFactory<SshPublicKey, SshMldsa44Ed25519PublicKey, false>;

    // Empty; init() fills it.
    SshMldsa44Ed25519PublicKey() = default;
    // From the two component keys (the private key's getPublicKey).
    SshMldsa44Ed25519PublicKey(platform::MlDsaPublicKey mldsa, ProviderKey ed25519);

    std::string getAlgorithm() const override { return NAME; }
    int32_t getPriority() const override { return 10000; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::PARANOID; }
    // Not asked of this class; the ML-DSA key size in bits.
    int32_t getBitLength() const override { return static_cast<int32_t>(MLDSA_KEY_SIZE * 8); }
    // The blob; a key never initialised writes an empty composite key.
    std::vector<std::uint8_t> getEncoded() const override;
    std::string getFingerprint() const override;
    std::string getSigningAlgorithm() const override { return NAME; }
    // SshException reason 5 with the messages of the name check, trailing data, the composite
    // key's size and a component that is not a key (an Ed25519 part must decode to a curve
    // point); reader failures are logged and raised as "Failed to decode public key: ...".
    void init(std::span<const std::uint8_t> blob, int start, int length) override;
    // The name of the component that supplies both primitives; never fails.
    std::string test() override;
    // Accepts the blob and the bare body; false for anything it cannot use. Only a failure to
    // build M' (no SHA-512) raises.
    bool verifySignature(std::span<const std::uint8_t> signature,
                         std::span<const std::uint8_t> data) const override;

    bool equals(const SshPublicKey& other) const override;
    int32_t hashCode() const override;

    // The 1344-byte composite key, or none before init.
    std::optional<std::vector<std::uint8_t>> getCompositePublicKey() const;

  private:
    void loadCompositePublicKey(std::span<const std::uint8_t> composite);

    std::vector<std::uint8_t> mldsaBytes_;
    std::vector<std::uint8_t> ed25519Bytes_;
    std::optional<platform::MlDsaPublicKey> mldsa_;
    ProviderKey ed25519_;
};

using SshMldsa44Ed25519PublicKeyFactory =
    SshMldsa44Ed25519PublicKey::SshMldsa44Ed25519PublicKeyFactory;

}  // namespace tarnwell::ssh
