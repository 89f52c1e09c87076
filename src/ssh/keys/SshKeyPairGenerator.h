#pragma once

#include <memory>
#include <string_view>

#include "ssh/keys/SshKeyPair.h"

namespace tarnwell::ssh {

// A plug-in generator for algorithms the built-in table does not know. None ships.
class KeyGenerator {
  public:
    virtual ~KeyGenerator() = default;
    virtual SshKeyPair generateKeyPair(int bits) = 0;
};

// Fresh key pairs by the loose names users give ("rsa", "ed25519", "ecdsa", the SSH names).
class SshKeyPairGenerator {
  public:
    // Exact, case-sensitive names; `bits` matters for "ecdsa" (256, 384, 521) and RSA only.
    // Unknown names: SshException reason 7 "<name> is not supported".
    static SshKeyPair generateKeyPair(std::string_view algorithm, int bits);
};

}  // namespace tarnwell::ssh
