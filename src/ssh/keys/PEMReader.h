#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::ssh {

// One PEM block read from text at construction: its type, its header lines and its Base64 body.
// Text before the opening boundary is skipped; a missing closing boundary is tolerated.
// Construction fails with IOException when no block can be read; the reader never changes after.
class PEMReader {
  public:
    explicit PEMReader(std::string_view text);
    // The payload may be a plain private key: it is wiped.
    ~PEMReader();
    PEMReader(const PEMReader&) = delete;
    PEMReader& operator=(const PEMReader&) = delete;

    const std::string& getType() const { return type_; }
    const std::map<std::string, std::string>& getHeader() const { return header_; }
    // Absent when the body was not valid Base64.
    const std::optional<std::vector<uint8_t>>& getPayload() const { return payload_; }

    // The payload, decrypted when a "DEK-Info" header names DES-EDE3-CBC or AES-128-CBC.
    // An absent passphrase counts as empty. A wrong passphrase is not detected here.
    std::vector<uint8_t> decryptPayload(const std::optional<std::string>& passphrase) const;

  private:
    std::string type_;
    std::map<std::string, std::string> header_;
    std::optional<std::vector<uint8_t>> payload_;
};

class PEM {
  public:
    // OpenSSL's EVP_BytesToKey with MD5, one iteration and the first 8 IV bytes as salt.
    static std::vector<uint8_t> getKeyFromPassphrase(const std::optional<std::string>& passphrase,
                                                     std::span<const uint8_t> iv, int keyLength);
};

}  // namespace tarnwell::ssh
