#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ssh/keys/SshPrivateKey.h"
#include "ssh/keys/SshPublicKey.h"

namespace tarnwell::ssh {

// Makes complete signature blobs.
class SignatureGenerator {
  public:
    virtual ~SignatureGenerator() = default;
    virtual std::vector<std::uint8_t> sign(const SshPublicKey* key, std::string_view algorithm,
                                           std::span<const std::uint8_t> data) const = 0;
};

// A private key and its public key. Built empty and given its halves by generators and
// key-file readers; immutable in use.
class SshKeyPair : public SignatureGenerator {
  public:
    SshKeyPair() = default;
    SshKeyPair(SshPrivateKeyPtr privateKey, SshPublicKeyPtr publicKey)
        : private_(std::move(privateKey)), public_(std::move(publicKey)) {}

    const SshPrivateKeyPtr& getPrivateKey() const { return private_; }
    const SshPublicKeyPtr& getPublicKey() const { return public_; }
    void setPrivateKey(SshPrivateKeyPtr key) { private_ = std::move(key); }
    void setPublicKey(SshPublicKeyPtr key) { public_ = std::move(key); }

    // The signature blob: string `algorithm`, string the private key's body. `key` is not used
    // (a pair holds one key). IllegalStateException without a private key.
    std::vector<std::uint8_t> sign(const SshPublicKey* key, std::string_view algorithm,
                                   std::span<const std::uint8_t> data) const override;

    // Whether the private key belongs to the public key: a signature it makes must verify.
    // A reader that builds both halves from a file asks this, so a damaged file fails when it
    // is read, not at login.
    bool halvesMatch() const;

    // Equal when both pairs hold both keys and the keys are equal (the other pair's keys
    // answer); a pair without a key equals nothing, not even itself.
    bool equals(const SshKeyPair& other) const;
    // The private key's hash; IllegalStateException without a private key.
    int32_t hashCode() const;

  private:
    SshPrivateKeyPtr private_;
    SshPublicKeyPtr public_;
};

}  // namespace tarnwell::ssh
