/*
 * Checks how elliptic-curve points and keys travel between raw bytes, provider keys and SSH blobs.
 * Points taken from fixture public keys are wrapped as SubjectPublicKeyInfo, compared with stored
 * DER, then decoded and encoded again. Later tests run generated keys through signing and
 * verifying, and build odd blobs and signatures by hand to fix which mismatches are tolerated,
 * which give an empty result or false, and which throw. Where an exception is expected, its
 * message or reason is often part of the contract.
 */
#include "ssh/keys/ECUtils.h"

#include <gtest/gtest.h>

#include "KeyFixtures.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/keys/Ssh2EcdsaSha2NistPrivateKey.h"
#include "ssh/keys/Ssh2EcdsaSha2NistPublicKey.h"
#include "ssh/keys/SshPublicKeyFileFactory.h"

namespace tarnwell::ssh {
namespace {

using test::Bytes;

// The blob holds three length-prefixed strings: algorithm, curve name and point. The first two
// reads only move the reader on to the point, so they must stay even though their results are
// dropped.
Bytes pointOf(const std::string& name) {
    const Bytes blob = test::pubLine(name + ".pub").blob;
    ByteArrayReader r(blob);
    r.readString();
    r.readString();
    return r.readBinaryString();
}

// The SubjectPublicKeyInfo we build equals what openssl ec -pubout -outform DER writes.
TEST(ECUtilsTest, HeaderMatchesOpenssl) {
    struct Case {
        const char* key;
        const char* curves[2];
        int fieldBits;
    } cases[] = {{"ecdsa256", {"secp256r1", "nistp256"}, 256},
                 {"ecdsa384", {"secp384r1", "nistp384"}, 384},
                 {"ecdsa521", {"secp521r1", "nistp521"}, 521}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const Bytes point = pointOf(c.key);
        const Bytes openssl = test::readBytes(test::fixture(std::string(c.key) + "-spki.der"));
        for (const char* curve : c.curves) {
            EXPECT_EQ(ECUtils::createHeadForNamedCurve(curve, point), openssl);
        }
        // A zero byte in front of the point's leading 4 has to give the same DER, so the header
        // builder must not count or copy it.
        Bytes zeroFirst{0};
        zeroFirst.insert(zeroFirst.end(), point.begin(), point.end());
        EXPECT_EQ(ECUtils::createHeadForNamedCurve(c.curves[0], zeroFirst), openssl);

        const ProviderKey key = ECUtils::decodeKey(point, c.curves[0]);
        const auto decoded = ECUtils::fromByteArray(point, c.fieldBits);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(ECUtils::toByteArray(ECUtils::getPoint(key), c.fieldBits).value(), point);
        // Without its first byte a 256-bit point is 64 bytes with no format marker. The decoder
        // answers with an empty optional, not an exception.
        EXPECT_FALSE(ECUtils::fromByteArray(Bytes(point.begin() + 1, point.end()), c.fieldBits));
    }
    // A 65-byte point cannot belong to a 384-bit curve, whose uncompressed points take 97 bytes.
    EXPECT_THROW(ECUtils::decodeKey(pointOf("ecdsa256"), "secp384r1"), Exception);
}

TEST(ECUtilsTest, PointEncodingEdges) {
    ECPoint small{BigInteger(5), BigInteger(7)};
    const Bytes enc = ECUtils::toByteArray(small, 256).value();
    // The size is one marker byte plus two 32-byte coordinates. Coordinates are big-endian and
    // padded with zeros on the left, so x = 5 ends at index 32 and y = 7 at index 64.
    EXPECT_EQ(enc.size(), 65u);
    EXPECT_EQ(enc[0], 4);
    EXPECT_EQ(enc[32], 5);
    EXPECT_EQ(enc[64], 7);
    // 521 bits round up to 66 bytes for each coordinate: 1 + 2 * 66 = 133.
    EXPECT_EQ(ECUtils::toByteArray(small, 521).value().size(), 133u);
    // 2^256 needs 257 bits, one more than the field holds, so the encoder gives no value instead
    // of cutting the number short.
    ECPoint big{BigInteger(1).shiftLeft(256), BigInteger(1)};
    EXPECT_FALSE(ECUtils::toByteArray(big, 256));
    // 33 bytes starting with 2 have the shape of a compressed 256-bit point; just the uncompressed
    // form, starting with 4, is decoded.
    Bytes compressed(33, 1);
    compressed[0] = 2;
    EXPECT_FALSE(ECUtils::fromByteArray(compressed, 256));
    // Both arrays start with 4, so the length alone decides: 64 is one byte short of 65, and 97
    // fits a 384-bit field, not this one.
    EXPECT_FALSE(ECUtils::fromByteArray(Bytes(64, 4), 256));
    EXPECT_FALSE(ECUtils::fromByteArray(Bytes(97, 4), 256));
    // Curve names are matched exactly and by case. prime256v1 names the same curve as secp256r1
    // but is refused here, although the public key class accepts it in the next test.
    for (const char* bad : {"prime256v1", "SECP256R1", "P-256"}) {
        try {
            ECUtils::createHeadForNamedCurve(bad, Bytes(65, 4));
            FAIL();
        } catch (const IllegalStateException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unsupported named curve ") + bad);
        }
    }
    EXPECT_THROW(ECUtils::createHeadForNamedCurve("nistp256", Bytes{}), IndexOutOfBoundsException);
}

TEST(ECUtilsTest, PrivateScalarWithOrWithoutLeadingZero) {
    const ProviderKey pair = ProviderKey::generate("EC", 0, "P-256");
    // The fixed width of 32 keeps the scalar's length steady even when the random value is small.
    // The padded copy is then 33 bytes, as in a signed big-integer encoding, and must decode to an
    // equal key.
    Bytes scalar = pair.bigParam("priv").toUnsignedByteArray(32);
    Bytes padded{0};
    padded.insert(padded.end(), scalar.begin(), scalar.end());
    const ProviderKey pub =
        ECUtils::decodeKey(ECUtils::toByteArray(ECUtils::getPoint(pair), 256).value(), "secp256r1");
    const ProviderKey a = ECUtils::decodePrivateKey(scalar, pub);
    const ProviderKey b = ECUtils::decodePrivateKey(padded, pub);
    EXPECT_TRUE(a.equals(b));
    const Ssh2EcdsaSha2NistPrivateKey signer(a, "secp256r1");
    const Ssh2EcdsaSha2NistPublicKey verifier(pub, "prime256v1");
    const Bytes data = test::bytesOf("scalar");
    // The RSA name handed to sign does not stop the signature from verifying, so an EC signer must
    // not choose its hash from that argument.
    EXPECT_TRUE(verifier.verifySignature(signer.sign(data, "rsa-sha2-512"), data));
}

TEST(Ssh2EcdsaSha2NistPublicKeyTest, CurveComesFromTheClass) {
    const Bytes blob = test::pubLine("ecdsa256.pub").blob;
    ByteArrayReader r(blob);
    r.readString();
    r.readString();
    const Bytes q = r.readBinaryString();
    ByteArrayWriter other;
    other.writeString("ecdsa-sha2-nistp256");
    // The curve field contradicts both the algorithm name and the point. Decoding still succeeds
    // and encoding restores the nistp256 blob, so the field's text must not be kept.
    other.writeString("nistp384");
    other.writeBinaryString(q);
    Ssh2EcdsaSha2Nist256PublicKey key;
    key.init(other.view(), 0, static_cast<int>(other.size()));
    EXPECT_EQ(key.getEncoded(), blob);
    EXPECT_EQ(key.hashCode(), SshPublicKeyFileFactory::decodeSSH2PublicKey(blob)->hashCode());
    // A key that was never initialised must still hash, giving 31, instead of failing on its
    // missing point.
    EXPECT_EQ(Ssh2EcdsaSha2Nist384PublicKey().hashCode(), 31);

    // One point lacks its marker byte and the other has the compressed shape. Both must surface as
    // the same general decoding error.
    for (Bytes bad : {Bytes(q.begin() + 1, q.end()), Bytes(33, 2)}) {
        ByteArrayWriter w;
        w.writeString("ecdsa-sha2-nistp256");
        w.writeString("nistp256");
        w.writeBinaryString(bad);
        Ssh2EcdsaSha2Nist256PublicKey k;
        try {
            k.init(w.view(), 0, static_cast<int>(w.size()));
            FAIL();
        } catch (const SshException& e) {
            EXPECT_STREQ(e.what(), "Failed to decode public key blob");
            EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
        }
    }
    for (const char* bad : {"prime384v1", "NISTP256", "P-256"}) {
        EXPECT_THROW(Ssh2EcdsaSha2NistPublicKey(ProviderKey(), bad), IOException) << bad;
    }
}

TEST(Ssh2EcdsaSha2NistPublicKeyTest, WrappedNameMustMatch) {
    const SshKeyPair pair = JCEComponentManager::generateEcdsaKeyPair(256);
    const Bytes data = test::bytesOf("ecdsa");
    const Bytes body = pair.getPrivateKey()->sign(data, "ignored");
    EXPECT_TRUE(pair.getPublicKey()->verifySignature(body, data));
    EXPECT_TRUE(pair.getPublicKey()->verifySignature(
        pair.sign(nullptr, "ecdsa-sha2-nistp256", data), data));
    Bytes changed = data;
    // One flipped bit in the data gives false; exceptions are kept for signatures whose wrapping
    // is wrong.
    changed[0] ^= 1;
    EXPECT_FALSE(pair.getPublicKey()->verifySignature(body, changed));
    // A bare body whose r is 19 bytes long reads like a wrapped one; its "name" then differs.
    ByteArrayWriter r19;
    // The name ecdsa-sha2-nistp256 has 19 characters, so a first string of 19 bytes is taken for a
    // name and the mismatch throws instead of returning false.
    r19.writeBinaryString(Bytes(19, 0x11));
    r19.writeBinaryString(Bytes(20, 0x22));
    try {
        pair.getPublicKey()->verifySignature(r19.view(), data);
        FAIL();
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::JCE_ERROR);
    }
    ByteArrayWriter wrong;
    // The body inside is valid for this key and the wrong name has the right length, so the name's
    // text alone causes the refusal. The exact message sits in the nested cause.
    wrong.writeString("ecdsa-sha2-nistp384");
    wrong.writeBinaryString(body);
    try {
        pair.getPublicKey()->verifySignature(wrong.view(), data);
        FAIL();
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::JCE_ERROR);
        try {
            std::rethrow_exception(e.cause());
        } catch (const SshException& cause) {
            EXPECT_STREQ(cause.what(), "The encoded signature is not ECDSA");
        }
    }
}

}  // namespace
}  // namespace tarnwell::ssh
