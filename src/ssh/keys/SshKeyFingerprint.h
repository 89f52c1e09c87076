#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnwell::ssh {

class SshPublicKey;

// Key fingerprints in the "SHA256:" form. Stateless.
class SshKeyFingerprint {
  public:
    // "SHA256:" and the Base64 SHA-256 of the blob without its trailing "=" (50 characters). The
    // digest comes from the component manager's digests; SshException when it offers none.
    static std::string getFingerprint(std::span<const std::uint8_t> blob,
                                      std::string_view digest = "SHA256");
    // The key's own fingerprint; an SshException from the key becomes IllegalStateException with
    // the same message and the SshException as cause.
    static std::string getFingerprint(const SshPublicKey& key);
};

}  // namespace tarnwell::ssh
