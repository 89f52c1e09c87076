#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/MlDsa.h"
#include "platform/SecureBytes.h"
#include "ssh/keys/ProviderKey.h"
#include "ssh/keys/SshKeyPair.h"
#include "ssh/keys/SshMldsa44Ed25519PublicKey.h"
#include "ssh/keys/SshPrivateKey.h"

namespace tarnwell::ssh {

// The private half of "ssh-mldsa44-ed25519": two 32-byte seeds, one per component, and the
// keys expanded from them. Immutable; the seeds are wiped when the key goes.
class SshMldsa44Ed25519PrivateKey final : public SshPrivateKey {
  public:
    static constexpr std::size_t SEED_SIZE = 32;

    // Copies both seeds and expands them. SshException reason 5 "Invalid ML-DSA-44 seed size:
    // <n>, expected 32" (tested first), "Invalid Ed25519 seed size: <n>, expected 32", or
    // "Failed to initialize cryptographic parameters from seeds: ..." when expansion fails.
    SshMldsa44Ed25519PrivateKey(std::span<const std::uint8_t> mldsaSeed,
                                std::span<const std::uint8_t> ed25519Seed);
    ~SshMldsa44Ed25519PrivateKey() override;
    SshMldsa44Ed25519PrivateKey(const SshMldsa44Ed25519PrivateKey&) = delete;
    SshMldsa44Ed25519PrivateKey& operator=(const SshMldsa44Ed25519PrivateKey&) = delete;

    // The 2484-byte body: hedged ML-DSA-44 over M' with the label as context (randomness from
    // the shared secure random), then Ed25519 over M'. `algorithm` is not used. IOException
    // "Failed to sign with ssh-mldsa44-ed25519: ..." on any failure.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data,
                                   std::string_view algorithm) const override;

    std::shared_ptr<SshMldsa44Ed25519PublicKey> getPublicKey() const;
    // ML-DSA seed followed by Ed25519 seed (64 bytes).
    std::optional<platform::SecureBytes> getCompositePrivateKey() const;

    // A pair from two fresh seeds of the shared secure random.
    static SshKeyPair generateKeyPair();

    bool equals(const SshPrivateKey& other) const override;
    int32_t hashCode() const override;

  private:
    std::array<std::uint8_t, SEED_SIZE> mldsaSeed_{};
    std::array<std::uint8_t, SEED_SIZE> ed25519Seed_{};
    std::optional<platform::MlDsaPrivateKey> mldsa_;
    ProviderKey ed25519_;
};

}  // namespace tarnwell::ssh
