/*
 * Signs with an ML-DSA-87 key and a P-384 ECDSA key as one. The constructor takes ready keys and
 * copies out the seed and the private scalar, which then serve comparison and hashing, while the
 * keys themselves do the signing. Both sign the same M'; the ECDSA result is taken out of its DER
 * wrapping and appended to the ML-DSA signature as two integers. Pair generation derives the
 * public half first, since building the private key consumes both component keys.
 */
#include "ssh/keys/SshMldsa87P384PrivateKey.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <string>

#include "platform/SecureBytes.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/SshException.h"
#include "ssh/components/JCEProvider.h"
#include "ssh/keys/CompositeSignatureUtils.h"
#include "ssh/keys/ECUtils.h"
#include "ssh/keys/SimpleASNReader.h"

namespace tarnwell::ssh {

namespace {

constexpr auto kSet = platform::MlDsaParameterSet::MlDsa87;

// Encodes the key's curve point and builds a new key from that alone, so the public key object
// does not carry the private scalar.
ProviderKey publicPart(const ProviderKey& ec) {
    const auto point = ECUtils::toByteArray(ECUtils::getPoint(ec), 384);
    if (!point) {
        throw SshException("Invalid ECDSA P-384 public key point encoding",
                           SshException::INTERNAL_ERROR);
    }
    return ProviderKey::ecPublic("P-384", *point);
}

// Java's BigInteger.hashCode: the 32-bit words of the magnitude, most significant first.
int32_t bigIntegerHash(const BigInteger& v) {
    auto mag = v.toUnsignedByteArray();
    // Leading zeros fill the first word without changing the value: the bytes 01 02 03 become 00
    // 01 02 03, read as the word 0x00010203.
    while (mag.size() % 4 != 0) {
        mag.insert(mag.begin(), 0);
    }
    // Unsigned, because the sums are meant to wrap modulo 2^32 as Java's int does; signed overflow
    // would be undefined in C++.
    uint32_t h = 0;
    for (size_t i = 0; i < mag.size(); i += 4) {
        const uint32_t word = (static_cast<uint32_t>(mag[i]) << 24) |
                              (static_cast<uint32_t>(mag[i + 1]) << 16) |
                              (static_cast<uint32_t>(mag[i + 2]) << 8) | mag[i + 3];
        h = 31 * h + word;
    }
    // The bytes hashed here are the private scalar, so the working copy is wiped.
    OPENSSL_cleanse(mag.data(), mag.size());
    // A signum of -1 becomes 0xFFFFFFFF, and multiplying by it negates the hash modulo 2^32. Zero
    // gives 0.
    return static_cast<int32_t>(h * static_cast<uint32_t>(v.signum()));
}

}  // namespace

SshMldsa87P384PrivateKey::SshMldsa87P384PrivateKey(platform::MlDsaPrivateKey mldsa,
                                                   ProviderKey ecPrivate)
    : mldsa_(std::move(mldsa)), ec_(std::move(ecPrivate)) {
    // Tests the member, since the parameter has already been moved from.
    if (!ec_) {
        throw IllegalArgumentException("ecPriv cannot be null");
    }
    const auto seed = mldsa_.seed();
    // The array has a fixed size, so a seed of another length must be refused before the copy.
    if (seed.size() != seed_.size()) {
        throw SshException("ML-DSA-87 private key does not contain a valid 32-byte seed",
                           SshException::INTERNAL_ERROR);
    }
    std::copy(seed.begin(), seed.end(), seed_.begin());
    scalar_ = ec_.bigParam(OSSL_PKEY_PARAM_PRIV_KEY);
    scalar_.setSecret();
}

SshMldsa87P384PrivateKey::~SshMldsa87P384PrivateKey() {
    OPENSSL_cleanse(seed_.data(), seed_.size());
}

std::vector<std::uint8_t> SshMldsa87P384PrivateKey::sign(std::span<const std::uint8_t> data,
                                                         std::string_view /*algorithm*/) const {
    try {
        const auto mprime = CompositeSignatureUtils::constructMPrime(
            CompositeSignatureUtils::COMPOSITE_PREFIX, CompositeSignatureUtils::LABEL_MLDSA87_P384,
            {}, data);
        // Fresh random input for each ML-DSA signature, wiped once it has been used.
        std::array<std::uint8_t, platform::MlDsaPrivateKey::kRandomSize> rnd;
        JCEProvider::getSecureRandom().nextBytes(rnd);
        const auto mldsaSig = mldsa_.sign(mprime, CompositeSignatureUtils::LABEL_MLDSA87_P384, rnd);
        OPENSSL_cleanse(rnd.data(), rnd.size());
        // The engine hashes M' with SHA-384 and returns DER: a SEQUENCE holding the INTEGERs r and
        // s.
        const auto der = getSignatureEngine("SHA384withECDSA").sign(ec_.get(), mprime);

        SimpleASNReader asn(der);
        // These reads only move past tags and the outer length, so their order must follow the DER
        // layout exactly.
        asn.getByte();  // SEQUENCE
        asn.getLength();
        asn.getByte();  // INTEGER
        const auto r = asn.getData();
        asn.getByte();  // INTEGER
        const auto s = asn.getData();

        ByteArrayWriter w(mldsaSig.size() + 110);
        w.write(mldsaSig);
        // DER puts a 00 byte before a value whose top bit is set. Reading the bytes as unsigned
        // gives the same number with or without it: 00 80 and 80 are both 128.
        w.writeBigInteger(BigInteger::fromUnsigned(r));
        w.writeBigInteger(BigInteger::fromUnsigned(s));
        return w.toByteArray();
    } catch (const SshException& e) {
        // Both handlers raise IOException with the cause attached; only the opening words differ.
        // The SshException handler must stand first, or the general one would take its exceptions.
        throw IOException("Failed to sign with ssh-mldsa87-p384: " + failureText(e),
                          std::current_exception());
    } catch (const std::exception& e) {
        throw IOException("Error signing with ssh-mldsa87-p384: " + failureText(e),
                          std::current_exception());
    }
}

std::shared_ptr<SshMldsa87P384PublicKey> SshMldsa87P384PrivateKey::getPublicKey() const {
    return std::make_shared<SshMldsa87P384PublicKey>(mldsa_.publicKey(), publicPart(ec_));
}

SshKeyPair SshMldsa87P384PrivateKey::generateKeyPair() {
    try {
        platform::SecureBytes seed(platform::MlDsaPrivateKey::kSeedSize);
        JCEProvider::getSecureRandom().nextBytes(seed);
        auto ec = ProviderKey::generate("EC", 0, "P-384");
        auto mldsa = platform::MlDsaPrivateKey::fromSeed(kSet, seed);
        // The public key must be built before the next line, which moves both component keys into
        // the private key.
        auto pub = std::make_shared<SshMldsa87P384PublicKey>(mldsa.publicKey(), publicPart(ec));
        auto key = std::make_shared<SshMldsa87P384PrivateKey>(std::move(mldsa), std::move(ec));
        return SshKeyPair(std::move(key), std::move(pub));
    } catch (const SshException&) {
        // Passed on unchanged, so that an error such as the one from publicPart keeps its own
        // message instead of being wrapped below.
        throw;
    } catch (const std::exception& e) {
        throw SshException("Failed to generate ssh-mldsa87-p384 key pair: " + failureText(e),
                           SshException::INTERNAL_ERROR, std::current_exception());
    }
}

bool SshMldsa87P384PrivateKey::equals(const SshPrivateKey& other) const {
    if (this == &other) {
        return true;
    }
    const auto* o = dynamic_cast<const SshMldsa87P384PrivateKey*>(&other);
    // The seed and the scalar must both match. The seeds are compared in a time that does not
    // depend on where they differ.
    return o != nullptr && CRYPTO_memcmp(seed_.data(), o->seed_.data(), seed_.size()) == 0 &&
           scalar_.compareTo(o->scalar_) == 0;
}

int32_t SshMldsa87P384PrivateKey::hashCode() const {
    const uint32_t seedHash = static_cast<uint32_t>(compositeByteArrayHash(seed_));
    // Unsigned arithmetic wraps: a seed hash of 2 and a scalar hash of 5 give 31 * 2 + 5 = 67. It
    // uses the same two values as equals, so equal keys hash alike.
    return static_cast<int32_t>(31 * seedHash + static_cast<uint32_t>(bigIntegerHash(scalar_)));
}

}  // namespace tarnwell::ssh
