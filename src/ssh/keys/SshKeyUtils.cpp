/*
 * Converts keys to and from text by handing the work to the key-file classes, and trims text
 * without copying it.
 */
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

std::string_view SshKeyUtils::trimView(std::string_view text) {
    std::size_t b = 0, e = text.size();
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would compare as negative
    // and be trimmed.
    while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) {
        ++b;
    }
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) {
        --e;
    }
    return text.substr(b, e - b);
}

}  // namespace tarnwell::ssh
