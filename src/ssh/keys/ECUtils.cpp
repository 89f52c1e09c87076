/*
 * Turns raw NIST-curve points and scalars into provider keys and back. For a public key, decodeKey
 * has createHeadForNamedCurve wrap the point in DER and convertKey load the result. A private key
 * needs that public key first, since decodePrivateKey takes the curve and the point from it.
 * toByteArray and fromByteArray reverse each other when given the same field size.
 */
#include "ssh/keys/ECUtils.h"

#include <openssl/core_names.h>

#include "ssh/keys/SimpleASNWriter.h"

namespace tarnwell::ssh {

namespace {

// These arrays hold content bytes only; createHeadForNamedCurve writes the 06 tag in front of
// them.
constexpr std::uint8_t kEcPublicKeyOid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::uint8_t kP256Oid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::uint8_t kP384Oid[] = {0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr std::uint8_t kP521Oid[] = {0x2B, 0x81, 0x04, 0x00, 0x23};

}  // namespace

std::optional<std::vector<std::uint8_t>> ECUtils::toByteArray(const ECPoint& point, int fieldBits) {
    const std::size_t n = static_cast<std::size_t>((fieldBits + 7) / 8);
    const std::vector<std::uint8_t> x = point.x.toUnsignedByteArray();
    const std::vector<std::uint8_t> y = point.y.toUnsignedByteArray();
    // Must come before the copies: n - x.size() is unsigned and would wrap for a coordinate that
    // is too long.
    if (x.size() > n || y.size() > n) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(1 + 2 * n, 0);
    out[0] = 0x04;
    // A 31-byte X on P-256 (n = 32) starts at index 2 and leaves index 1 zero; Y's field starts at
    // index 33.
    std::copy(x.begin(), x.end(), out.begin() + 1 + (n - x.size()));
    std::copy(y.begin(), y.end(), out.begin() + 1 + n + (n - y.size()));
    return out;
}

std::optional<ECPoint> ECUtils::fromByteArray(std::span<const std::uint8_t> bytes, int fieldBits) {
    const std::size_t n = static_cast<std::size_t>((fieldBits + 7) / 8);
    // For P-521 n is (521 + 7) / 8 = 66, so 133 bytes are expected. Compressed points, which start
    // with 02 or 03, are refused.
    if (bytes.size() != 1 + 2 * n || bytes[0] != 0x04) {
        return std::nullopt;
    }
    return ECPoint{BigInteger::fromUnsigned(bytes.subspan(1, n)),
                   BigInteger::fromUnsigned(bytes.subspan(1 + n, n))};
}

std::vector<std::uint8_t> ECUtils::createHeadForNamedCurve(std::string_view curve,
                                                           std::span<const std::uint8_t> point) {
    std::span<const std::uint8_t> oid;
    if (curve == "secp256r1" || curve == "nistp256") {
        oid = kP256Oid;
    } else if (curve == "secp384r1" || curve == "nistp384") {
        oid = kP384Oid;
    } else if (curve == "secp521r1" || curve == "nistp521") {
        oid = kP521Oid;
    } else {
        throw IllegalStateException("Unsupported named curve " + std::string(curve));
    }
    // Guards the read of point[0] below. An unknown curve is reported first, even when the point
    // is empty too.
    if (point.empty()) {
        throw IndexOutOfBoundsException();
    }
    SimpleASNWriter algorithm;
    algorithm.writeByte(0x06);
    algorithm.writeData(kEcPublicKeyOid);
    algorithm.writeByte(0x06);
    algorithm.writeData(oid);

    SimpleASNWriter body;
    body.writeByte(0x30);
    body.writeData(algorithm.toByteArray());
    body.writeByte(0x03);
    // A BIT STRING's contents begin with the number of unused bits, 00 for whole bytes. A 65-byte
    // point starting with 04 therefore becomes 66 bytes, while one that already starts with 00
    // gets no second prefix.
    if (point[0] == 0x00) {
        body.writeData(point);
    } else {
        std::vector<std::uint8_t> bits(point.size() + 1, 0);
        std::copy(point.begin(), point.end(), bits.begin() + 1);
        body.writeData(bits);
    }

    SimpleASNWriter spki;
    spki.writeByte(0x30);
    spki.writeData(body.toByteArray());
    return spki.toByteArray();
}

ProviderKey ECUtils::convertKey(std::span<const std::uint8_t> der) {
    ProviderKey key = ProviderKey::fromPublicKeyInfo(der);
    // A SubjectPublicKeyInfo can carry other key types, such as RSA, so one that loads may still
    // be the wrong kind.
    if (!key.isA("EC")) {
        throw ProviderException(std::string("Not an EC public key"));
    }
    return key;
}

ProviderKey ECUtils::decodeKey(std::span<const std::uint8_t> point, std::string_view curve) {
    return convertKey(createHeadForNamedCurve(curve, point));
}

ProviderKey ECUtils::decodePrivateKey(std::span<const std::uint8_t> scalar,
                                      const ProviderKey& publicKey) {
    BigInteger s = BigInteger::fromUnsigned(scalar);
    s.setSecret();
    return ProviderKey::ecPrivate(publicKey.utf8Param(OSSL_PKEY_PARAM_GROUP_NAME), s,
                                  publicKey.octetParam(OSSL_PKEY_PARAM_PUB_KEY));
}

std::optional<std::string> ECUtils::opensslCurveName(std::string_view curve) {
    if (curve == "secp256r1" || curve == "prime256v1" || curve == "nistp256") {
        return "P-256";
    }
    if (curve == "secp384r1" || curve == "nistp384") {
        return "P-384";
    }
    if (curve == "secp521r1" || curve == "nistp521") {
        return "P-521";
    }
    return std::nullopt;
}

int ECUtils::fieldBits(const ProviderKey& key) {
    return key.bits();
}

ECPoint ECUtils::getPoint(const ProviderKey& key) {
    return ECPoint{key.bigParam(OSSL_PKEY_PARAM_EC_PUB_X), key.bigParam(OSSL_PKEY_PARAM_EC_PUB_Y)};
}

}  // namespace tarnwell::ssh
