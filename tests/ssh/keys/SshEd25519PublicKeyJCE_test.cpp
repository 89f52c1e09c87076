/*
 * Checks Ed448 and Ed25519 keys: building them from seeds and raw bytes, signing, verifying and
 * reading key blobs. For Ed448 the openssl tool is the reference, and since EdDSA is deterministic
 * the two signatures can be compared byte for byte. For Ed25519 the cases look at the different
 * errors init gives, how a private key takes its seed from longer input, and how verifySignature
 * separates a bare body from a named blob.
 */
#include "ssh/keys/SshEd25519PublicKeyJCE.h"

#include <gtest/gtest.h>

#include "KeyFixtures.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/SshEd25519PrivateKeyJCE.h"
#include "ssh/keys/SshPublicKeyFileFactory.h"

namespace tarnwell::ssh {
namespace {

using test::Bytes;

// Ed448 against openssl pkeyutl -rawin, both ways, with the fixture key.
TEST(SshEd448Test, SignaturesBothWaysWithOpenssl) {
    test::TempDir dir;
    const auto pem = test::fixture("ed448.pem");
    ASSERT_EQ(test::run("openssl pkey -in " + pem.string() + " -outform DER -out " +
                        (dir / "k.der").string())
                  .status,
              0);
    // The public half goes to its own file for the openssl verification further down.
    ASSERT_EQ(test::run("openssl pkey -in " + pem.string() + " -pubout -out " +
                        (dir / "pub.pem").string())
                  .status,
              0);
    const Bytes der = test::readBytes(dir / "k.der");
    // The DER is a 16-byte PKCS#8 header followed by the 57-byte seed. The size is checked first
    // because the next step cuts at a fixed offset.
    ASSERT_EQ(der.size(), 73u);
    const Bytes seed(der.begin() + 16, der.end());
    const SshEd448PrivateKeyJCE priv(seed);
    EXPECT_EQ(priv.getSeed(), seed);

    const std::string message = "ed448 message";
    test::writeBytes(dir / "msg", message);
    ASSERT_EQ(test::run("openssl pkeyutl -sign -rawin -inkey " + pem.string() + " -in " +
                        (dir / "msg").string() + " -out " + (dir / "theirs.sig").string())
                  .status,
              0);
    const Bytes theirs = test::readBytes(dir / "theirs.sig");
    // An Ed448 signature is two parts of 57 bytes each.
    ASSERT_EQ(theirs.size(), 114u);
    // The name passed to sign has no effect here; the output still equals the openssl signature.
    const Bytes ours = priv.sign(test::bytesOf(message), "anything");
    EXPECT_EQ(ours, theirs) << "EdDSA is deterministic";
    test::writeBytes(dir / "ours.sig", std::string(ours.begin(), ours.end()));
    const auto check =
        test::run("openssl pkeyutl -verify -rawin -pubin -inkey " + (dir / "pub.pem").string() +
                  " -in " + (dir / "msg").string() + " -sigfile " + (dir / "ours.sig").string());
    EXPECT_EQ(check.status, 0) << check.output;

    // Built from the seed just to obtain the 57 raw public bytes. The checks below use a key made
    // from those bytes alone, so they don't lean on the private half.
    SshEd448PublicKeyJCE pub(ProviderKey::rawPrivate("ED448", seed));
    const Bytes raw = pub.decodeJCEKey();
    ASSERT_EQ(raw.size(), 57u);
    SshEd448PublicKeyJCE fromRaw(raw);
    EXPECT_TRUE(fromRaw.verifySignature(theirs, test::bytesOf(message)));
    ByteArrayWriter wrapped;
    wrapped.writeString("ssh-ed448");
    wrapped.writeBinaryString(theirs);
    // The same openssl signature must pass both bare and wrapped with its name.
    EXPECT_TRUE(fromRaw.verifySignature(wrapped.view(), test::bytesOf(message)));
    const auto decoded = SshPublicKeyFileFactory::decodeSSH2PublicKey(fromRaw.getEncoded());
    EXPECT_EQ(decoded->getAlgorithm(), "ssh-ed448");
    EXPECT_TRUE(decoded->equals(fromRaw));
}

TEST(SshEd25519Test, BlobsSeedsAndFailures) {
    const Bytes blob = test::pubLine("ed25519.pub").blob;
    const auto key = SshPublicKeyFileFactory::decodeSSH2PublicKey(blob);
    EXPECT_EQ(key->getPriority(), 9999);
    EXPECT_EQ(key->getSecurityLevel(), SecurityLevel::PARANOID);
    // The text is "SHA256:" with 7 characters plus 43 of Base64.
    EXPECT_EQ(key->getFingerprint().size(), 50u);

    ByteArrayWriter other;
    other.writeString("ssh-ed448");
    // The blob is well formed for Ed448, so the name is what the Ed25519 key objects to.
    other.writeBinaryString(Bytes(57, 1));
    SshEd25519PublicKeyJCE k;
    test::CapturingContext log;
    Log::setupCurrentContext(log);
    try {
        k.init(other.view(), 0, static_cast<int>(other.size()));
        FAIL();
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "The encoded key is not ed25519");
        EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
    }
    // This count is taken before the second init, because the next failure does write the message.
    EXPECT_EQ(log.count("Failed to initialise public key"), 0) << "a wrong name is not logged";
    ByteArrayWriter shortKey;
    shortKey.writeString("ssh-ed25519");
    // The name is right but the key is one byte short of 32. This gives a different message from
    // the wrong name and, unlike it, a log entry.
    shortKey.writeBinaryString(Bytes(31, 1));
    try {
        k.init(shortKey.view(), 0, static_cast<int>(shortKey.size()));
        FAIL();
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Failed to read encoded key data");
    }
    Log::clearCurrentContext();
    EXPECT_EQ(log.count("Failed to initialise public key"), 1);

    // Stands in for the 64-byte OpenSSH form, seed first and public key after it. The second half
    // here is just a pattern, so the equality below shows that only the first 32 bytes count.
    Bytes openssh(64);
    for (std::size_t i = 0; i < openssh.size(); ++i) {
        openssh[i] = static_cast<std::uint8_t>(i * 7);
    }
    const SshEd25519PrivateKeyJCE a(openssh, {});
    const SshEd25519PrivateKeyJCE b(Bytes(openssh.begin(), openssh.begin() + 32), {});
    EXPECT_EQ(a.getSeed(), Bytes(openssh.begin(), openssh.begin() + 32));
    EXPECT_TRUE(a.equals(b));
    EXPECT_EQ(a.hashCode(), b.hashCode());
    // 31 bytes can't fill the 32-byte seed.
    EXPECT_THROW(SshEd25519PrivateKeyJCE(Bytes(31, 0), {}), IndexOutOfBoundsException);

    // Deterministic, whatever name is asked for; the blob's 11-byte name is not compared; a
    // changed data byte is refused.
    SshEd25519PublicKeyJCE signer(ProviderKey::rawPrivate("ED25519", a.getSeed()));
    const Bytes good = a.sign(test::bytesOf("x"), "");
    EXPECT_EQ(a.sign(test::bytesOf("x"), "rsa-sha2-512"), good);
    ByteArrayWriter renamed;
    // Eleven characters, as many as "ssh-ed25519", so the blob has the same layout and differs in
    // the letters alone.
    renamed.writeString("ssh-xyz1234");
    renamed.writeBinaryString(good);
    EXPECT_TRUE(signer.verifySignature(renamed.view(), test::bytesOf("x")));
    EXPECT_TRUE(signer.verifySignature(good, test::bytesOf("x")));
    EXPECT_FALSE(signer.verifySignature(good, test::bytesOf("y")));

    // A bare 64-byte body that starts 00 00 00 0B is read as a blob and fails.
    Bytes body = a.sign(test::bytesOf("x"), "");
    // These four bytes now look like the length of an 11-byte name. They also overwrite part of
    // the signature, so accepting it would be wrong under either reading.
    body[0] = body[1] = body[2] = 0;
    body[3] = 11;
    SshEd25519PublicKeyJCE pub(ProviderKey::rawPrivate("ED25519", a.getSeed()));
    // Starts as true so that the final check passes only after a false result or a JCE_ERROR
    // exception.
    bool verified = true;
    try {
        verified = pub.verifySignature(body, test::bytesOf("x"));
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::JCE_ERROR);
        verified = false;
    }
    EXPECT_FALSE(verified);
    // Two bytes are too few for a signature and for the length field of a blob, so this raises
    // instead of returning false.
    EXPECT_THROW(pub.verifySignature(Bytes{1, 2}, test::bytesOf("x")), SshException);
}

}  // namespace
}  // namespace tarnwell::ssh
