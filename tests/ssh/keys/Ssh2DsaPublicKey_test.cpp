/*
 * Checks DSA public keys against signatures made by the matching private key, using a freshly
 * generated key. A signature may arrive as a bare body, r followed by s, or as a blob that puts
 * the name "ssh-dss" in front, and the same verifySignature call has to tell them apart. The cases
 * cover both forms, padded widths, a wrong name and a length that fits both readings. A second
 * test feeds an RSA blob to init and follows the chained exception.
 */
#include "ssh/keys/Ssh2DsaPublicKey.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>

#include "KeyFixtures.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/Ssh2DsaPrivateKey.h"
#include "ssh/keys/SshPublicKeyFileFactory.h"

namespace tarnwell::ssh {
namespace {

using test::Bytes;

TEST(Ssh2DsaPublicKeyTest, BlobAndFixedWidthBodies) {
    const ProviderKey k = test::generateDsaKey();
    const BigInteger p = k.bigParam(OSSL_PKEY_PARAM_FFC_P), q = k.bigParam(OSSL_PKEY_PARAM_FFC_Q),
                     g = k.bigParam(OSSL_PKEY_PARAM_FFC_G), y = k.bigParam(OSSL_PKEY_PARAM_PUB_KEY),
                     x = k.bigParam(OSSL_PKEY_PARAM_PRIV_KEY);
    // The private key gets all the domain parameters together with both x and y, and supplies the
    // public key tested below.
    const Ssh2DsaPrivateKey priv(p, q, g, x, y);
    const auto& pub = *priv.getPublicKey();
    EXPECT_EQ(pub.getQ(), q);
    const Bytes blob = pub.getEncoded();
    ByteArrayReader r(blob);
    EXPECT_EQ(r.readString(), "ssh-dss");
    EXPECT_EQ(r.readBigInteger(), p);
    const auto decoded = SshPublicKeyFileFactory::decodeSSH2PublicKey(blob);
    EXPECT_TRUE(decoded->equals(pub));

    test::CapturingContext log;
    Log::setupCurrentContext(log);
    bool sawHighR = false;
    // The first data byte changes each round, giving forty different messages and so a spread of r
    // values.
    for (int i = 0; i < 40; ++i) {
        const Bytes data{static_cast<std::uint8_t>(i), 1, 2};
        const Bytes body = priv.sign(data, "");
        // r and s each take exactly 20 bytes, with zeros in front if the number is shorter. The
        // split further down relies on this.
        ASSERT_EQ(body.size(), 40u);
        EXPECT_TRUE(pub.verifySignature(body, data));
        ByteArrayWriter blobSig;
        blobSig.writeString("ssh-dss");
        blobSig.writeBinaryString(body);
        EXPECT_TRUE(pub.verifySignature(blobSig.view(), data));
        Bytes changed = data;
        changed[0] ^= 0x80;
        EXPECT_FALSE(pub.verifySignature(body, changed));
        // The first body byte is the top byte of r. From 0x80 up, DER puts a 00 in front to keep
        // the integer positive, which makes 21 bytes out of 20.
        sawHighR = sawHighR || body[0] >= 0x80;
    }
    // Detached before the later calls, so the counts below cover just the loop's signing and
    // verifying.
    Log::clearCurrentContext();
    // r < q, so how often its top bit is set depends on q; when it was, the DER had 21 bytes.
    if (sawHighR) {
        EXPECT_GT(log.count(" len=21 numSize=20"), 0)
            << "an r with its top bit set is 21 DER bytes";
    }
    EXPECT_GT(log.count("Encoded Signature: 30"), 0);

    // This body is valid for the data, so in the next case the name "ssh-rsa" is the one thing
    // wrong.
    const Bytes body = priv.sign(Bytes{1}, "");
    ByteArrayWriter rsaNamed;
    rsaNamed.writeString("ssh-rsa");
    rsaNamed.writeBinaryString(body);
    try {
        pub.verifySignature(rsaNamed.view(), Bytes{1});
        FAIL();
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::JCE_ERROR);
    }
    // Taken as a blob, the first four bytes would announce a name of 0x11111111 bytes, far more
    // than the 41 present.
    EXPECT_THROW(pub.verifySignature(Bytes(41, 0x11), Bytes{1}), SshException);

    // Bodies are split in the middle whatever their width: zero bytes in front of r or s leave
    // the values, and so the verdict, unchanged. 56 and 64 bytes are bare bodies; a blob's body
    // of 42 bytes is split 21 + 21.
    const Bytes rPart(body.begin(), body.begin() + 20), sPart(body.begin() + 20, body.end());
    // Puts zeros in front of each half separately. join(8, 8) gives 28 + 28 = 56 bytes and
    // join(12, 12) gives 32 + 32 = 64.
    auto join = [&](std::size_t rPad, std::size_t sPad) {
        Bytes out(rPad, 0);
        out.insert(out.end(), rPart.begin(), rPart.end());
        out.insert(out.end(), sPad, 0);
        out.insert(out.end(), sPart.begin(), sPart.end());
        return out;
    };
    EXPECT_TRUE(pub.verifySignature(join(8, 8), Bytes{1}));
    EXPECT_TRUE(pub.verifySignature(join(12, 12), Bytes{1}));
    auto named = [](const Bytes& wide) {
        ByteArrayWriter w;
        w.writeString("ssh-dss");
        w.writeBinaryString(wide);
        return w.toByteArray();
    };
    EXPECT_TRUE(pub.verifySignature(named(join(1, 1)), Bytes{1}));
    // A blob with a 41-byte body is 56 bytes long, so it is read as a bare body and fails.
    const Bytes blob56 = named(join(0, 1));
    ASSERT_EQ(blob56.size(), 56u);
    // Starts as true so that the test passes only if the call returns false or throws; either
    // counts as a refusal.
    bool verified = true;
    try {
        verified = pub.verifySignature(blob56, Bytes{1});
    } catch (const SshException&) {
        verified = false;
    }
    EXPECT_FALSE(verified);
}

TEST(Ssh2DsaPublicKeyTest, WrongNameIsTheCause) {
    const Bytes rsa = test::pubLine("rsa2048.pub").blob;
    Ssh2DsaPublicKey key;
    try {
        key.init(rsa, 0, static_cast<int>(rsa.size()));
        FAIL();
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Failed to obtain DSA key instance from JCE");
        try {
            // The outer message is general and the real reason sits in the cause, so it is
            // rethrown to reach its text. The cause must be set, because std::rethrow_exception
            // needs a non-null pointer.
            std::rethrow_exception(e.cause());
        } catch (const SshException& cause) {
            EXPECT_STREQ(cause.what(), "The encoded key is not DSA");
        }
    }
}

}  // namespace
}  // namespace tarnwell::ssh
