#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ssh/keys/SshPrivateKeyFile.h"

namespace tarnwell::ssh {

class PEMReader;
class SimpleASNReader;

// A private key kept as one PEM block: the traditional "RSA PRIVATE KEY", "DSA PRIVATE KEY" and
// "EC PRIVATE KEY" bodies (optionally "DEK-Info" encrypted) and the "OPENSSH PRIVATE KEY"
// container (optionally bcrypt-encrypted). Only reads; nothing is cached between calls.
//
// Failures of toKeyPair: a problem that a wrong passphrase causes (absent passphrase, check
// words that differ, a decrypted body that does not parse) is InvalidPassphraseException; a
// problem of the file itself (unsupported block type, KDF, cipher or rounds, a malformed plain
// body, a public half that does not match the private key) is IOException with its own message.
class OpenSSHPrivateKeyFile : public SshPrivateKeyFile {
  public:
    // IOException "Formatted key data is not a valid OpenSSH key format" without a PEM block.
    explicit OpenSSHPrivateKeyFile(std::vector<uint8_t> formattedKey);
    // The file may hold a plain private key: its bytes are wiped.
    ~OpenSSHPrivateKeyFile() override;
    OpenSSHPrivateKeyFile(const OpenSSHPrivateKeyFile&) = default;
    OpenSSHPrivateKeyFile(OpenSSHPrivateKeyFile&&) = default;

    // Whether a PEM block can be read from the bytes.
    static bool isFormatted(std::span<const uint8_t> formattedKey);

    bool isPassphraseProtected() const override;
    SshKeyPair toKeyPair(const std::optional<std::string>& passphrase) override;

    // The comment of the last key read from a container; empty before.
    const std::string& getComment() const { return comment_; }

    // Dotted text of DER OID content bytes, two bytes per arc at most.
    static std::string oidByteArrayToString(std::span<const uint8_t> oid);
    // "secp256r1", "secp384r1" or "secp521r1"; IllegalArgumentException "Unsupported OID ...".
    static std::string curveFromOOID(std::span<const uint8_t> oid);
    // Rounds 1 to 1024; IOException "Invalid bcrypt KDF rounds <n>; maximum is 1024" otherwise.
    static int validateBcryptKdfRounds(uint32_t rounds);

  private:
    bool isPassphraseProtectedOpenSSHKeyFile(const PEMReader& pem) const;
    SshKeyPair getOpenSSHKeyPair(std::span<const uint8_t> container,
                                 const std::optional<std::string>& passphrase);
    static SshKeyPair getRSAKeyPair(SimpleASNReader& asn);
    static SshKeyPair getDSAKeyPair(SimpleASNReader& asn);
    static SshKeyPair getECKeyPair(SimpleASNReader& asn);

    std::vector<uint8_t> formattedKey_;
    std::string comment_;
};

}  // namespace tarnwell::ssh
