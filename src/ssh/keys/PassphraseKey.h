#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "ssh/common/BigInteger.h"

namespace tarnwell::ssh {

// Wipes a buffer of secret bytes when its scope ends, exceptions included.
template <class Buffer>
struct WipeOnExit {
    Buffer& bytes;
    ~WipeOnExit() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};
template <class Buffer>
WipeOnExit(Buffer&) -> WipeOnExit<Buffer>;

// The provider's own ceilings for RSA moduli and DSA primes.
inline constexpr int kMaxRsaBits = 16384;
inline constexpr int kMaxDsaBits = 10000;

// IOException "The <algorithm> key is larger than <maxBits> bits" when any number exceeds
// maxBits: numbers that large, taken from a file, would keep signing (and a reader's own checks)
// busy for hours.
void checkKeyNumbers(std::string_view algorithm, int maxBits,
                     std::initializer_list<const BigInteger*> numbers);

// ASCII comparison ignoring letter case, as the key-file formats compare cipher names.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// The 32-byte key of the MD5-based key files: MD5(P) || MD5(P || MD5(P)).
std::vector<uint8_t> md5PassphraseKey(std::string_view passphrase);

}  // namespace tarnwell::ssh
