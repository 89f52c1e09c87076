/*
 * Encodes, decodes and verifies with RSA public keys for the "ssh-rsa", "rsa-sha2-256" and
 * "rsa-sha2-512" classes. A key arrives through a constructor or init(), and key_ then feeds the
 * getters, the blob and the verification. The blob leads to the fingerprint, which in turn decides
 * equality and the hash code. Verification first separates a wrapped signature from a bare one,
 * settles the algorithm name, then passes the body to verifyJCESignature. The SHA-2 classes change
 * the outcome through the virtual name methods only.
 */
#include "ssh/keys/Ssh2RsaPublicKey.h"

#include <openssl/core_names.h>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/components/PropertyFlags.h"
#include "ssh/keys/SshKeyFingerprint.h"

namespace tarnwell::ssh {

Ssh2RsaPublicKey::Ssh2RsaPublicKey(const BigInteger& modulus, const BigInteger& publicExponent)
    : key_(ProviderKey::rsaPublic(modulus, publicExponent)) {}

// Matching is exact and case-sensitive, so "RSA-SHA2-256" ends up as SHA1WithRSA. The private key
// classes call this too, which keeps signing and verifying on the same digest.
const char* Ssh2RsaPublicKey::providerSignatureName(std::string_view algorithm) {
    if (algorithm == "rsa-sha2-256") {
        return "SHA256WithRSA";
    }
    if (algorithm == "rsa-sha2-512") {
        return "SHA512WithRSA";
    }
    return "SHA1WithRSA";
}

BigInteger Ssh2RsaPublicKey::getModulus() const {
    return key_.bigParam(OSSL_PKEY_PARAM_RSA_N);
}

BigInteger Ssh2RsaPublicKey::getPublicExponent() const {
    return key_.bigParam(OSSL_PKEY_PARAM_RSA_E);
}

int32_t Ssh2RsaPublicKey::getBitLength() const {
    return getModulus().bitLength();
}

int32_t Ssh2RsaPublicKey::getSignatureLength() const {
    const int32_t bits = getBitLength();
    // Rounds up to whole bytes: 2048 bits give 256, and 2047 bits give 255 + 1 = 256.
    return bits / 8 + (bits % 8 != 0 ? 1 : 0);
}

std::vector<std::uint8_t> Ssh2RsaPublicKey::getEncoded() const {
    try {
        ByteArrayWriter out;
        // Writes the encoding name, not getAlgorithm(), so all three classes produce the same blob
        // and fingerprint for the same key. The exponent goes before the modulus, the order init()
        // reads.
        out.writeString(getEncodingAlgorithm());
        out.writeBigInteger(getPublicExponent());
        out.writeBigInteger(getModulus());
        return out.toByteArray();
    } catch (const Exception&) {
        throw SshException("Failed to encoded key data", SshException::INTERNAL_ERROR,
                           std::current_exception());
    }
}

std::string Ssh2RsaPublicKey::getFingerprint() const {
    return SshKeyFingerprint::getFingerprint(getEncoded(), "SHA256");
}

void Ssh2RsaPublicKey::init(std::span<const std::uint8_t> blob, int /*start*/, int length) {
    // A negative length becomes 0 before the cast, which would otherwise turn it into a huge size;
    // a length beyond the blob is cut to its end. Reading starts at the front of the blob,
    // whatever start says.
    const std::size_t limit =
        length < 0 ? 0 : std::min(blob.size(), static_cast<std::size_t>(length));
    ByteArrayReader reader(blob.first(limit));
    std::optional<BigInteger> e, n;
    try {
        const std::string name = reader.readString();
        if (name != getEncodingAlgorithm()) {
            throw SshException("The encoded key is not " + getEncodingAlgorithm(),
                               SshException::INTERNAL_ERROR);
        }
        e = reader.readBigInteger();
        n = reader.readBigInteger();
    } catch (const SshException&) {
        // Lets the name mismatch above keep its own message.
        throw;
    } catch (const IOException&) {
        throw SshException("Failed to read encoded key data", SshException::INTERNAL_ERROR);
    } catch (const NumberFormatException&) {
        // An empty mpint: as malformed as a short one.
        throw SshException("Failed to read encoded key data", SshException::INTERNAL_ERROR);
    }
    try {
        // The blob holds e before n, but rsaPublic takes the modulus first. If it throws, the
        // assignment does not happen and key_ keeps its earlier value.
        key_ = ProviderKey::rsaPublic(*n, *e);
    } catch (...) {
        throw SshException("Failed to obtain RSA key instance from JCE",
                           SshException::INTERNAL_ERROR, std::current_exception());
    }
}

std::string Ssh2RsaPublicKey::test() {
    try {
        // The cipher and the signature engine are created only so that a missing algorithm throws;
        // the result is the key factory's provider name.
        KeyFactory factory = JCEProvider::getKeyFactory("RSA");
        RsaCipher cipher("RSA/ECB/PKCS1Padding");
        getSignatureEngine("SHA1WithRSA");
        return factory.getProvider();
    } catch (const NoSuchAlgorithmException& e) {
        throw IllegalStateException(std::string(e.what()), std::current_exception());
    }
}

bool Ssh2RsaPublicKey::verifySignature(std::span<const std::uint8_t> signature,
                                       std::span<const std::uint8_t> data) const {
    // The virtual call supplies the class's rule: none for "ssh-rsa", its own name for each SHA-2
    // class.
    return verifySignature(signature, data, requiredSignatureName());
}

bool Ssh2RsaPublicKey::verifySignature(std::span<const std::uint8_t> signature,
                                       std::span<const std::uint8_t> data,
                                       std::optional<std::string_view> required) const {
    try {
        // This name applies to a bare body; a wrapped signature replaces it below.
        std::string algorithm = getSigningAlgorithm();
        std::span<const std::uint8_t> body = signature;
        ByteArrayReader reader(signature);
        const int64_t first = reader.readInt();
        // Declared outside the if because body becomes a view into it and is still used after the
        // block.
        std::vector<std::uint8_t> wrappedBody;
        // A wrapped signature starts with the length of its name: "rsa-sha2-256" has 12
        // characters, so the first word is 12. Any word outside 1 to 99 means the whole input is
        // the body. The reset is needed because readInt has already consumed those four bytes.
        if (first > 0 && first <= 99) {
            reader.reset();
            algorithm = reader.readString();
            wrappedBody = reader.readBinaryString();
            body = wrappedBody;
            if (required && algorithm != *required) {
                // A SHA-2 key refuses a signature made with another digest: honouring the
                // signature's own name would let a peer downgrade rsa-sha2-512 to SHA-1.
                Log::debug("Refusing an {} signature for an {} key", algorithm, *required);
                return false;
            }
        }
        return verifyJCESignature(body, algorithm, data, true);
    } catch (...) {
        // Every exception from parsing or from the engine ends up here, so false means a refused
        // or non-matching signature, not a processing error.
        throw SshException(std::nullopt, SshException::JCE_ERROR, std::current_exception());
    }
}

bool Ssh2RsaPublicKey::verifyJCESignature(std::span<const std::uint8_t> body,
                                          std::string_view algorithm,
                                          std::span<const std::uint8_t> data,
                                          bool allowPadding) const {
    const Signature engine = getSignatureEngine(providerSignatureName(algorithm));
    const int32_t expected = getSignatureLength();
    std::vector<std::uint8_t> padded;
    std::span<const std::uint8_t> attempt = body;
    bool wasPadded = false;
    if (allowPadding && body.size() < static_cast<std::size_t>(expected)) {
        if (Log::isDebugEnabled()) {
            Log::debug(
                "No Padding Detected: Expected signature length of {} (modulus={}) but got {}",
                expected, getBitLength(), body.size());
        }
        // Restores leading zero bytes that a signer dropped from the number: with a 256-byte
        // modulus, a 255-byte body gets one zero in front.
        padded.assign(expected - body.size(), 0);
        padded.insert(padded.end(), body.begin(), body.end());
        attempt = padded;
        wasPadded = true;
    }
    // OpenSSL answers a malformed body with "false", never with an error of its own.
    if (engine.verify(key_.get(), data, attempt)) {
        return true;
    }
    // Tries the body once more exactly as received. Passing false for allowPadding skips the
    // padding step, so the recursion stops after one level.
    if (wasPadded && verifyJCESignature(body, algorithm, data, false)) {
        return true;
    }
    if (Log::isDebugEnabled() && component_detail::propertyIsTrue("tarnwell.verbose")) {
        Log::debug(
            "JCE Reports Invalid Signature: Expected signature length of {} (modulus={}) but got "
            "{}",
            expected, getBitLength(), body.size());
    }
    return false;
}

bool Ssh2RsaPublicKey::equals(const SshPublicKey& other) const {
    // Tests for the RSA interface instead of the exact class, so an "ssh-rsa" key can equal a
    // SHA-2 one.
    if (dynamic_cast<const SshRsaPublicKey*>(&other) == nullptr) {
        return false;
    }
    try {
        return other.getFingerprint() == getFingerprint();
    } catch (const SshException&) {
        return false;
    }
}

// Built from the same fingerprint that equals() compares, so equal keys hash alike. A key that
// cannot be encoded hashes to 0.
int32_t Ssh2RsaPublicKey::hashCode() const {
    try {
        return stringHashCode(getFingerprint());
    } catch (const SshException&) {
        return 0;
    }
}

}  // namespace tarnwell::ssh
