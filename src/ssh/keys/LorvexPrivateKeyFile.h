#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ssh/keys/Base64EncodedFileFormat.h"
#include "ssh/keys/SshPrivateKeyFile.h"

namespace tarnwell::ssh {

// Our own encrypted private-key file: an RSA or DSA key in SSH encoding, plain or 3DES-CBC
// under an MD5-derived key, with a fixed check word that tells a wrong passphrase. Only reads.
class LorvexPrivateKeyFile : public Base64EncodedFileFormat, public SshPrivateKeyFile {
  public:
    static constexpr const char* BEGIN = "---- BEGIN LORVEX ENCRYPTED PRIVATE KEY ----";
    static constexpr const char* END = "---- END LORVEX ENCRYPTED PRIVATE KEY ----";
    // The check word at the head of every decrypted key.
    static constexpr uint32_t CHECK_VALUE = 0x4c58b0c4;

    // Decodes the body once; the frame's IOExceptions pass out.
    explicit LorvexPrivateKeyFile(std::span<const uint8_t> formattedKey);
    // The body of a plain file is the private key: it is wiped.
    ~LorvexPrivateKeyFile() override;

    bool isPassphraseProtected() const override;
    SshKeyPair toKeyPair(const std::optional<std::string>& passphrase) override;

    // The private-key blob, decrypted when the file is encrypted.
    std::vector<uint8_t> decryptKey(const std::optional<std::string>& passphrase) const;
    // MD5(P) || MD5(P || MD5(P)).
    static std::vector<uint8_t> makePassphraseKey(const std::string& passphrase);

  private:
    std::vector<uint8_t> keyBlob_;
};

}  // namespace tarnwell::ssh
