#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "platform/SecureBytes.h"

namespace tarnwell::platform {

// ML-DSA of FIPS 204 (final), the two parameter sets the system uses.
//
// Pure signing only (no pre-hash): the message is signed as 0x00 || len(ctx) || ctx || M with a
// context string of at most 255 bytes. Keys come from a 32-byte seed (ML-DSA.KeyGen_internal);
// signing is hedged with 32 fresh random bytes unless the caller supplies them. Encodings of
// public keys, secret keys and signatures are those of FIPS 204.
//
// Secret-dependent arithmetic runs without secret-dependent branches or table indices. All that
// timing can reveal: the number of signing attempts (each rejected candidate is thrown away),
// the number of SHAKE bytes the rejection samplers of A (public rho) and of s1, s2 (consumed once
// at key generation) read, and the challenge sampling from c~ (bytes read, positions written).
// c~ is published for the candidate that ends the loop; a rejected candidate's c~ is the one
// value derived from secrets whose sampling is not constant-time, as in the scheme's reference
// design.
enum class MlDsaParameterSet { MlDsa44, MlDsa87 };

struct MlDsaSizes {
    size_t publicKey;
    size_t secretKey;
    size_t signature;
};

MlDsaSizes mlDsaSizes(MlDsaParameterSet set);

// Name such as "ML-DSA-44", for messages.
const char* mlDsaName(MlDsaParameterSet set);

// Malformed input handed to a key constructor or signing (wrong length, context too long).
class MlDsaError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

class MlDsaPublicKey {
  public:
    // Takes the FIPS 204 public-key encoding (rho || packed t1). Every bit pattern of the right
    // length is a key; only the length is checked. Throws MlDsaError.
    static MlDsaPublicKey fromEncoded(MlDsaParameterSet set, std::span<const uint8_t> encoded);

    MlDsaParameterSet parameterSet() const;
    // The encoding, valid as long as this object (or a copy) lives.
    std::span<const uint8_t> encoded() const;

    // True when signature is a valid signature of message under context. Any malformed input
    // (wrong length, bad hint encoding, context over 255 bytes) is simply false.
    bool verify(std::span<const uint8_t> message, std::span<const uint8_t> context,
                std::span<const uint8_t> signature) const;

    bool operator==(const MlDsaPublicKey& other) const;

    struct State;

  private:
    explicit MlDsaPublicKey(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    friend class MlDsaPrivateKey;
    std::shared_ptr<const State> state_;  // immutable; copies share it
};

class MlDsaPrivateKey {
  public:
    static constexpr size_t kSeedSize = 32;
    static constexpr size_t kRandomSize = 32;

    // ML-DSA.KeyGen_internal with xi = seed (32 bytes). Throws MlDsaError.
    static MlDsaPrivateKey fromSeed(MlDsaParameterSet set, std::span<const uint8_t> seed);
    // From the FIPS 204 secret-key encoding. The key is checked for consistency (coefficient
    // ranges, t0 and tr against the recomputed public key); such a key has no seed.
    // Throws MlDsaError.
    static MlDsaPrivateKey fromEncoded(MlDsaParameterSet set, std::span<const uint8_t> encoded);

    MlDsaParameterSet parameterSet() const;
    // The seed the key was generated from; empty for a key made from its encoding.
    std::span<const uint8_t> seed() const;
    SecureBytes encoded() const;
    const MlDsaPublicKey& publicKey() const;

    // Hedged signing: rnd comes from OpenSSL's private random generator.
    std::vector<uint8_t> sign(std::span<const uint8_t> message,
                              std::span<const uint8_t> context) const;
    // Signing with the caller's rnd (all zero gives the deterministic variant). Throws
    // MlDsaError for a context over 255 bytes.
    std::vector<uint8_t> sign(std::span<const uint8_t> message, std::span<const uint8_t> context,
                              std::span<const uint8_t, kRandomSize> rnd) const;

    bool operator==(const MlDsaPrivateKey& other) const;

    struct State;

  private:
    explicit MlDsaPrivateKey(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;  // immutable, wiped when the last copy goes
};

}  // namespace tarnwell::platform
