#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/keys/Base64EncodedFileFormat.h"
#include "ssh/keys/SshPublicKeyFile.h"

namespace tarnwell::ssh {

// The SSH2 public-key file of RFC 4716.
class SECSHPublicKeyFile : public Base64EncodedFileFormat, public SshPublicKeyFile {
  public:
    static constexpr std::string_view BEGIN = "---- BEGIN SSH2 PUBLIC KEY ----";
    static constexpr std::string_view END = "---- END SSH2 PUBLIC KEY ----";

    // Reads the frame and checks that the blob decodes to a supported key; the frame's errors
    // and the decoding errors of SshPublicKeyFileFactory pass out.
    explicit SECSHPublicKeyFile(std::span<const std::uint8_t> text);
    // The file of a key, with a "Comment" header when the comment is not empty.
    SECSHPublicKeyFile(const SshPublicKey& key, std::string_view comment);

    SshPublicKeyPtr toPublicKey() override;
    // The framed file; "Invalid encoding!" if formatting fails.
    std::string toString() const override;
    const std::vector<std::uint8_t>& getBlob() const { return blob_; }

  private:
    std::vector<std::uint8_t> blob_;
};

}  // namespace tarnwell::ssh
