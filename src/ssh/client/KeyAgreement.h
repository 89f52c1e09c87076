#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ssh/common/BigInteger.h"
#include "ssh/components/OpenSslTypes.h"

namespace tarnwell::ssh {

// An ephemeral finite-field Diffie-Hellman key pair over (p, g), made and used by the
// cryptography provider: x never leaves it (and is cleared with the key), and the shared
// secret is derived in constant time.
class DhKeyPair {
  public:
    // `privateBits` is the length of x. Throws ProviderException.
    DhKeyPair(const BigInteger& p, const BigInteger& g, int privateBits);

    const BigInteger& publicValue() const noexcept { return publicValue_; }
    // The shared secret f^x mod p as the content of its mpint. An f outside 2..p-2 is refused
    // (ProviderException); p is taken to be a safe prime. The caller wipes the result.
    std::vector<std::uint8_t> agree(const BigInteger& f) const;
    std::string getProvider() const;

  private:
    BigInteger p_;
    BigInteger g_;
    EvpPkeyPtr key_;
    BigInteger publicValue_;
};

// An ephemeral key pair on a NIST curve ("P-256", "P-384", "P-521").
class EcKeyPair {
  public:
    explicit EcKeyPair(const std::string& curve);

    // The public point, uncompressed (04 || X || Y).
    const std::vector<std::uint8_t>& publicPoint() const noexcept { return publicPoint_; }
    // The X coordinate of x·Q_S as the content of its mpint. Throws ProviderException when
    // Q_S does not decode to a valid point of this curve (off the curve, at infinity, of
    // another curve or of the wrong length). The caller wipes the result.
    std::vector<std::uint8_t> agree(std::span<const std::uint8_t> peerPoint) const;
    std::string getProvider() const;

  private:
    std::string curve_;
    EvpPkeyPtr key_;
    std::vector<std::uint8_t> publicPoint_;
};

// The name of the provider that serves a key ("" for none).
std::string keyProviderName(const EVP_PKEY* key);

}  // namespace tarnwell::ssh
