/*
 * Signs with Ed25519 and Ed448 private keys through one class, with params_ supplying the key
 * type, engine name and key size. The key comes in ready-made or as raw bytes through
 * loadPrivateKey. Equality compares seeds, while the hash code uses only the public half.
 */
#include "ssh/keys/SshEd25519PrivateKeyJCE.h"

#include <openssl/crypto.h>

#include <typeinfo>

namespace tarnwell::ssh {

std::vector<std::uint8_t> SshEdDsaPrivateKey::sign(std::span<const std::uint8_t> data,
                                                   std::string_view /*algorithm*/) const {
    try {
        return getSignatureEngine(params_.providerName).sign(key_.get(), data);
    } catch (const Exception& e) {
        // Falls back to what() when the exception carries no message of its own.
        throw IOException(e.message().value_or(e.what()), std::current_exception());
    }
}

void SshEdDsaPrivateKey::loadPrivateKey(std::span<const std::uint8_t> privateKey) {
    // span::first() requires at least that many bytes, so the check must come first.
    if (privateKey.size() < params_.keySize) {
        throw IndexOutOfBoundsException(std::string("Private key is shorter than its seed"));
    }
    key_ = ProviderKey::rawPrivate(params_.keyType, privateKey.first(params_.keySize));
}

std::vector<std::uint8_t> SshEdDsaPrivateKey::getSeed() const {
    return key_.rawPrivateBytes();
}

bool SshEdDsaPrivateKey::equals(const SshPrivateKey& other) const {
    if (typeid(*this) != typeid(other)) {
        return false;
    }
    std::vector<std::uint8_t> a = getSeed();
    std::vector<std::uint8_t> b = static_cast<const SshEdDsaPrivateKey&>(other).getSeed();
    // Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both; its running
    // time does not depend on where the seeds differ.
    const bool eq = a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    // getSeed() hands out copies, so both are wiped before returning.
    OPENSSL_cleanse(a.data(), a.size());
    OPENSSL_cleanse(b.data(), b.size());
    return eq;
}

int32_t SshEdDsaPrivateKey::hashCode() const {
    // A hash of the seed would leak key bits into hash tables and logs; the public key
    // identifies the key as well.
    std::vector<std::uint8_t> pub = key_.rawPublicBytes();
    // Unsigned arithmetic wraps on overflow, where signed would be undefined. Bytes 1, 2, 3 give
    // 1, then 33, then 1026.
    uint32_t h = 0;
    for (std::uint8_t b : pub) {
        h = 31u * h + b;
    }
    return static_cast<int32_t>(h);
}

}  // namespace tarnwell::ssh
