#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "device/HsmEncryptionProvider.h"
#include "device/OpenSslHandles.h"

namespace tarnwell::device {

// The envelope provider over one PKCS#12 key store holding a single RSA key pair: data keys are
// wrapped with RSA-OAEP (SHA-256, MGF1 with SHA-1, empty label) under the certificate's public key.
// Immutable once built; each operation makes its own cipher, so one provider serves any thread.
class SoftwareEncryptionProvider : public BaseEnvelopeEncryptionProvider {
  public:
    class Builder {
      public:
        Builder() = default;
        ~Builder();
        Builder(const Builder&) = delete;
        Builder& operator=(const Builder&) = delete;

        Builder& keyStorePath(std::filesystem::path path);
        Builder& keyAlias(std::string alias);
        // The password is moved in and wiped when the builder goes.
        Builder& keyStorePassword(std::string password);
        Builder& rsaKeySize(int bits);

        // Reads the key store, or creates it (0600, folders 0700) when none exists. A store that
        // another creator put in place first is read instead, so every envelope is sealed under
        // one key pair. Fails with IllegalStateException: "Software encryption key missing from
        // keystore.", "Software encryption certificate missing from keystore.", or "Failed to
        // initialize software encryption provider." with the cause.
        std::unique_ptr<SoftwareEncryptionProvider> build() const;

      private:
        friend class SoftwareEncryptionProvider;
        std::filesystem::path path_ = std::filesystem::path("conf") / "private" /
                                      "software-encryption.p12";
        std::string alias_;
        std::string password_;
        int rsaKeySize_ = 0;
    };

    const std::filesystem::path& keyStorePath() const { return path_; }
    const std::string& keyAlias() const { return alias_; }
    int rsaKeySize() const { return rsaKeySize_; }

  protected:
    std::vector<std::uint8_t> encryptKey(std::span<const std::uint8_t> dataKey) const override;
    platform::SecureBytes decryptKey(std::span<const std::uint8_t> wrapped) const override;

  private:
    explicit SoftwareEncryptionProvider(const Builder& builder);

    std::filesystem::path path_;
    std::string alias_;
    int rsaKeySize_;
    PkeyPtr privateKey_;
    PkeyPtr publicKey_;
};

}  // namespace tarnwell::device
