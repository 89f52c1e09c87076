#pragma once

#include <string_view>

#include "ssh/keys/OpenSshCertificate.h"

namespace tarnwell::ssh {

struct EcdsaCurve;

// ECDSA certificates: the certified key is read on the type's own curve (the identifier in the
// blob is not used). Equal only to certificates of exactly the same type whose certified keys
// are equal; never to a plain key.
class OpenSshEcdsaCertificate : public OpenSshCertificate {
  public:
    std::string getAlgorithm() const override;
    int32_t getPriority() const override { return 2110; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::STRONG; }
    std::string getSigningAlgorithm() const override;
    int32_t getBitLength() const override { return certified().getBitLength(); }
    EVP_PKEY* getJCEPublicKey() const override { return certified().getJCEPublicKey(); }
    std::string test() override;
    bool verifySignature(std::span<const std::uint8_t> signature,
                         std::span<const std::uint8_t> data) const override {
        return certified().verifySignature(signature, data);
    }
    bool equals(const SshPublicKey& other) const override;
    int32_t hashCode() const override;

  protected:
    explicit OpenSshEcdsaCertificate(const char* curve);
    void decodePublicKey(ByteArrayReader& reader) override;

  private:
    const EcdsaCurve& curve_;
};

class OpenSshEcdsaSha2Nist256Certificate : public OpenSshEcdsaCertificate {
  public:
    static constexpr std::string_view NAME = "ecdsa-sha2-nistp256-cert-v01@openssh.com";
    OpenSshEcdsaSha2Nist256Certificate() : OpenSshEcdsaCertificate("secp256r1") {}
    using OpenSshEcdsaSha2Nist256CertificateFactory =
        SingleNameFactory<SshPublicKey, OpenSshEcdsaSha2Nist256Certificate>;
};

class OpenSshEcdsaSha2Nist384Certificate : public OpenSshEcdsaCertificate {
  public:
    static constexpr std::string_view NAME = "ecdsa-sha2-nistp384-cert-v01@openssh.com";
    OpenSshEcdsaSha2Nist384Certificate() : OpenSshEcdsaCertificate("secp384r1") {}
    using OpenSshEcdsaSha2Nist384CertificateFactory =
        SingleNameFactory<SshPublicKey, OpenSshEcdsaSha2Nist384Certificate>;
};

class OpenSshEcdsaSha2Nist521Certificate : public OpenSshEcdsaCertificate {
  public:
    static constexpr std::string_view NAME = "ecdsa-sha2-nistp521-cert-v01@openssh.com";
    OpenSshEcdsaSha2Nist521Certificate() : OpenSshEcdsaCertificate("secp521r1") {}
    using OpenSshEcdsaSha2Nist521CertificateFactory =
        SingleNameFactory<SshPublicKey, OpenSshEcdsaSha2Nist521Certificate>;
};

// Ed25519 certificates: equal to any Ed25519 key or certificate with the same fingerprint.
class OpenSshEd25519Certificate : public OpenSshCertificate {
  public:
    static constexpr std::string_view NAME = "ssh-ed25519-cert-v01@openssh.com";
    std::string getAlgorithm() const override { return std::string(NAME); }
    int32_t getPriority() const override { return 0; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::PARANOID; }
    std::string getSigningAlgorithm() const override { return "ssh-ed25519"; }
    int32_t getBitLength() const override { return certified().getBitLength(); }
    EVP_PKEY* getJCEPublicKey() const override { return certified().getJCEPublicKey(); }
    std::string test() override;
    bool verifySignature(std::span<const std::uint8_t> signature,
                         std::span<const std::uint8_t> data) const override {
        return certified().verifySignature(signature, data);
    }
    bool equals(const SshPublicKey& other) const override;
    int32_t hashCode() const override;
    using OpenSshEd25519CertificateFactory =
        SingleNameFactory<SshPublicKey, OpenSshEd25519Certificate>;

  protected:
    void decodePublicKey(ByteArrayReader& reader) override;
};

// The three RSA types share the blob name "ssh-rsa-cert-v01@openssh.com" and certify a plain
// "ssh-rsa" key; they differ in the signature algorithm they name. Equal to any RSA key or RSA
// certificate with the same fingerprint.
class OpenSshRsaCertificateBase : public OpenSshCertificate, public SshRsaPublicKey {
  public:
    std::string getEncodingAlgorithm() const override { return "ssh-rsa-cert-v01@openssh.com"; }
    int32_t getBitLength() const override { return certified().getBitLength(); }
    EVP_PKEY* getJCEPublicKey() const override { return certified().getJCEPublicKey(); }
    std::string test() override;
    // The "ssh-rsa" type accepts all three signature names; the SHA-2 types only their own.
    bool verifySignature(std::span<const std::uint8_t> signature,
                         std::span<const std::uint8_t> data) const override;
    bool equals(const SshPublicKey& other) const override;
    int32_t hashCode() const override;

  protected:
    void decodePublicKey(ByteArrayReader& reader) override;
    // The only name a wrapped signature may carry, or none for any.
    virtual std::optional<std::string_view> requiredSignatureName() const = 0;
};

class OpenSshRsaCertificate : public OpenSshRsaCertificateBase {
  public:
    static constexpr std::string_view NAME = "ssh-rsa-cert-v01@openssh.com";
    std::string getAlgorithm() const override { return std::string(NAME); }
    int32_t getPriority() const override { return 1002; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::WEAK; }
    std::string getSigningAlgorithm() const override { return "ssh-rsa"; }
    using OpenSshRsaCertificateFactory = SingleNameFactory<SshPublicKey, OpenSshRsaCertificate>;

  protected:
    std::optional<std::string_view> requiredSignatureName() const override { return std::nullopt; }
};

class OpenSshRsaSha256Certificate : public OpenSshRsaCertificateBase {
  public:
    static constexpr std::string_view NAME = "rsa-sha2-256-cert-v01@openssh.com";
    std::string getAlgorithm() const override { return std::string(NAME); }
    int32_t getPriority() const override { return 2002; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::STRONG; }
    std::string getSigningAlgorithm() const override { return "rsa-sha2-256"; }
    using OpenSshRsaSha256CertificateFactory =
        SingleNameFactory<SshPublicKey, OpenSshRsaSha256Certificate>;

  protected:
    std::optional<std::string_view> requiredSignatureName() const override {
        return "rsa-sha2-256";
    }
};

class OpenSshRsaSha512Certificate : public OpenSshRsaCertificateBase {
  public:
    static constexpr std::string_view NAME = "rsa-sha2-512-cert-v01@openssh.com";
    std::string getAlgorithm() const override { return std::string(NAME); }
    int32_t getPriority() const override { return 2002; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::STRONG; }
    std::string getSigningAlgorithm() const override { return "rsa-sha2-512"; }
    using OpenSshRsaSha512CertificateFactory =
        SingleNameFactory<SshPublicKey, OpenSshRsaSha512Certificate>;

  protected:
    std::optional<std::string_view> requiredSignatureName() const override {
        return "rsa-sha2-512";
    }
};

}  // namespace tarnwell::ssh
