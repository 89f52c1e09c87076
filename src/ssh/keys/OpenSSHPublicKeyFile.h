#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/keys/SshPublicKeyFile.h"

namespace tarnwell::ssh {

// The OpenSSH one-line form: algorithm, one space, the Base64 blob, optionally a space and a
// comment. Reading joins the lines of the text and finds the algorithm as the first
// space-terminated word that the public-key registry holds (so authorized-keys options before
// it are skipped).
class OpenSSHPublicKeyFile : public SshPublicKeyFile {
  public:
    // Formats the key's line; a blank comment is left out. SshException when the key cannot be
    // encoded.
    OpenSSHPublicKeyFile(const SshPublicKey& key, std::string_view comment);
    // Keeps the text as it is.
    explicit OpenSSHPublicKeyFile(std::span<const std::uint8_t> text)
        : formatted_(text.begin(), text.end()) {}

    // Whether the text has a registered algorithm word followed by Base64 text. Never throws for
    // text.
    static bool isFormatted(std::span<const std::uint8_t> text);

    // IOException "The format does not appear to be an OpenSSH public key file in the format
    // <algorithm> <base64_blob>" or "Public key blob does not appear to be base64 encoded data";
    // decoding errors of the key pass out. Records the comment.
    SshPublicKeyPtr toPublicKey() override;
    std::string toString() const override;
    // The trimmed text after the blob; none when the blob ends the text.
    const std::optional<std::string>& getComment() const { return comment_; }

  private:
    std::vector<std::uint8_t> formatted_;
    std::optional<std::string> comment_;
};

// The Base64 test of the reader (the empty string passes).
bool isBase64Text(std::string_view text);

}  // namespace tarnwell::ssh
