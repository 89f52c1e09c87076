#pragma once

// Fixed keys shared by the ML-DSA fuzz target and the generator of its seed corpus, so that
// the seeds' signatures verify under the keys the target checks them with.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/MlDsa.h"
#include "ssh/common/BigInteger.h"
#include "ssh/keys/ProviderKey.h"
#include "ssh/keys/SshMldsa44Ed25519PrivateKey.h"
#include "ssh/keys/SshMldsa87P384PrivateKey.h"

namespace tarnwell::fuzz_mldsa {

// First input byte, modulo kModes.
enum Mode : uint8_t {
    kMlDsa44Verify,  // public key || signature, message "fuzz", empty context
    kMlDsa87Verify,
    kComposite44Init,  // the whole rest is a public-key blob
    kComposite87Init,
    kComposite44Verify,  // length byte n, n data bytes, signature (fixed key)
    kComposite87Verify,
    kMlDsaSecretKey,  // second byte picks the set, the rest is a secret-key encoding
    kModes
};

inline constexpr std::array<uint8_t, 4> kMessage = {'f', 'u', 'z', 'z'};

inline std::array<uint8_t, 32> seedOf(uint8_t b) {
    std::array<uint8_t, 32> s;
    s.fill(b);
    return s;
}

inline const ssh::SshMldsa44Ed25519PrivateKey& composite44() {
    static const ssh::SshMldsa44Ed25519PrivateKey key(seedOf(1), seedOf(2));
    return key;
}

inline const ssh::SshMldsa87P384PrivateKey& composite87() {
    static const ssh::SshMldsa87P384PrivateKey key(
        platform::MlDsaPrivateKey::fromSeed(platform::MlDsaParameterSet::MlDsa87, seedOf(3)),
        ssh::ProviderKey::ecPrivate("P-384", ssh::BigInteger::fromUnsigned(seedOf(4))));
    return key;
}

}  // namespace tarnwell::fuzz_mldsa
