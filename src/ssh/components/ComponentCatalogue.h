#pragma once

#include <memory>
#include <vector>

#include "ssh/components/Digest.h"
#include "ssh/components/SshCipher.h"
#include "ssh/components/SshCompression.h"
#include "ssh/components/SshHmac.h"

namespace tarnwell::ssh {

// The algorithm factories this build provides, in registration order. The registry tests and
// registers them in exactly this order (it decides ties in ranking); factories that answer
// isEnabledByDefault false are listed too and left out by the registry.
namespace ComponentCatalogue {

// The 16 ciphers: none, aes128-cbc, aes128-ctr, aes128-gcm@openssh.com, aes192-cbc,
// aes192-ctr, aes256-cbc, aes256-ctr, aes256-gcm@openssh.com, arcfour, arcfour128, arcfour256,
// blowfish-cbc, 3des-cbc, 3des-ctr, chacha20-poly1305@openssh.com.
const std::vector<std::shared_ptr<const SshCipherFactory>>& ciphers();
// The 28 MACs: none, the fifteen HMACs, the twelve UMACs.
const std::vector<std::shared_ptr<const SshHmacFactory>>& macs();
// MD5, SHA-1, SHA-256, SHA-384, SHA-512 (with their second names).
const std::vector<std::shared_ptr<const DigestFactory>>& digests();
// The "none" compression, which every connection context adds first.
std::shared_ptr<const SshCompressionFactory> noneCompression();
// The build's compression services: "zlib", then "zlib@openssh.com".
const std::vector<std::shared_ptr<const SshCompressionFactory>>& compressions();

}  // namespace ComponentCatalogue

}  // namespace tarnwell::ssh
