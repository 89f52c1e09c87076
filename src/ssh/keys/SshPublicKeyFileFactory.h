#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "ssh/keys/SshPublicKey.h"
#include "ssh/keys/SshPublicKeyFile.h"

namespace tarnwell::ssh {

// Turns SSH public-key blobs and public-key texts into key objects of the right class.
class SshPublicKeyFileFactory {
  public:
    // The key of the algorithm the blob names. The blob's first string must be readable (the
    // reader's IOException passes out); an unknown, disabled or malformed key is an
    // SshIOException carrying the registry's or the key's SshException. A corrupt length asking
    // for an impossible allocation is IOException "An error occurred parsing a public key file!
    // Is the file corrupt?".
    static SshPublicKeyPtr decodeSSH2PublicKey(std::span<const std::uint8_t> blob);
    // The key of `algorithm` decoded from the blob (whose own name that class must accept): how
    // an "ssh-rsa" blob becomes an "rsa-sha2-512" key.
    static SshPublicKeyPtr decodeSSH2PublicKey(std::string_view algorithm,
                                               std::span<const std::uint8_t> blob);

    // The public-key file of a text: an RFC 4716 file (tested first) or an OpenSSH line.
    // IOException "Unable to parse key, format could not be identified" otherwise; decoding
    // errors of the key pass out.
    static std::unique_ptr<SshPublicKeyFile> parse(std::span<const std::uint8_t> text);
};

}  // namespace tarnwell::ssh
