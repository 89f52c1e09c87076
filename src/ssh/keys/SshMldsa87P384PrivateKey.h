#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/MlDsa.h"
#include "ssh/common/BigInteger.h"
#include "ssh/keys/ProviderKey.h"
#include "ssh/keys/SshKeyPair.h"
#include "ssh/keys/SshMldsa87P384PublicKey.h"
#include "ssh/keys/SshPrivateKey.h"

namespace tarnwell::ssh {

// The private half of "ssh-mldsa87-p384": the ML-DSA-87 key (with the seed it came from) and
// the P-384 private key. Immutable; the seed is wiped when the key goes.
class SshMldsa87P384PrivateKey final : public SshPrivateKey {
  public:
    // IllegalArgumentException "ecPriv cannot be null" for an empty EC key; SshException
    // reason 5 "ML-DSA-87 private key does not contain a valid 32-byte seed" for an ML-DSA key
    // without its seed.
    SshMldsa87P384PrivateKey(platform::MlDsaPrivateKey mldsa, ProviderKey ecPrivate);
    ~SshMldsa87P384PrivateKey() override;
    SshMldsa87P384PrivateKey(const SshMldsa87P384PrivateKey&) = delete;
    SshMldsa87P384PrivateKey& operator=(const SshMldsa87P384PrivateKey&) = delete;

    // The body: hedged ML-DSA-87 over M' (label as context), then r and s of SHA384withECDSA
    // over M' as mpints. `algorithm` is not used. IOException "Failed to sign with
    // ssh-mldsa87-p384: ..." for an SshException, "Error signing with ssh-mldsa87-p384: ..." for
    // anything else.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data,
                                   std::string_view algorithm) const override;

    std::shared_ptr<SshMldsa87P384PublicKey> getPublicKey() const;

    // A pair: a fresh ML-DSA-87 seed from the shared secure random and a new P-384 key pair.
    // SshException reason 5 "Failed to generate ssh-mldsa87-p384 key pair: ..." on failure.
    static SshKeyPair generateKeyPair();

    bool equals(const SshPrivateKey& other) const override;
    int32_t hashCode() const override;

  private:
    std::array<std::uint8_t, platform::MlDsaPrivateKey::kSeedSize> seed_{};
    BigInteger scalar_;
    platform::MlDsaPrivateKey mldsa_;
    ProviderKey ec_;
};

}  // namespace tarnwell::ssh
