#include "ssh/keys/SshKeyUtils.h"

#include "ssh/keys/OpenSSHPublicKeyFile.h"
#include "ssh/keys/SshPublicKeyFileFactory.h"

namespace tarnwell::ssh {

std::string SshKeyUtils::getFormattedKey(const SshPublicKey& key) {
    return OpenSSHPublicKeyFile(key, "").toString();
}

SshPublicKeyPtr SshKeyUtils::getPublicKey(std::string_view text) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    return SshPublicKeyFileFactory::parse(bytes)->toPublicKey();
}

}  // namespace tarnwell::ssh
