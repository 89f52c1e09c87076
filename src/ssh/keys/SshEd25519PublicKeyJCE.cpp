/*
 * Encodes, decodes and verifies with Ed25519 and Ed448 public keys, using one shared
 * implementation driven by a parameter row per curve. init() checks the name in the blob and
 * passes the raw key to loadPublicKey, which checks its length and sets key_. Encoding reverses
 * this path, and the fingerprint of the encoded blob serves for equality and hashing.
 * verifySignature unwraps a signature if needed and leaves the check to verifyJCESignature.
 */
#include "ssh/keys/SshEd25519PublicKeyJCE.h"

#include <typeinfo>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/SshKeyFingerprint.h"

namespace tarnwell::ssh {

// Raw keys are 32 bytes for Ed25519 and 57 for Ed448. The private key classes use the same rows,
// since a seed is as long as the public key.
const EdDsaParams SshEd25519PublicKeyJCE::PARAMS{
    "ssh-ed25519", "Ed25519", "ED25519", 32, 64, 9999, "The encoded key is not ed25519"};
const EdDsaParams SshEd448PublicKeyJCE::PARAMS{
    "ssh-ed448", "Ed448", "ED448", 57, 114, 9998, "The encoded key is not ed448"};

std::vector<std::uint8_t> SshEdDsaPublicKey::getEncoded() const {
    try {
        ByteArrayWriter out;
        out.writeString(params_.name);
        out.writeBinaryString(decodeJCEKey());
        return out.toByteArray();
    } catch (const Exception&) {
        throw SshException("Failed to encoded key data", SshException::INTERNAL_ERROR,
                           std::current_exception());
    }
}

std::string SshEdDsaPublicKey::getFingerprint() const {
    return SshKeyFingerprint::getFingerprint(getEncoded(), "SHA256");
}

void SshEdDsaPublicKey::init(std::span<const std::uint8_t> blob, int /*start*/, int length) {
    try {
        // A negative length gives an empty view instead of a huge one after the cast, and a length
        // beyond the blob is capped at its end.
        const std::size_t limit =
            length < 0 ? 0 : std::min(blob.size(), static_cast<std::size_t>(length));
        ByteArrayReader reader(blob.first(limit));
        if (reader.readString() != params_.name) {
            throw SshException(params_.mismatch, SshException::INTERNAL_ERROR);
        }
        loadPublicKey(reader.readBinaryString());
    } catch (const SshException&) {
        // Keeps the curve's own mismatch message from being replaced by the general one below.
        throw;
    } catch (const std::exception& e) {
        Log::error("Failed to initialise public key", e);
        throw SshException("Failed to read encoded key data", SshException::INTERNAL_ERROR,
                           std::current_exception());
    }
}

void SshEdDsaPublicKey::loadPublicKey(std::span<const std::uint8_t> raw) {
    // OpenSSL accepts any raw length for some types; the key size is the format's.
    if (raw.size() != params_.keySize) {
        throw ProviderException("Invalid " + std::string(params_.providerName) +
                                " public key length " + std::to_string(raw.size()));
    }
    key_ = ProviderKey::rawPublic(params_.keyType, raw);
}

std::vector<std::uint8_t> SshEdDsaPublicKey::decodeJCEKey() const {
    return key_.rawPublicBytes();
}

std::string SshEdDsaPublicKey::test() {
    try {
        return JCEProvider::getKeyFactory(params_.keyType).getProvider();
    } catch (const NoSuchAlgorithmException& e) {
        throw IllegalStateException(std::string(e.what()), std::current_exception());
    }
}

bool SshEdDsaPublicKey::verifySignature(std::span<const std::uint8_t> signature,
                                        std::span<const std::uint8_t> data) const {
    try {
        ByteArrayReader reader(signature);
        const int64_t first = reader.readInt();
        // The first word tells the two forms apart: 11 for "ssh-ed25519" or 9 for "ssh-ed448"
        // means a name and a body follow; any other value means the input is the bare signature.
        if (first == static_cast<int64_t>(std::string_view(params_.name).size())) {
            reader.reset();
            reader.readString();
            return verifyJCESignature(reader.readBinaryString(), data);
        }
        return verifyJCESignature(signature, data);
    } catch (...) {
        // Also catches the INTERNAL_ERROR that verifyJCESignature raises, so callers of this
        // method see JCE_ERROR with that exception as the cause.
        throw SshException(std::nullopt, SshException::JCE_ERROR, std::current_exception());
    }
}

bool SshEdDsaPublicKey::verifyJCESignature(std::span<const std::uint8_t> body,
                                           std::span<const std::uint8_t> data) const {
    try {
        return getSignatureEngine(params_.providerName).verify(key_.get(), data, body);
    } catch (...) {
        throw SshException(std::nullopt, SshException::INTERNAL_ERROR, std::current_exception());
    }
}

bool SshEdDsaPublicKey::equals(const SshPublicKey& other) const {
    // The exact class is required, so an Ed25519 key never equals an Ed448 key.
    if (typeid(*this) != typeid(other)) {
        return false;
    }
    try {
        return other.getFingerprint() == getFingerprint();
    } catch (const SshException&) {
        return false;
    }
}

// Uses the fingerprint that equals() compares, so equal keys share a hash; a key whose fingerprint
// fails with SshException gives 0.
int32_t SshEdDsaPublicKey::hashCode() const {
    try {
        return stringHashCode(getFingerprint());
    } catch (const SshException&) {
        return 0;
    }
}

}  // namespace tarnwell::ssh
