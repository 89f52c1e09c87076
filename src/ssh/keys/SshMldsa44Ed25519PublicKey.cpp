/*
 * Checks signatures that hold only if both an ML-DSA-44 and an Ed25519 signature over the same M'
 * hold. A key arrives either as a blob, which is unwrapped, split at byte 1312 and parsed, or as
 * two ready component keys. The raw component bytes are kept beside the parsed keys: encoding,
 * fingerprint, comparison and hash use the bytes, while verification uses the parsed keys.
 */
#include "ssh/keys/SshMldsa44Ed25519PublicKey.h"

#include <algorithm>

#include "platform/Ed25519Point.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/CompositeKeyFactories.h"
#include "ssh/keys/CompositeSignatureUtils.h"
#include "ssh/keys/SshKeyFingerprint.h"

namespace tarnwell::ssh {

namespace {

constexpr auto kSet = platform::MlDsaParameterSet::MlDsa44;

}  // namespace

std::shared_ptr<const SshPublicKeyFactory> mldsa44Ed25519PublicKeyFactory() {
    // Built on the first call and shared by later ones; C++ makes the initialisation of a local
    // static thread-safe.
    static const auto factory = std::make_shared<const SshMldsa44Ed25519PublicKeyFactory>();
    return factory;
}

// Members are initialised in the order the class declares them, so the byte copies are taken
// before the two keys are moved from. Declaring mldsa_ or ed25519_ ahead of the byte vectors would
// read moved-from keys.
SshMldsa44Ed25519PublicKey::SshMldsa44Ed25519PublicKey(platform::MlDsaPublicKey mldsa,
                                                       ProviderKey ed25519)
    : mldsaBytes_(mldsa.encoded().begin(), mldsa.encoded().end()),
      ed25519Bytes_(ed25519.rawPublicBytes()),
      mldsa_(std::move(mldsa)),
      ed25519_(std::move(ed25519)) {}

std::optional<std::vector<std::uint8_t>> SshMldsa44Ed25519PublicKey::getCompositePublicKey() const {
    if (mldsaBytes_.empty() || ed25519Bytes_.empty()) {
        return std::nullopt;
    }
    // 1312 + 32 = 1344 bytes, laid out as loadCompositePublicKey splits them.
    std::vector<std::uint8_t> out(COMPOSITE_KEY_SIZE);
    std::copy_n(mldsaBytes_.begin(), MLDSA_KEY_SIZE, out.begin());
    std::copy_n(ed25519Bytes_.begin(), ED25519_KEY_SIZE, out.begin() + MLDSA_KEY_SIZE);
    return out;
}

std::vector<std::uint8_t> SshMldsa44Ed25519PublicKey::getEncoded() const {
    return encodeCompositeBlob(NAME, getCompositePublicKey());
}

std::string SshMldsa44Ed25519PublicKey::getFingerprint() const {
    return SshKeyFingerprint::getFingerprint(getEncoded(), "SHA256");
}

void SshMldsa44Ed25519PublicKey::init(std::span<const std::uint8_t> blob, int /*start*/,
                                      int length) {
    // The offset argument is ignored and the name is checked against this class's own, so a blob
    // of another algorithm is refused before its key bytes are loaded.
    loadCompositePublicKey(readCompositeBlob(blob, length, NAME));
}

void SshMldsa44Ed25519PublicKey::loadCompositePublicKey(std::span<const std::uint8_t> composite) {
    // The size must be exactly 1344. The split below relies on it: the ML-DSA part has a fixed
    // length and the Ed25519 part takes whatever follows, which is then 32 bytes.
    if (composite.size() < COMPOSITE_KEY_SIZE) {
        throw SshException("Truncated composite public key: expected 1344 bytes, got " +
                               std::to_string(composite.size()),
                           SshException::INTERNAL_ERROR);
    }
    if (composite.size() > COMPOSITE_KEY_SIZE) {
        throw SshException("Oversized composite public key: expected 1344 bytes, got " +
                               std::to_string(composite.size()),
                           SshException::INTERNAL_ERROR);
    }
    mldsaBytes_.assign(composite.begin(), composite.begin() + MLDSA_KEY_SIZE);
    ed25519Bytes_.assign(composite.begin() + MLDSA_KEY_SIZE, composite.end());
    try {
        // Both components are parsed inside one try block, so a bad half of either kind is
        // reported with the same opening words and the original exception as its cause.
        mldsa_ = platform::MlDsaPublicKey::fromEncoded(kSet, mldsaBytes_);
        // OpenSSL takes any 32 bytes as an Ed25519 key; RFC 8032 decoding is checked here.
        if (!platform::isEd25519Point(ed25519Bytes_)) {
            throw ProviderException("Ed25519 public key is not a point of the curve");
        }
        ed25519_ = ProviderKey::rawPublic("ED25519", ed25519Bytes_);
    } catch (const std::exception& e) {
        throw SshException("Failed to initialize cryptographic parameters: " + failureText(e),
                           SshException::INTERNAL_ERROR, std::current_exception());
    }
}

std::string SshMldsa44Ed25519PublicKey::test() {
    return "tarnwell-platform";
}

bool SshMldsa44Ed25519PublicKey::verifySignature(std::span<const std::uint8_t> signature,
                                                 std::span<const std::uint8_t> data) const {
    // A key that was never initialised verifies nothing, instead of passing an empty key to the
    // provider.
    if (!mldsa_ || !ed25519_) {
        return false;
    }
    const auto unwrapped = compositeSignatureBody(signature, NAME);
    if (!unwrapped) {
        return false;
    }
    const std::span<const std::uint8_t> body = *unwrapped;
    // Exact length is needed because the body carries no inner lengths: 2420 + 64 = 2484. A body
    // of 2483 or 2485 bytes is refused before either half is looked at.
    if (body.size() != SIGNATURE_SIZE) {
        return false;
    }
    // Must use the same prefix, label and empty third argument as the private key's sign; any
    // difference gives another M' and both halves fail.
    const auto mprime = CompositeSignatureUtils::constructMPrime(
        CompositeSignatureUtils::COMPOSITE_PREFIX, CompositeSignatureUtils::LABEL_MLDSA44_ED25519,
        {}, data);
    // A failed ML-DSA half settles the result, so the Ed25519 half is not tried. When it passes,
    // the answer still depends on Ed25519.
    if (!verifyMlDsaHalf(*mldsa_, mprime, CompositeSignatureUtils::LABEL_MLDSA44_ED25519,
                         body.first(MLDSA_SIGNATURE_SIZE))) {
        return false;
    }
    try {
        return getSignatureEngine("Ed25519").verify(ed25519_.get(), mprime,
                                                    body.subspan(MLDSA_SIGNATURE_SIZE));
    } catch (const std::exception& e) {
        // A provider failure is logged but reaches the caller as a plain false, just like a wrong
        // signature.
        Log::warn("Ed25519 verification failed with exception: {}", failureText(e));
        return false;
    }
}

bool SshMldsa44Ed25519PublicKey::equals(const SshPublicKey& other) const {
    if (this == &other) {
        return true;
    }
    // A key of another class gives a null pointer here and so compares unequal.
    const auto* o = dynamic_cast<const SshMldsa44Ed25519PublicKey*>(&other);
    return o != nullptr && mldsaBytes_ == o->mldsaBytes_ && ed25519Bytes_ == o->ed25519Bytes_;
}

int32_t SshMldsa44Ed25519PublicKey::hashCode() const {
    const auto composite = getCompositePublicKey();
    // A key without component bytes hashes to 0; otherwise the hash covers the same bytes that
    // equals compares.
    return composite ? compositeByteArrayHash(*composite) : 0;
}

}  // namespace tarnwell::ssh
