#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/keys/ProviderKey.h"

namespace tarnwell::ssh {

// The signing half of a key pair. sign() returns the bare signature body; SshKeyPair puts the
// algorithm name in front. Private keys are immutable once built and may sign from several
// threads at once.
class SshPrivateKey {
  public:
    virtual ~SshPrivateKey() = default;
    // The signature body of `data`; `algorithm` selects the digest where the algorithm has a
    // choice (RSA) and is ignored otherwise. Failures are IOException.
    virtual std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data,
                                           std::string_view algorithm) const = 0;
    virtual bool equals(const SshPrivateKey& other) const = 0;
    virtual int32_t hashCode() const = 0;
};

using SshPrivateKeyPtr = std::shared_ptr<SshPrivateKey>;

// Family markers.
class SshRsaPrivateKey {
  public:
    virtual ~SshRsaPrivateKey() = default;
};
class SshRsaPrivateCrtKey : public SshRsaPrivateKey {};
class SshDsaPrivateKey {
  public:
    virtual ~SshDsaPrivateKey() = default;
};
// Both EdDSA private keys (Ed25519 and Ed448).
class SshEd25519PrivateKey {
  public:
    virtual ~SshEd25519PrivateKey() = default;
};

// Holds the provider's private-key object.
class Ssh2BaseJCEPrivateKey : public SshPrivateKey {
  public:
    explicit Ssh2BaseJCEPrivateKey(ProviderKey key) : prv_(std::move(key)) {}
    EVP_PKEY* getJCEPrivateKey() const { return prv_.get(); }
    // The signature engine for a provider signature name such as "SHA256WithRSA".
    Signature getJCESignature(std::string_view providerAlgorithm) const {
        return getSignatureEngine(providerAlgorithm);
    }

  protected:
    ProviderKey prv_;
};

}  // namespace tarnwell::ssh
