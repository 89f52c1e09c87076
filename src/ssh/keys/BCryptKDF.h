#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarnwell::ssh {

// bcrypt_pbkdf, the key derivation of encrypted openssh-key-v1 private-key files.
class BCryptKDF {
  public:
    // Derives keylen bytes. Fails with IllegalArgumentException for rounds below 1 or an empty
    // password, empty salt, keylen 0 or keylen above 1024; InvalidSizeException for keylen < 0.
    static std::vector<uint8_t> bcrypt_pbkdf(std::span<const uint8_t> password,
                                             std::span<const uint8_t> salt, int keylen, int rounds);

    // The 32-byte inner hash over SHA-512(password) and SHA-512(salt material).
    static std::vector<uint8_t> bcrypt_hash(std::span<const uint8_t> sha2pass,
                                            std::span<const uint8_t> sha2salt);
};

}  // namespace tarnwell::ssh
