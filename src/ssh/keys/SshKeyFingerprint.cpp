/*
 * Hashes a key blob with a digest looked up by name and prints it as name, colon and Base64 text.
 * A second form asks a key for its own fingerprint and changes only the exception type.
 */
#include "ssh/keys/SshKeyFingerprint.h"

#include "ssh/common/Base64.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/keys/SshPublicKey.h"

namespace tarnwell::ssh {

std::string SshKeyFingerprint::getFingerprint(std::span<const std::uint8_t> blob,
                                              std::string_view digest) {
    std::unique_ptr<Digest> hash = ComponentManager::getInstance().createDigest(digest);
    hash->putBytes(blob);
    std::string text = std::string(digest) + ":" + Base64::encodeBytes(hash->doFinal());
    // A 32-byte hash gives 44 Base64 characters ending in one "=", so 43 remain.
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    return text;
}

std::string SshKeyFingerprint::getFingerprint(const SshPublicKey& key) {
    try {
        return key.getFingerprint();
    } catch (const SshException& e) {
        throw IllegalStateException(std::string(e.what()), std::current_exception());
    }
}

}  // namespace tarnwell::ssh
