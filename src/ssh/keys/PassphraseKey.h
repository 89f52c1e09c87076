#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarnwell::ssh {

// The 32-byte key of the MD5-based key files: MD5(P) || MD5(P || MD5(P)).
std::vector<uint8_t> md5PassphraseKey(std::string_view passphrase);

}  // namespace tarnwell::ssh
