#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ssh/keys/Base64EncodedFileFormat.h"
#include "ssh/keys/SshPrivateKeyFile.h"

namespace tarnwell::ssh {

// The encrypted private-key file of a commercial SSH2 implementation: RSA or DSA, plain or
// 3DES-CBC under an MD5-derived key. Only reads.
class SSHCOMPrivateKeyFile : public Base64EncodedFileFormat, public SshPrivateKeyFile {
  public:
    static constexpr const char* BEGIN = "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----";
    static constexpr const char* END = "---- END SSH2 ENCRYPTED PRIVATE KEY ----";
    static constexpr uint32_t MAGIC = 0x3f6ff9eb;

    // IOException unless both markers are found.
    explicit SSHCOMPrivateKeyFile(std::vector<uint8_t> formattedKey);
    // The file may hold a plain private key: its bytes are wiped.
    ~SSHCOMPrivateKeyFile() override;
    SSHCOMPrivateKeyFile(const SSHCOMPrivateKeyFile&) = default;

    bool isPassphraseProtected() const override;
    SshKeyPair toKeyPair(const std::optional<std::string>& passphrase) override;

    // MD5(P) || MD5(P || MD5(P)).
    static std::vector<uint8_t> makePassphraseKey(const std::string& passphrase);

  private:
    std::vector<uint8_t> formattedKey_;
};

}  // namespace tarnwell::ssh
