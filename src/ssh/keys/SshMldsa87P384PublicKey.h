#pragma once

#include <openssl/ec.h>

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

// "ssh-mldsa87-p384": an ML-DSA-87 key and an ECDSA P-384 key used as one. Blob: string name,
// string of the 2693-byte composite key (the 2592-byte ML-DSA-87 key, then the uncompressed
// 97-byte point as a string). A signature body is the 4627-byte ML-DSA-87 signature followed by
// r and s as mpints, both halves over M' (CompositeSignatureUtils). Off by default.
//
// Only the forms this class writes are read: a 2689-byte composite key (point without its
// length field), a body with the mpints at offset 4896 and mpints with superfluous leading
// bytes are refused.
class SshMldsa87P384PublicKey final : public SshPublicKey {
  public:
    static constexpr const char* NAME = "ssh-mldsa87-p384";
    static constexpr std::size_t MLDSA_KEY_SIZE = 2592;
    static constexpr std::size_t POINT_SIZE = 97;
    static constexpr std::size_t COMPOSITE_KEY_SIZE = MLDSA_KEY_SIZE + 4 + POINT_SIZE;
    static constexpr std::size_t MLDSA_SIGNATURE_SIZE = 4627;

    using SshMldsa87P384PublicKeyFactory =
        SingleNameFactory<SshPublicKey, SshMldsa87P384PublicKey, false>;

    SshMldsa87P384PublicKey() = default;
    // From the component keys. IllegalArgumentException "ecPub cannot be null" for an empty EC
    // key; SshException reason 5 "Invalid ECDSA P-384 public key point encoding" when its point
    // does not encode in 97 bytes.
    SshMldsa87P384PublicKey(platform::MlDsaPublicKey mldsa, ProviderKey ecPublic);

    std::string getAlgorithm() const override { return NAME; }
    int32_t getPriority() const override { return 10000; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::PARANOID; }
    // Not asked of this class; the ML-DSA key size in bits.
    int32_t getBitLength() const override { return static_cast<int32_t>(MLDSA_KEY_SIZE * 8); }
    std::vector<std::uint8_t> getEncoded() const override;
    std::string getFingerprint() const override;
    std::string getSigningAlgorithm() const override { return NAME; }
    // SshException reason 5 with the message of each check (see the class comment).
    void init(std::span<const std::uint8_t> blob, int start, int length) override;
    std::string test() override;
    // The blob or the bare body; false for anything it cannot use. Only a failure to build M'
    // raises.
    bool verifySignature(std::span<const std::uint8_t> signature,
                         std::span<const std::uint8_t> data) const override;

    bool equals(const SshPublicKey& other) const override;
    int32_t hashCode() const override;

    // ML-DSA key || string(point), or none while either part is missing.
    std::optional<std::vector<std::uint8_t>> getCompositePublicKey() const;
    // The P-384 group, made once per process under a lock. SshException reason 16 "Failed to
    // obtain ECParameterSpec for secp384r1: ..." when the provider has none.
    static const EC_GROUP* getP384Spec();
    // Whether two mpints start at `offset` and end exactly at the end of `body`.
    static bool canParseMpintsAtOffset(std::span<const std::uint8_t> body, int32_t offset);

  private:
    void loadCompositePublicKey(std::span<const std::uint8_t> composite);
    void initCryptoParams();

    std::vector<std::uint8_t> mldsaBytes_;
    std::vector<std::uint8_t> pointBytes_;
    std::optional<platform::MlDsaPublicKey> mldsa_;
    ProviderKey ec_;
};

using SshMldsa87P384PublicKeyFactory = SshMldsa87P384PublicKey::SshMldsa87P384PublicKeyFactory;

}  // namespace tarnwell::ssh
