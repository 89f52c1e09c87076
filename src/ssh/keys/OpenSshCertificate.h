#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/UnsignedInteger64.h"
#include "ssh/keys/SshPublicKey.h"

namespace tarnwell::ssh {

// A critical option of a certificate: name and data exactly as read.
class CriticalOption {
  public:
    CriticalOption(std::string name, std::vector<std::uint8_t> data)
        : name_(std::move(name)), data_(std::move(data)) {}
    static CriticalOption createKnownOption(std::string name, std::vector<std::uint8_t> data) {
        return CriticalOption(std::move(name), std::move(data));
    }
    const std::string& getName() const { return name_; }
    const std::vector<std::uint8_t>& getData() const { return data_; }

  private:
    std::string name_;
    std::vector<std::uint8_t> data_;
};

// A certificate extension: flags keep their name only, "force-command" and "source-address"
// (StringCertificateExtension) and unknown names (DefaultCertificateExtension) keep their data.
class CertificateExtension {
  public:
    virtual ~CertificateExtension() = default;
    const std::string& getName() const { return name_; }
    // The stored data; empty for a flag.
    virtual std::span<const std::uint8_t> getStoredData() const { return {}; }
    // The kind chosen by the name (exact, case-sensitive).
    static std::shared_ptr<CertificateExtension> createKnownExtension(
        std::string name, std::vector<std::uint8_t> data);

  protected:
    explicit CertificateExtension(std::string name) : name_(std::move(name)) {}

  private:
    std::string name_;
};

class NamedCertificateExtension : public CertificateExtension {
  public:
    explicit NamedCertificateExtension(std::string name) : CertificateExtension(std::move(name)) {}
};

class StringCertificateExtension : public CertificateExtension {
  public:
    StringCertificateExtension(std::string name, std::vector<std::uint8_t> data)
        : CertificateExtension(std::move(name)), data_(std::move(data)) {}
    std::span<const std::uint8_t> getStoredData() const override { return data_; }

  private:
    std::vector<std::uint8_t> data_;
};

class DefaultCertificateExtension : public CertificateExtension {
  public:
    DefaultCertificateExtension(std::string name, std::vector<std::uint8_t> data)
        : CertificateExtension(std::move(name)), data_(std::move(data)) {}
    std::span<const std::uint8_t> getStoredData() const override { return data_; }

  private:
    std::vector<std::uint8_t> data_;
};

// An OpenSSH certificate (PROTOCOL.certkeys): a public key with serial, type, key id,
// principals, validity, critical options and extensions, signed by a CA. init() parses and
// checks the CA signature over the fields rebuilt from what was parsed; nothing else (validity,
// principals, whether the CA is trusted) is judged here.
//
// Filled by one thread in init() and only read afterwards. Operations that need the certified
// key fail (IllegalStateException) before a successful init().
class OpenSshCertificate : public SshPublicKey {
  public:
    static constexpr uint32_t SSH_CERT_TYPE_USER = 1;
    static constexpr uint32_t SSH_CERT_TYPE_HOST = 2;

    // Any failure: SshException reason 5 "Failed to obtain certificate key instance from JCE"
    // with the failure as cause (its stack written to standard error).
    void init(std::span<const std::uint8_t> blob, int start, int length) override;
    // The blob rebuilt from the fields (equal to a verified blob up to its signature).
    std::vector<std::uint8_t> getEncoded() const override;
    // The certified key's fingerprint.
    std::string getFingerprint() const override;
    // The name at the start of the blob; the type's algorithm name unless a type overrides it.
    virtual std::string getEncodingAlgorithm() const { return getAlgorithm(); }

    const SshPublicKeyPtr& getCertifiedKey() const { return certified_; }
    const std::vector<std::uint8_t>& getNonce() const { return nonce_; }
    const UnsignedInteger64& getSerial() const { return serial_; }
    uint32_t getType() const { return type_; }
    bool isUserCertificate() const { return type_ == SSH_CERT_TYPE_USER; }
    bool isHostCertificate() const { return type_ == SSH_CERT_TYPE_HOST; }
    const std::string& getKeyId() const { return keyId_; }
    const std::vector<std::string>& getPrincipals() const { return principals_; }
    const UnsignedInteger64& getValidAfter() const { return validAfter_; }
    const UnsignedInteger64& getValidBefore() const { return validBefore_; }
    const std::vector<CriticalOption>& getCriticalOptions() const { return options_; }
    const std::vector<std::shared_ptr<CertificateExtension>>& getExtensions() const {
        return extensions_;
    }
    const std::string& getReserved() const { return reserved_; }
    const SshPublicKeyPtr& getSignedBy() const { return signedBy_; }
    const std::vector<std::uint8_t>& getSignature() const { return signature_; }

    // Fields from serial to signature, then verify(). The reader stands after the key fields.
    void decodeCertificate(ByteArrayReader& reader);
    // Fields from serial to the CA key (not the signature).
    void encodeCertificate(ByteArrayWriter& writer) const;
    // SshException reason 5 "Failed to verify signature of certificate" when the CA signature
    // does not hold; an SshException of the CA key passes out unchanged.
    void verify() const;

  protected:
    OpenSshCertificate() = default;
    // Reads the type-specific public fields (the reader stands after the nonce) and sets the
    // certified key.
    virtual void decodePublicKey(ByteArrayReader& reader) = 0;
    void setCertifiedKey(SshPublicKeyPtr key) { certified_ = std::move(key); }
    // The certified key, or IllegalStateException before init().
    const SshPublicKey& certified() const;

  private:
    // Fields 1 to 13, the bytes the CA signs.
    void writeSignedPart(ByteArrayWriter& writer) const;

    SshPublicKeyPtr certified_;
    std::vector<std::uint8_t> nonce_;
    UnsignedInteger64 serial_;
    uint32_t type_ = 0;
    std::string keyId_;
    std::vector<std::string> principals_;
    UnsignedInteger64 validAfter_;
    UnsignedInteger64 validBefore_;
    std::vector<CriticalOption> options_;
    std::vector<std::shared_ptr<CertificateExtension>> extensions_;
    std::string reserved_;
    SshPublicKeyPtr signedBy_;
    std::vector<std::uint8_t> signature_;
};

}  // namespace tarnwell::ssh
