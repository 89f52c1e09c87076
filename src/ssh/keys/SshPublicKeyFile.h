#pragma once

#include <string>

#include "ssh/keys/SshPublicKey.h"

namespace tarnwell::ssh {

// A parsed public-key text (OpenSSH line or RFC 4716 file). One caller at a time.
class SshPublicKeyFile {
  public:
    virtual ~SshPublicKeyFile() = default;
    // A new key decoded from the file's blob; the decoding errors of SshPublicKeyFileFactory.
    virtual SshPublicKeyPtr toPublicKey() = 0;
    // The file as text in its own format.
    virtual std::string toString() const = 0;
};

}  // namespace tarnwell::ssh
