#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ssh/components/Component.h"

namespace tarnwell::ssh {

// The public half of every SSH public-key algorithm and of every certificate type.
//
// A key made by its factory is empty until init() succeeds; after that it is only read, so one
// key may be used from several threads. Family interfaces (SshRsaPublicKey and kin) are markers
// that callers test with dynamic_cast.
class SshPublicKey : public SecureComponent {
  public:
    // Key size in bits; the RSA classes and RSA certificates answer the modulus size, the others
    // an approximate size of their own.
    virtual int32_t getBitLength() const = 0;
    // The SSH public-key blob: the blob name as a string, then the algorithm's fields.
    // SshException when the key cannot be encoded.
    virtual std::vector<std::uint8_t> getEncoded() const = 0;
    // "SHA256:" and the unpadded Base64 SHA-256 of getEncoded() (of the certified key for a
    // certificate).
    virtual std::string getFingerprint() const = 0;
    // The provider key behind this key (not owned by the caller), or null where the class keeps
    // none.
    virtual EVP_PKEY* getJCEPublicKey() const { return nullptr; }
    // The name that stands first in signature blobs made and checked with this key.
    virtual std::string getSigningAlgorithm() const = 0;
    // Decodes a blob into this fresh key, reading from the blob's first byte and at most `length`
    // bytes (never past its end); `start` is kept for callers and not consulted.
    virtual void init(std::span<const std::uint8_t> blob, int start, int length) = 0;
    // Live check against the cryptography provider: the provider's name, or a failure when
    // something the algorithm needs is missing.
    virtual std::string test() = 0;
    // Whether `signature` (a signature blob, or for most algorithms the bare body) is a valid
    // signature of `data`; SshException for input that cannot be decoded.
    virtual bool verifySignature(std::span<const std::uint8_t> signature,
                                 std::span<const std::uint8_t> data) const = 0;

    virtual bool equals(const SshPublicKey& other) const = 0;
    virtual int32_t hashCode() const = 0;

    // How logs show a key: its algorithm and fingerprint ("ssh-ed25519 SHA256:...").
    std::string toString() const {
        try {
            return getAlgorithm() + " " + getFingerprint();
        } catch (...) {
            return getAlgorithm();
        }
    }

    friend bool operator==(const SshPublicKey& a, const SshPublicKey& b) { return a.equals(b); }
};

using SshPublicKeyPtr = std::shared_ptr<SshPublicKey>;
using SshPublicKeyFactory = ComponentInstanceFactory<SshPublicKey>;

// Family markers.
class SshRsaPublicKey {
  public:
    virtual ~SshRsaPublicKey() = default;
};
class SshDsaPublicKey {
  public:
    virtual ~SshDsaPublicKey() = default;
};
class SshEd25519PublicKey {
  public:
    virtual ~SshEd25519PublicKey() = default;
};
class SshEd448PublicKey {
  public:
    virtual ~SshEd448PublicKey() = default;
};

// Java-style string hash (s[0]*31^(n-1) + ... + s[n-1], wrapping), used where key equality
// is by fingerprint text.
int32_t stringHashCode(std::string_view text) noexcept;

}  // namespace tarnwell::ssh
