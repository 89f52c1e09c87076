#pragma once

#include <string_view>

#include "ssh/keys/SshPrivateKey.h"

namespace tarnwell::ssh {

// ECDSA signing on a NIST curve. The body is string r, string s: the DER INTEGER contents as
// the provider made them (the mpint form). The signature name given to sign() is ignored.
class Ssh2EcdsaSha2NistPrivateKey : public Ssh2BaseJCEPrivateKey {
  public:
    // IOException "Unsupported curve name <name>" for a name the public key also refuses.
    Ssh2EcdsaSha2NistPrivateKey(ProviderKey key, std::string_view curve);

    // IOException "Error in <algorithm> sign: <reason>" on any failure.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data,
                                   std::string_view algorithm) const override;
    const std::string& getAlgorithm() const { return algorithm_; }
    const std::string& getCurveName() const { return curve_; }
    bool equals(const SshPrivateKey& other) const override;
    int32_t hashCode() const override { return prv_.hashCode(); }

  private:
    std::string algorithm_;
    std::string signatureName_;
    std::string curve_;
};

}  // namespace tarnwell::ssh
