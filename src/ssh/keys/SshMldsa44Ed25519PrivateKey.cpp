/*
 * Signs with an ML-DSA-44 key and an Ed25519 key as if they were one. The two seeds are the stored
 * identity: the constructor expands them into working keys, while comparison, hashing and export
 * read the seeds alone. Signing builds M' once, has both keys sign it and joins the results at
 * fixed offsets. New pairs come from fresh random seeds passed through the same constructor, with
 * the public half derived from the finished private key.
 */
#include "ssh/keys/SshMldsa44Ed25519PrivateKey.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>

#include "ssh/common/SshException.h"
#include "ssh/components/JCEProvider.h"
#include "ssh/keys/CompositeSignatureUtils.h"

namespace tarnwell::ssh {

namespace {

constexpr auto kSet = platform::MlDsaParameterSet::MlDsa44;

}  // namespace

SshMldsa44Ed25519PrivateKey::SshMldsa44Ed25519PrivateKey(
    std::span<const std::uint8_t> mldsaSeed, std::span<const std::uint8_t> ed25519Seed) {
    // Both sizes must be tested before the copies below, which write into fixed 32-byte arrays and
    // would overrun them with a longer seed.
    if (mldsaSeed.size() != SEED_SIZE) {
        throw SshException(
            "Invalid ML-DSA-44 seed size: " + std::to_string(mldsaSeed.size()) + ", expected 32",
            SshException::INTERNAL_ERROR);
    }
    if (ed25519Seed.size() != SEED_SIZE) {
        throw SshException(
            "Invalid Ed25519 seed size: " + std::to_string(ed25519Seed.size()) + ", expected 32",
            SshException::INTERNAL_ERROR);
    }
    std::copy(mldsaSeed.begin(), mldsaSeed.end(), mldsaSeed_.begin());
    std::copy(ed25519Seed.begin(), ed25519Seed.end(), ed25519Seed_.begin());
    try {
        mldsa_ = platform::MlDsaPrivateKey::fromSeed(kSet, mldsaSeed_);
        ed25519_ = ProviderKey::rawPrivate("ED25519", ed25519Seed_);
    } catch (const std::exception& e) {
        // The destructor does not run for an object whose constructor throws, so the seeds copied
        // above have to be wiped here.
        OPENSSL_cleanse(mldsaSeed_.data(), mldsaSeed_.size());
        OPENSSL_cleanse(ed25519Seed_.data(), ed25519Seed_.size());
        throw SshException(
            "Failed to initialize cryptographic parameters from seeds: " + failureText(e),
            SshException::INTERNAL_ERROR, std::current_exception());
    }
}

SshMldsa44Ed25519PrivateKey::~SshMldsa44Ed25519PrivateKey() {
    OPENSSL_cleanse(mldsaSeed_.data(), mldsaSeed_.size());
    OPENSSL_cleanse(ed25519Seed_.data(), ed25519Seed_.size());
}

std::vector<std::uint8_t> SshMldsa44Ed25519PrivateKey::sign(std::span<const std::uint8_t> data,
                                                            std::string_view /*algorithm*/) const {
    try {
        const auto mprime = CompositeSignatureUtils::constructMPrime(
            CompositeSignatureUtils::COMPOSITE_PREFIX,
            CompositeSignatureUtils::LABEL_MLDSA44_ED25519, {}, data);
        // Fresh randomness for each ML-DSA signature, so signing the same data twice normally
        // gives different bodies. The Ed25519 half stays deterministic.
        std::array<std::uint8_t, platform::MlDsaPrivateKey::kRandomSize> rnd;
        JCEProvider::getSecureRandom().nextBytes(rnd);
        const auto mldsaSig =
            mldsa_->sign(mprime, CompositeSignatureUtils::LABEL_MLDSA44_ED25519, rnd);
        OPENSSL_cleanse(rnd.data(), rnd.size());
        const auto edSig = getSignatureEngine("Ed25519").sign(ed25519_.get(), mprime);
        // The copies below take fixed lengths from both signatures, so a short one would be read
        // past its end. The exception is caught below and leaves as an IOException.
        if (mldsaSig.size() < SshMldsa44Ed25519PublicKey::MLDSA_SIGNATURE_SIZE ||
            edSig.size() < SshMldsa44Ed25519PublicKey::ED25519_SIGNATURE_SIZE) {
            throw ProviderException("Component signature too short");
        }
        // The ML-DSA signature fills bytes 0 to 2419 and the Ed25519 signature bytes 2420 to 2483,
        // the split at which the public key's verifySignature cuts the body.
        std::vector<std::uint8_t> body(SshMldsa44Ed25519PublicKey::SIGNATURE_SIZE);
        std::copy_n(mldsaSig.begin(), SshMldsa44Ed25519PublicKey::MLDSA_SIGNATURE_SIZE,
                    body.begin());
        std::copy_n(edSig.begin(), SshMldsa44Ed25519PublicKey::ED25519_SIGNATURE_SIZE,
                    body.begin() + SshMldsa44Ed25519PublicKey::MLDSA_SIGNATURE_SIZE);
        return body;
    } catch (const std::exception& e) {
        throw IOException("Failed to sign with ssh-mldsa44-ed25519: " + failureText(e),
                          std::current_exception());
    }
}

std::shared_ptr<SshMldsa44Ed25519PublicKey> SshMldsa44Ed25519PrivateKey::getPublicKey() const {
    // Only the 32 public bytes are taken from the private Ed25519 key, so the public key object is
    // built without its secret.
    const auto point = ed25519_.rawPublicBytes();
    return std::make_shared<SshMldsa44Ed25519PublicKey>(mldsa_->publicKey(),
                                                        ProviderKey::rawPublic("ED25519", point));
}

std::optional<platform::SecureBytes> SshMldsa44Ed25519PrivateKey::getCompositePrivateKey() const {
    // SecureBytes rather than a plain vector, because the result holds both secret seeds.
    platform::SecureBytes out(mldsaSeed_.begin(), mldsaSeed_.end());
    out.insert(out.end(), ed25519Seed_.begin(), ed25519Seed_.end());
    return out;
}

SshKeyPair SshMldsa44Ed25519PrivateKey::generateKeyPair() {
    auto& random = JCEProvider::getSecureRandom();
    platform::SecureBytes mldsaSeed(SEED_SIZE);
    platform::SecureBytes edSeed(SEED_SIZE);
    random.nextBytes(mldsaSeed);
    random.nextBytes(edSeed);
    auto key = std::make_shared<SshMldsa44Ed25519PrivateKey>(mldsaSeed, edSeed);
    // Has to come before the return, where the private key's pointer is moved into the pair.
    auto pub = key->getPublicKey();
    return SshKeyPair(std::move(key), std::move(pub));
}

bool SshMldsa44Ed25519PrivateKey::equals(const SshPrivateKey& other) const {
    if (this == &other) {
        return true;
    }
    const auto* o = dynamic_cast<const SshMldsa44Ed25519PrivateKey*>(&other);
    // CRYPTO_memcmp takes the same time wherever two seeds differ, which an ordinary comparison
    // does not. Both seeds must match.
    return o != nullptr && CRYPTO_memcmp(mldsaSeed_.data(), o->mldsaSeed_.data(), SEED_SIZE) == 0 &&
           CRYPTO_memcmp(ed25519Seed_.data(), o->ed25519Seed_.data(), SEED_SIZE) == 0;
}

int32_t SshMldsa44Ed25519PrivateKey::hashCode() const {
    // Hashes the same 64 bytes that equals compares, so equal keys have equal hashes.
    const auto composite = getCompositePrivateKey();
    return composite ? compositeByteArrayHash(*composite) : 0;
}

}  // namespace tarnwell::ssh
