/*
 * Holds an ECDSA public key on one of three NIST curves, converts it to and from the SSH blob, and
 * verifies signatures. A constant table turns a curve name into the algorithm, signature and
 * OpenSSL names and the field width, which selectCurve copies into the object. That has to happen
 * before init, which needs the width and the OpenSSL name to decode a point. An object built from
 * a curve name alone has no key until init succeeds.
 */
#include "ssh/keys/Ssh2EcdsaSha2NistPublicKey.h"

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/ECUtils.h"
#include "ssh/keys/SimpleASNWriter.h"
#include "ssh/keys/SshKeyFingerprint.h"

namespace tarnwell::ssh {

namespace {

// The two signature names in a row differ only in the case of "with"; the private key class takes
// one and this class the other.
constexpr EcdsaCurve kP256{"ecdsa-sha2-nistp256", "nistp256",        "secp256r1", "P-256",
                           "SHA256withECDSA",     "SHA256WithECDSA", 256};
constexpr EcdsaCurve kP384{"ecdsa-sha2-nistp384", "nistp384",        "secp384r1", "P-384",
                           "SHA384withECDSA",     "SHA384WithECDSA", 384};
// The field has 521 bits while the hash is SHA-512; the two numbers are not meant to agree.
constexpr EcdsaCurve kP521{"ecdsa-sha2-nistp521", "nistp521",        "secp521r1", "P-521",
                           "SHA512withECDSA",     "SHA512WithECDSA", 521};

}  // namespace

// Matches exact names only, so "P-256" is refused although a row contains it. The rows are
// constants, so the returned reference stays valid for the whole run.
const EcdsaCurve& ecdsaCurveFor(std::string_view curve) {
    if (curve == "prime256v1" || curve == "secp256r1" || curve == "nistp256") {
        return kP256;
    }
    if (curve == "secp384r1" || curve == "nistp384") {
        return kP384;
    }
    if (curve == "secp521r1" || curve == "nistp521") {
        return kP521;
    }
    throw IOException("Unsupported curve name " + std::string(curve));
}

Ssh2EcdsaSha2NistPublicKey::Ssh2EcdsaSha2NistPublicKey(ProviderKey key, std::string_view curve)
    : key_(std::move(key)) {
    selectCurve(curve);
}

Ssh2EcdsaSha2NistPublicKey::Ssh2EcdsaSha2NistPublicKey(std::string_view curve) {
    selectCurve(curve);
}

void Ssh2EcdsaSha2NistPublicKey::selectCurve(std::string_view curve) {
    const EcdsaCurve& row = ecdsaCurveFor(curve);
    algorithm_ = row.algorithm;
    curveId_ = row.identifier;
    signatureName_ = row.publicSignature;
    curve_ = row.curve;
    opensslCurve_ = row.opensslCurve;
    fieldBits_ = row.fieldBits;
}

int32_t Ssh2EcdsaSha2NistPublicKey::getBitLength() const {
    return fieldBits_;
}

// An uncompressed point has a fixed size: 04, then X and Y at full field width. That is 1 + 2 * 32
// = 65 bytes for P-256 and, with 521 bits rounded up to 66 bytes, 133 for P-521.
std::vector<std::uint8_t> Ssh2EcdsaSha2NistPublicKey::getPublicOctet() const {
    auto octet = ECUtils::toByteArray(ECUtils::getPoint(key_), fieldBits_);
    if (!octet) {
        throw IllegalStateException(std::string("Point does not fit the curve"));
    }
    return *octet;
}

std::vector<std::uint8_t> Ssh2EcdsaSha2NistPublicKey::getEncoded() const {
    try {
        ByteArrayWriter out;
        out.writeString(algorithm_);
        // The blob repeats the curve name, taken from after the last hyphen: "ecdsa-sha2-nistp256"
        // gives "nistp256".
        out.writeString(algorithm_.substr(algorithm_.rfind('-') + 1));
        out.writeBinaryString(getPublicOctet());
        return out.toByteArray();
    } catch (const std::exception&) {
        throw SshException("Failed to encode public key", SshException::INTERNAL_ERROR);
    }
}

std::string Ssh2EcdsaSha2NistPublicKey::getFingerprint() const {
    return SshKeyFingerprint::getFingerprint(getEncoded(), "SHA256");
}

void Ssh2EcdsaSha2NistPublicKey::init(std::span<const std::uint8_t> blob, int /*start*/,
                                      int length) {
    try {
        const std::size_t limit =
            length < 0 ? 0 : std::min(blob.size(), static_cast<std::size_t>(length));
        ByteArrayReader reader(blob.first(limit));
        // The two names are read to reach the point; the curve itself was set by the constructor.
        reader.readString();
        reader.readString();
        const std::vector<std::uint8_t> q = reader.readBinaryString();
        // Used only as a check; the provider key is built from the raw bytes. key_ changes last,
        // so a refused point leaves the earlier key.
        if (!ECUtils::fromByteArray(q, fieldBits_)) {
            throw IOException(std::string("Not an uncompressed point of ") + curve_);
        }
        key_ = ProviderKey::ecPublic(opensslCurve_, q);
    } catch (const std::exception& e) {
        // Logged here because the exception thrown next does not carry the cause.
        Log::error("Failed to decode public key blob", e);
        throw SshException("Failed to decode public key blob", SshException::INTERNAL_ERROR);
    }
}

// Probes the EC key factory and this curve's signature algorithm; a missing one becomes
// IllegalStateException.
std::string Ssh2EcdsaSha2NistPublicKey::test() {
    try {
        KeyFactory factory = JCEProvider::getKeyFactory("EC");
        getSignatureEngine(signatureName_);
        return factory.getProvider();
    } catch (const NoSuchAlgorithmException& e) {
        throw IllegalStateException(std::string(e.what()), std::current_exception());
    }
}

bool Ssh2EcdsaSha2NistPublicKey::verifySignature(std::span<const std::uint8_t> signature,
                                                 std::span<const std::uint8_t> data) const {
    try {
        ByteArrayReader reader(signature);
        // The first integer tells the two forms apart. A named blob starts with the length of the
        // algorithm name, 19 for each of the three curves, while a bare body starts with the
        // length of r, usually 32 or 33 for P-256.
        const int64_t first = reader.readInt();
        std::vector<std::uint8_t> body;
        if (first == static_cast<int64_t>(algorithm_.size())) {
            const auto name = reader.readView(algorithm_.size());
            if (std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) !=
                algorithm_) {
                throw SshException("The encoded signature is not ECDSA",
                                   SshException::INTERNAL_ERROR);
            }
            body = reader.readBinaryString();
        } else {
            // Copies from the start, because the reader has already consumed the length of r.
            body.assign(signature.begin(), signature.end());
        }
        ByteArrayReader rs(body);
        const BigInteger r = rs.readBigInteger();
        const BigInteger s = rs.readBigInteger();
        // Both numbers become DER INTEGERs inside a SEQUENCE. For P-521 two 66-byte numbers take 2
        // * (2 + 66) = 136 bytes, which needs the long length form: 30 81 88.
        SimpleASNWriter integers;
        integers.writeByte(0x02);
        integers.writeData(r.toByteArray());
        integers.writeByte(0x02);
        integers.writeData(s.toByteArray());
        SimpleASNWriter der;
        der.writeByte(0x30);
        der.writeData(integers.toByteArray());
        return getSignatureEngine(signatureName_).verify(key_.get(), data, der.toByteArray());
    } catch (...) {
        throw SshException(std::nullopt, SshException::JCE_ERROR, std::current_exception());
    }
}

// Compares the provider keys directly, with no encoding or fingerprint involved.
bool Ssh2EcdsaSha2NistPublicKey::equals(const SshPublicKey& other) const {
    if (this == &other) {
        return true;
    }
    const auto* o = dynamic_cast<const Ssh2EcdsaSha2NistPublicKey*>(&other);
    return o != nullptr && key_.equals(o->key_);
}

}  // namespace tarnwell::ssh
