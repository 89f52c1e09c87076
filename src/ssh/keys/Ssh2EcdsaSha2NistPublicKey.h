#pragma once

#include <string_view>

#include "ssh/keys/ProviderKey.h"
#include "ssh/keys/SshPublicKey.h"

namespace tarnwell::ssh {

// ECDSA keys on the NIST curves (RFC 5656): "ecdsa-sha2-nistp256" (SHA-256), "-nistp384"
// (SHA-384) and "-nistp521" (SHA-512), priority 2500, STRONG. One class serves the three
// curves; the derived classes fix the curve for the registry. A blob is decoded on the curve
// the object was made for, whatever curve it names.
class Ssh2EcdsaSha2NistPublicKey : public SshPublicKey {
  public:
    // Picks the curve by name ("prime256v1", "secp256r1", "nistp256", "secp384r1", "nistp384",
    // "secp521r1", "nistp521"; case matters); IOException "Unsupported curve name <name>".
    Ssh2EcdsaSha2NistPublicKey(ProviderKey key, std::string_view curve);

    std::string getAlgorithm() const override { return algorithm_; }
    int32_t getPriority() const override { return 2500; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::STRONG; }
    int32_t getBitLength() const override;
    std::vector<std::uint8_t> getEncoded() const override;
    std::string getFingerprint() const override;
    EVP_PKEY* getJCEPublicKey() const override { return key_.get(); }
    const ProviderKey& providerKey() const { return key_; }
    std::string getSigningAlgorithm() const override { return algorithm_; }
    // The uncompressed point 04 || X || Y.
    std::vector<std::uint8_t> getPublicOctet() const;
    // The curve identifier written in blobs ("nistp256").
    const std::string& getCurveIdentifier() const { return curveId_; }
    // The provider curve name ("secp256r1").
    const std::string& getCurveName() const { return curve_; }

    // Failures are logged at ERROR and raised as SshException reason 5 "Failed to decode public
    // key blob".
    void init(std::span<const std::uint8_t> blob, int start, int length) override;
    std::string test() override;
    // A blob (first word equal to the name's length, 19) or a bare body of mpint r and mpint s.
    // Any failure is SshException reason 16.
    bool verifySignature(std::span<const std::uint8_t> signature,
                         std::span<const std::uint8_t> data) const override;
    // Another ECDSA key (of any of the four classes) with an equal provider key.
    bool equals(const SshPublicKey& other) const override;
    int32_t hashCode() const override { return 31 + key_.hashCode(); }

  protected:
    // The empty key of one curve, for the factories.
    explicit Ssh2EcdsaSha2NistPublicKey(std::string_view curve);

  private:
    void selectCurve(std::string_view curve);

    std::string algorithm_;
    std::string curveId_;
    std::string signatureName_;
    std::string curve_;
    std::string opensslCurve_;
    int fieldBits_ = 0;
    ProviderKey key_;
};

class Ssh2EcdsaSha2Nist256PublicKey : public Ssh2EcdsaSha2NistPublicKey {
  public:
    static constexpr std::string_view NAME = "ecdsa-sha2-nistp256";
    Ssh2EcdsaSha2Nist256PublicKey() : Ssh2EcdsaSha2NistPublicKey("secp256r1") {}
    using Ssh2EcdsaSha2Nist256PublicKeyFactory =
        SingleNameFactory<SshPublicKey, Ssh2EcdsaSha2Nist256PublicKey>;
};

class Ssh2EcdsaSha2Nist384PublicKey : public Ssh2EcdsaSha2NistPublicKey {
  public:
    static constexpr std::string_view NAME = "ecdsa-sha2-nistp384";
    Ssh2EcdsaSha2Nist384PublicKey() : Ssh2EcdsaSha2NistPublicKey("secp384r1") {}
    using Ssh2EcdsaSha2Nist384PublicKeyFactory =
        SingleNameFactory<SshPublicKey, Ssh2EcdsaSha2Nist384PublicKey>;
};

class Ssh2EcdsaSha2Nist521PublicKey : public Ssh2EcdsaSha2NistPublicKey {
  public:
    static constexpr std::string_view NAME = "ecdsa-sha2-nistp521";
    Ssh2EcdsaSha2Nist521PublicKey() : Ssh2EcdsaSha2NistPublicKey("secp521r1") {}
    using Ssh2EcdsaSha2Nist521PublicKeyFactory =
        SingleNameFactory<SshPublicKey, Ssh2EcdsaSha2Nist521PublicKey>;
};

// The curve row shared by the ECDSA key classes.
struct EcdsaCurve {
    const char* algorithm;         // "ecdsa-sha2-nistp256"
    const char* identifier;        // "nistp256"
    const char* curve;             // "secp256r1"
    const char* opensslCurve;      // "P-256"
    const char* publicSignature;   // "SHA256withECDSA"
    const char* privateSignature;  // "SHA256WithECDSA"
    int fieldBits;
};
// The row for a curve name the constructors accept; IOException "Unsupported curve name
// <name>" otherwise.
const EcdsaCurve& ecdsaCurveFor(std::string_view curve);

}  // namespace tarnwell::ssh
