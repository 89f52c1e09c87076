#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarnwell::ssh {

// Wipes a buffer of secret bytes when its scope ends, exceptions included.
template <class Buffer>
struct WipeOnExit {
    Buffer& bytes;
    ~WipeOnExit() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};
template <class Buffer>
WipeOnExit(Buffer&) -> WipeOnExit<Buffer>;

// ASCII comparison ignoring letter case, as the key-file formats compare cipher names.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// The 32-byte key of the MD5-based key files: MD5(P) || MD5(P || MD5(P)).
std::vector<uint8_t> md5PassphraseKey(std::string_view passphrase);

}  // namespace tarnwell::ssh
