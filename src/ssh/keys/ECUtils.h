#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/common/BigInteger.h"
#include "ssh/keys/ProviderKey.h"

namespace tarnwell::ssh {

// An affine point on a NIST curve.
struct ECPoint {
    BigInteger x;
    BigInteger y;
};

// Conversions between the SSH encodings of NIST-curve keys (P-256, P-384, P-521) and provider
// keys. Stateless; safe on any thread.
class ECUtils {
  public:
    // The uncompressed encoding 04 || X || Y, each coordinate left-padded to n = (fieldBits+7)/8
    // bytes; none when a coordinate does not fit in n bytes.
    static std::optional<std::vector<std::uint8_t>> toByteArray(const ECPoint& point,
                                                                int fieldBits);
    // The point of an uncompressed encoding of exactly 1 + 2n bytes starting with 04; none
    // otherwise. Whether it lies on the curve is left to the provider.
    static std::optional<ECPoint> fromByteArray(std::span<const std::uint8_t> bytes, int fieldBits);
    // The DER SubjectPublicKeyInfo of id-ecPublicKey on the named curve ("secp256r1" or
    // "nistp256", and the P-384 and P-521 twins; case matters) around the point bytes (used as
    // the whole BIT STRING contents when they already start with 00). IllegalStateException
    // "Unsupported named curve <name>" otherwise; IndexOutOfBoundsException for no point bytes.
    static std::vector<std::uint8_t> createHeadForNamedCurve(std::string_view curve,
                                                             std::span<const std::uint8_t> point);
    // The provider EC key of a SubjectPublicKeyInfo; ProviderException when it is refused.
    static ProviderKey convertKey(std::span<const std::uint8_t> der);
    static ProviderKey decodeKey(std::span<const std::uint8_t> point, std::string_view curve);
    // The provider private key of an unsigned big-endian scalar (a leading 00 makes no
    // difference) on the curve of `publicKey`, which also supplies the public point.
    static ProviderKey decodePrivateKey(std::span<const std::uint8_t> scalar,
                                        const ProviderKey& publicKey);

    // OpenSSL's group name ("P-256", "P-384", "P-521") for any of "secp256r1", "prime256v1",
    // "nistp256" and the P-384 and P-521 twins; none for anything else.
    static std::optional<std::string> opensslCurveName(std::string_view curve);
    // The field size in bits of a provider EC key's curve (256, 384, 521).
    static int fieldBits(const ProviderKey& key);
    // The affine point of a provider EC public key.
    static ECPoint getPoint(const ProviderKey& key);
};

}  // namespace tarnwell::ssh
