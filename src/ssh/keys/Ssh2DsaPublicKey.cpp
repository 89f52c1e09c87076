/*
 * Holds a DSA public key, converts it to and from the SSH blob, and verifies signatures by
 * rebuilding the DER form the provider takes. key_ is the only state: a constructor or init fills
 * it, and the other methods read the numbers back from it. The fingerprint is computed from the
 * encoded blob, and equals and hashCode both rest on it. A default-constructed object therefore
 * needs init before it can be used as a key.
 */
#include "ssh/keys/Ssh2DsaPublicKey.h"

#include <openssl/core_names.h>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/common/Utils.h"
#include "ssh/keys/SimpleASNWriter.h"
#include "ssh/keys/SshKeyFingerprint.h"

namespace tarnwell::ssh {

Ssh2DsaPublicKey::Ssh2DsaPublicKey(const BigInteger& p, const BigInteger& q, const BigInteger& g,
                                   const BigInteger& y)
    : key_(ProviderKey::dsaPublic(p, q, g, y)) {}

int32_t Ssh2DsaPublicKey::getBitLength() const {
    return key_.bits();
}

BigInteger Ssh2DsaPublicKey::getQ() const {
    return key_.bigParam(OSSL_PKEY_PARAM_FFC_Q);
}

// Reads the numbers out of the provider key on each call; nothing is cached.
std::vector<std::uint8_t> Ssh2DsaPublicKey::getEncoded() const {
    try {
        ByteArrayWriter out;
        out.writeString(NAME);
        out.writeBigInteger(key_.bigParam(OSSL_PKEY_PARAM_FFC_P));
        out.writeBigInteger(key_.bigParam(OSSL_PKEY_PARAM_FFC_Q));
        out.writeBigInteger(key_.bigParam(OSSL_PKEY_PARAM_FFC_G));
        out.writeBigInteger(key_.bigParam(OSSL_PKEY_PARAM_PUB_KEY));
        return out.toByteArray();
    } catch (const Exception&) {
        throw SshException("Failed to encoded DSA key", SshException::INTERNAL_ERROR,
                           std::current_exception());
    }
}

std::string Ssh2DsaPublicKey::getFingerprint() const {
    return SshKeyFingerprint::getFingerprint(getEncoded(), "SHA256");
}

void Ssh2DsaPublicKey::init(std::span<const std::uint8_t> blob, int /*start*/, int length) {
    try {
        // Clamps length to the blob. A negative length leaves an empty view, in which no name can
        // match.
        const std::size_t limit =
            length < 0 ? 0 : std::min(blob.size(), static_cast<std::size_t>(length));
        ByteArrayReader reader(blob.first(limit));
        if (reader.readString() != NAME) {
            throw SshException("The encoded key is not DSA", SshException::INTERNAL_ERROR);
        }
        const BigInteger p = reader.readBigInteger();
        const BigInteger q = reader.readBigInteger();
        const BigInteger g = reader.readBigInteger();
        const BigInteger y = reader.readBigInteger();
        // Assigned last, so a failed init leaves the earlier key in place.
        key_ = ProviderKey::dsaPublic(p, q, g, y);
    } catch (const std::exception&) {
        throw SshException("Failed to obtain DSA key instance from JCE",
                           SshException::INTERNAL_ERROR, std::current_exception());
    }
}

// Probes for both the key factory and the signature algorithm, since verification needs the two,
// and returns the factory's provider name.
std::string Ssh2DsaPublicKey::test() {
    try {
        KeyFactory factory = JCEProvider::getKeyFactory("DSA");
        getSignatureEngine("SHA1WithDSA");
        return factory.getProvider();
    } catch (const NoSuchAlgorithmException& e) {
        throw IllegalStateException(std::string(e.what()), std::current_exception());
    }
}

// The result is the engine's own answer; input that cannot be parsed leaves as an exception, not
// as false.
bool Ssh2DsaPublicKey::verifySignature(std::span<const std::uint8_t> signature,
                                       std::span<const std::uint8_t> data) const {
    try {
        std::vector<std::uint8_t> body;
        // These are r and s side by side at 20, 28 or 32 bytes each, for a q of 160, 224 or 256
        // bits. A named blob around a 40-byte body is 4 + 7 + 4 + 40 = 55 bytes, so the forms are
        // not confused.
        if (signature.size() == 40 || signature.size() == 56 || signature.size() == 64) {
            body.assign(signature.begin(), signature.end());
        } else {
            ByteArrayReader reader(signature);
            if (reader.readString() != NAME) {
                throw SshException("The encoded signature is not DSA",
                                   SshException::INTERNAL_ERROR);
            }
            body = reader.readBinaryString();
        }
        const std::size_t half = body.size() / 2;
        const std::span<const std::uint8_t> all(body);
        // Each half is an unsigned number, but a DER INTEGER is signed. Reading a half with its
        // top bit set as signed would make it negative; as a positive number it needs a leading
        // 00.
        const std::vector<std::uint8_t> r = BigInteger::fromUnsigned(all.first(half)).toByteArray();
        const std::vector<std::uint8_t> s =
            BigInteger::fromUnsigned(all.subspan(half)).toByteArray();
        // The integers go into their own writer because the SEQUENCE length comes first and must
        // be known. Two 21-byte numbers take 2 * (2 + 21) = 46 bytes, so the outer header is 30
        // 2E.
        SimpleASNWriter integers;
        integers.writeByte(0x02);
        integers.writeData(r);
        integers.writeByte(0x02);
        integers.writeData(s);
        SimpleASNWriter der;
        der.writeByte(0x30);
        der.writeData(integers.toByteArray());
        const std::vector<std::uint8_t> encoded = der.toByteArray();
        const Signature engine = getSignatureEngine("SHA1WithDSA");
        // The guard avoids building the hex strings when debug logging is off.
        if (Log::isDebugEnabled()) {
            Log::debug("Encoded Signature: {}", Utils::bytesToHex(encoded));
            Log::debug("R: {} len={} numSize={}", Utils::bytesToHex(r), r.size(), half);
            Log::debug("S: {} len={} numSize={}", Utils::bytesToHex(s), s.size(), half);
        }
        return engine.verify(key_.get(), data, encoded);
    } catch (...) {
        throw SshException(std::nullopt, SshException::JCE_ERROR, std::current_exception());
    }
}

// Keys are equal when their fingerprints are; a key that cannot be encoded counts as different.
bool Ssh2DsaPublicKey::equals(const SshPublicKey& other) const {
    if (dynamic_cast<const Ssh2DsaPublicKey*>(&other) == nullptr) {
        return false;
    }
    try {
        return other.getFingerprint() == getFingerprint();
    } catch (const SshException&) {
        return false;
    }
}

// Uses the same fingerprint as equals, so equal keys hash alike.
int32_t Ssh2DsaPublicKey::hashCode() const {
    try {
        return stringHashCode(getFingerprint());
    } catch (const SshException&) {
        return 0;
    }
}

}  // namespace tarnwell::ssh
