/*
 * Builds an ssh-mldsa87-p384 public key from a blob or from two component keys, and checks
 * signatures against it. The constructor takes finished keys and derives their bytes, while init
 * goes the other way: loadCompositePublicKey splits the bytes and initCryptoParams turns them into
 * keys. Each half is therefore held twice. The bytes serve encoding, equality and hashing, and the
 * key objects serve verifySignature. A default-constructed key must pass through init first, since
 * until then it has no composite encoding and accepts no signature.
 */
#include "ssh/keys/SshMldsa87P384PublicKey.h"

#include <openssl/obj_mac.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/CompositeKeyFactories.h"
#include "ssh/keys/CompositeSignatureUtils.h"
#include "ssh/keys/ECUtils.h"
#include "ssh/keys/SimpleASNWriter.h"
#include "ssh/keys/SshKeyFingerprint.h"

namespace tarnwell::ssh {

namespace {

constexpr auto kSet = platform::MlDsaParameterSet::MlDsa87;
constexpr int kFieldBits = 384;
// An mpint takes at least its 4-byte length field, so two of them need 8 bytes and the shortest
// body worth parsing is 4627 + 8 = 4635 bytes.
constexpr size_t kMinimumBody = SshMldsa87P384PublicKey::MLDSA_SIGNATURE_SIZE + 8;

SshException invalid(const std::string& message, std::exception_ptr cause = nullptr) {
    return SshException(message, SshException::INTERNAL_ERROR, std::move(cause));
}

// INTEGER r, INTEGER s inside a SEQUENCE.
std::vector<std::uint8_t> derSignature(const BigInteger& r, const BigInteger& s) {
    // The INTEGERs are collected first because the SEQUENCE header carries the length of its
    // content.
    SimpleASNWriter inner;
    for (const BigInteger* v : {&r, &s}) {
        inner.writeByte(0x02);
        inner.writeData(v->toByteArray());
    }
    SimpleASNWriter outer;
    outer.writeByte(0x30);
    outer.writeData(inner.toByteArray());
    return outer.toByteArray();
}

}  // namespace

std::shared_ptr<const SshPublicKeyFactory> mldsa87P384PublicKeyFactory() {
    // Made on the first call and shared by all later ones; C++ guarantees that concurrent first
    // calls build it once.
    static const auto factory = std::make_shared<const SshMldsa87P384PublicKeyFactory>();
    return factory;
}

SshMldsa87P384PublicKey::SshMldsa87P384PublicKey(platform::MlDsaPublicKey mldsa,
                                                 ProviderKey ecPublic) {
    if (!ecPublic) {
        throw IllegalArgumentException("ecPub cannot be null");
    }
    // The bytes must be copied before the next line moves the key away.
    mldsaBytes_.assign(mldsa.encoded().begin(), mldsa.encoded().end());
    mldsa_ = std::move(mldsa);
    ec_ = std::move(ecPublic);
    // An uncompressed P-384 point is the byte 0x04 and two 48-byte coordinates, 1 + 48 + 48 = 97,
    // so a key on a curve of another size is refused here.
    const auto point = ECUtils::toByteArray(ECUtils::getPoint(ec_), kFieldBits);
    if (!point || point->size() != POINT_SIZE) {
        throw invalid("Invalid ECDSA P-384 public key point encoding");
    }
    pointBytes_ = *point;
}

std::optional<std::vector<std::uint8_t>> SshMldsa87P384PublicKey::getCompositePublicKey() const {
    // A half-filled key answers none rather than a short encoding, and a failed write below gives
    // the same answer.
    if (mldsaBytes_.empty() || pointBytes_.empty()) {
        return std::nullopt;
    }
    try {
        ByteArrayWriter w(COMPOSITE_KEY_SIZE);
        w.write(mldsaBytes_);
        w.writeBinaryString(pointBytes_);
        return w.toByteArray();
    } catch (const IOException&) {
        return std::nullopt;
    }
}

std::vector<std::uint8_t> SshMldsa87P384PublicKey::getEncoded() const {
    return encodeCompositeBlob(NAME, getCompositePublicKey());
}

std::string SshMldsa87P384PublicKey::getFingerprint() const {
    return SshKeyFingerprint::getFingerprint(getEncoded(), "SHA256");
}

void SshMldsa87P384PublicKey::init(std::span<const std::uint8_t> blob, int /*start*/, int length) {
    loadCompositePublicKey(readCompositeBlob(blob, length, NAME));
}

void SshMldsa87P384PublicKey::loadCompositePublicKey(std::span<const std::uint8_t> composite) {
    const size_t length = composite.size();
    // This lower bound only separates the messages: 2000 bytes are reported as truncated, while
    // 2689 or 2700 bytes get past it and fail the exact length check below.
    if (length < MLDSA_KEY_SIZE + POINT_SIZE) {
        throw invalid("Truncated composite public key: expected at least 2689 bytes, got " +
                      std::to_string(length));
    }
    mldsaBytes_.assign(composite.begin(), composite.begin() + MLDSA_KEY_SIZE);
    // Only the form getEncoded writes: the point as a string. The 2689-byte form without the
    // length field is refused with the other lengths.
    if (length != COMPOSITE_KEY_SIZE) {
        throw invalid("Invalid composite public key length: " + std::to_string(length));
    }
    // 101 bytes remain here, the 4-byte length field and the 97-byte point. The field is still
    // input, so a value of 90 passes the total length check and is caught by the point size check.
    ByteArrayReader reader(composite.subspan(MLDSA_KEY_SIZE));
    std::vector<std::uint8_t> point;
    try {
        point = reader.readBinaryString();
    } catch (const IOException& e) {
        throw invalid("Failed to decode string Q: " + failureText(e), std::current_exception());
    }
    if (point.size() != POINT_SIZE) {
        throw invalid("Invalid ECDSA P-384 point length: expected 97, got " +
                      std::to_string(point.size()));
    }
    if (reader.available() != 0) {
        throw invalid("Unexpected trailing data in composite public key");
    }
    pointBytes_ = std::move(point);
    initCryptoParams();
}

const EC_GROUP* SshMldsa87P384PublicKey::getP384Spec() {
    static std::mutex lock;
    static EC_GROUP* cached = nullptr;
    // The lock covers both the test and the assignment, so two threads cannot each create a group.
    // A failed creation leaves the pointer null, and the next call tries again.
    std::lock_guard guard(lock);
    if (cached == nullptr) {
        cached = EC_GROUP_new_by_curve_name(NID_secp384r1);
        if (cached == nullptr) {
            throw SshException("Failed to obtain ECParameterSpec for secp384r1: " +
                                   takeOpenSslError("no P-384 group"),
                               SshException::JCE_ERROR);
        }
    }
    return cached;
}

void SshMldsa87P384PublicKey::initCryptoParams() {
    try {
        mldsa_ = platform::MlDsaPublicKey::fromEncoded(kSet, mldsaBytes_);
    } catch (const std::exception& e) {
        throw invalid("Failed to initialize ML-DSA-87 public key: " + failureText(e),
                      std::current_exception());
    }
    try {
        // The size is tested first, so the prefix byte is not read from an empty vector. 0x04
        // marks the uncompressed form; compressed points start with 0x02 or 0x03.
        if (pointBytes_.size() != POINT_SIZE || pointBytes_[0] != 0x04) {
            throw invalid("Invalid uncompressed ECDSA P-384 point");
        }
        const EC_GROUP* group = getP384Spec();
        if (!ECUtils::fromByteArray(pointBytes_, kFieldBits)) {
            throw invalid("Failed to parse ECPoint from bytes");
        }
        std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(EC_POINT_new(group), EC_POINT_free);
        if (!p) {
            throwProviderError("EC_POINT_new");
        }
        // P-384 has cofactor 1, so a point on the curve is in the group.
        if (EC_POINT_oct2point(group, p.get(), pointBytes_.data(), pointBytes_.size(), nullptr) !=
                1 ||
            EC_POINT_is_on_curve(group, p.get(), nullptr) != 1) {
            // The OpenSSL error is taken and its text dropped, because the exception below carries
            // its own message.
            takeOpenSslError("");
            throw invalid("ECDSA P-384 point is not on curve");
        }
        // Set last, after the curve checks, so a fresh key whose point is refused keeps an empty
        // EC key and verifySignature returns false for it.
        ec_ = ProviderKey::ecPublic("P-384", pointBytes_);
    } catch (const SshException&) {
        // Passes the specific messages thrown above through unchanged; the broader handler below
        // would wrap them in a second message.
        throw;
    } catch (const std::exception& e) {
        throw invalid("Invalid ECDSA P-384 public key: " + failureText(e),
                      std::current_exception());
    }
}

std::string SshMldsa87P384PublicKey::test() {
    return "tarnwell-platform";
}

bool SshMldsa87P384PublicKey::canParseMpintsAtOffset(std::span<const std::uint8_t> body,
                                                     int32_t offset) {
    // The negative test must come before the cast, which would turn -1 into a huge size. With
    // offset 4627, a body of 4635 bytes passes and one of 4634 does not.
    if (offset < 0 || static_cast<size_t>(offset) + 8 > body.size()) {
        return false;
    }
    try {
        ByteArrayReader reader(body.subspan(static_cast<size_t>(offset)));
        reader.readBigInteger();
        reader.readBigInteger();
        // Leftover bytes count as failure, so nothing can be appended after s.
        return reader.available() == 0;
    } catch (const std::exception&) {
        return false;
    }
}

bool SshMldsa87P384PublicKey::verifySignature(std::span<const std::uint8_t> signature,
                                              std::span<const std::uint8_t> data) const {
    if (!mldsa_ || !ec_) {
        return false;
    }
    const auto unwrapped = compositeSignatureBody(signature, NAME);
    if (!unwrapped) {
        return false;
    }
    const std::span<const std::uint8_t> body = *unwrapped;
    if (body.size() < kMinimumBody) {
        return false;
    }
    // Only the layout sign() writes: r and s right after the ML-DSA signature.
    if (!canParseMpintsAtOffset(body, static_cast<int32_t>(MLDSA_SIGNATURE_SIZE))) {
        return false;
    }
    BigInteger r, s;
    try {
        ByteArrayReader reader(body.subspan(MLDSA_SIGNATURE_SIZE));
        r = reader.readBigInteger();
        s = reader.readBigInteger();
    } catch (const std::exception&) {
        return false;
    }
    // ECDSA values start at 1. A zero mpint is just an empty string, so a tail of eight zero bytes
    // parses well and is stopped here.
    if (r.signum() <= 0 || s.signum() <= 0) {
        return false;
    }
    // Only the minimal mpints sign() writes (RFC 4251): one signature, one encoding.
    ByteArrayWriter canonical(2 * 53);
    // Each mpint needs at most 53 bytes: 4 for the length, 1 for a leading zero that keeps the
    // value positive, and 48 for the value.
    canonical.writeBigInteger(r);
    canonical.writeBigInteger(s);
    const auto tail = body.subspan(MLDSA_SIGNATURE_SIZE);
    // Parsing alone would accept padded numbers: 5 is written 00 00 00 01 05, but 00 00 00 02 00
    // 05 reads as 5 too. Writing the values again and comparing every byte refuses the second
    // form.
    if (!std::equal(tail.begin(), tail.end(), canonical.view().begin(), canonical.view().end())) {
        return false;
    }
    const auto mprime = CompositeSignatureUtils::constructMPrime(
        CompositeSignatureUtils::COMPOSITE_PREFIX, CompositeSignatureUtils::LABEL_MLDSA87_P384, {},
        data);
    // Both halves check the same M', and the signature holds only if both accept. A failure here
    // ends the check before any elliptic-curve work.
    if (!verifyMlDsaHalf(*mldsa_, mprime, CompositeSignatureUtils::LABEL_MLDSA87_P384,
                         body.first(MLDSA_SIGNATURE_SIZE))) {
        return false;
    }
    try {
        // The engine is given r and s as a DER SEQUENCE, so the mpints are converted rather than
        // passed on as received.
        return getSignatureEngine("SHA384withECDSA").verify(ec_.get(), mprime, derSignature(r, s));
    } catch (const std::exception& e) {
        Log::warn("ECDSA P-384 verification failed with exception: {}", failureText(e));
        return false;
    }
}

bool SshMldsa87P384PublicKey::equals(const SshPublicKey& other) const {
    if (this == &other) {
        return true;
    }
    const auto* o = dynamic_cast<const SshMldsa87P384PublicKey*>(&other);
    // Compares the stored bytes, not the key objects, so two keys that were never filled are
    // equal.
    return o != nullptr && mldsaBytes_ == o->mldsaBytes_ && pointBytes_ == o->pointBytes_;
}

int32_t SshMldsa87P384PublicKey::hashCode() const {
    const auto composite = getCompositePublicKey();
    // Hashes the same bytes that equals compares, so equal keys hash alike; keys with a missing
    // half all give 0.
    return composite ? compositeByteArrayHash(*composite) : 0;
}

}  // namespace tarnwell::ssh
