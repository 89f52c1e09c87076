/*
 * Signatures cross between the key classes and the ssh-keygen program in both directions, and
 * broken or incomplete input must be refused. The cross checks share one layout: the message is
 * hashed into an SSHSIG record under the namespace "test", and the key signs that record, not the
 * message. The helpers in SshSig.h build the record, wrap the signature blob in armor and run
 * ssh-keygen on files in a temporary directory. The remaining tests do not call ssh-keygen; they
 * check truncation, pair equality, size errors and the exact blob bytes.
 */
#include "ssh/keys/SshKeyPair.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/dsa.h>

#include "KeyFixtures.h"
#include "SshSig.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/keys/Ssh2DsaPrivateKey.h"
#include "ssh/keys/SshPublicKeyFileFactory.h"

namespace tarnwell::ssh {
namespace {

using test::Bytes;

// ssh-keygen signs, our public-key classes verify; one flipped byte fails.
TEST(SshKeyPairTest, OurKeysVerifySshKeygenSignatures) {
    struct Case {
        const char* key;
        // The first string inside the signature blob. For RSA it names the hash scheme, so it
        // differs from the key's own name, ssh-rsa.
        const char* signatureName;
    } cases[] = {{"rsa3072", "rsa-sha2-512"},         {"ecdsa256", "ecdsa-sha2-nistp256"},
                 {"ecdsa384", "ecdsa-sha2-nistp384"}, {"ecdsa521", "ecdsa-sha2-nistp521"},
                 {"ed25519", "ssh-ed25519"},          {"dsa", "ssh-dss"}};
    // One directory serves all cases: sshKeygenSign overwrites the key and message files and
    // deletes the old msg.sig, so a failed run cannot leave an earlier signature to be read.
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string message = std::string("message for ") + c.key;
        const test::SshSig sig = test::sshKeygenSign(dir, c.key, message);
        ByteArrayReader r(sig.signature);
        EXPECT_EQ(r.readString(), c.signatureName);
        const auto key = SshPublicKeyFileFactory::decodeSSH2PublicKey(sig.publicKey);
        EXPECT_EQ(key->getEncoded(), test::pubLine(std::string(c.key) + ".pub").blob);
        const Bytes data = test::sshSigSignedData("test", test::bytesOf(message));
        EXPECT_TRUE(key->verifySignature(sig.signature, data));
        Bytes other = data;
        // The record is 96 bytes: 6 for the magic, 8 for the namespace, 4 for the empty string, 10
        // for the hash name and 68 for the digest with its length. Byte 48 is therefore inside the
        // digest, which starts at 32.
        other[other.size() / 2] ^= 1;
        EXPECT_FALSE(key->verifySignature(sig.signature, other));
    }
}

// Pairs we generate sign; ssh-keygen -Y check-novalidate accepts the signatures.
TEST(SshKeyPairTest, SshKeygenVerifiesOurSignatures) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to this plain pointer, so a key is made inside the
        // loop, under the trace of its own case.
        SshKeyPair (*generate)();
    } cases[] = {
        {"ssh-ed25519", [] { return JCEComponentManager::generateEd25519KeyPair(); }},
        {"ecdsa-sha2-nistp256", [] { return JCEComponentManager::generateEcdsaKeyPair(256); }},
        {"ecdsa-sha2-nistp384", [] { return JCEComponentManager::generateEcdsaKeyPair(384); }},
        {"ecdsa-sha2-nistp521", [] { return JCEComponentManager::generateEcdsaKeyPair(521); }},
        {"rsa-sha2-512", [] { return JCEComponentManager::generateRsaKeyPair(2048); }},
        {"ssh-dss",
         [] {
             const ProviderKey k = test::generateDsaKey();
             auto priv = JCEComponentManager::createDsaPrivateKey(
                 k.bigParam(OSSL_PKEY_PARAM_FFC_P), k.bigParam(OSSL_PKEY_PARAM_FFC_Q),
                 k.bigParam(OSSL_PKEY_PARAM_FFC_G), k.bigParam(OSSL_PKEY_PARAM_PRIV_KEY),
                 k.bigParam(OSSL_PKEY_PARAM_PUB_KEY));
             return SshKeyPair(priv, priv->getPublicKey());
         }},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SshKeyPair pair = c.generate();
        const std::string message = std::string("ours, ") + c.name;
        const Bytes data = test::sshSigSignedData("test", test::bytesOf(message));
        const Bytes sig = pair.sign(pair.getPublicKey().get(), c.name, data);
        EXPECT_TRUE(pair.getPublicKey()->verifySignature(sig, data));
        // ssh-keygen gets the plain message and rebuilds the signed record itself, so a wrong
        // layout on our side would fail here even though our own verify call passes.
        EXPECT_TRUE(test::sshKeygenAccepts(dir, pair.getPublicKey()->getEncoded(), sig, message));
        EXPECT_FALSE(
            test::sshKeygenAccepts(dir, pair.getPublicKey()->getEncoded(), sig, message + "!"));
    }
}

// Every prefix of a valid signature blob, and the blob with its body cut, is refused: false or
// SshException, never true and never another failure.
TEST(SshKeyPairTest, TruncatedSignaturesAreRefused) {
    const SshKeyPair pairs[] = {JCEComponentManager::generateEd25519KeyPair(),
                                JCEComponentManager::generateEd448KeyPair(),
                                JCEComponentManager::generateEcdsaKeyPair(384),
                                JCEComponentManager::generateRsaKeyPair(1024)};
    const Bytes data = test::bytesOf("truncation");
    for (const SshKeyPair& pair : pairs) {
        const std::string name = pair.getPublicKey()->getSigningAlgorithm();
        SCOPED_TRACE(name);
        const Bytes sig = pair.sign(nullptr, name, data);
        for (std::size_t n = 0; n < sig.size(); ++n) {
            const Bytes prefix(sig.begin(), sig.begin() + n);
            // Reset for each prefix: an SshException leaves it false and counts as a refusal,
            // while another exception type escapes and fails the test.
            bool verified = false;
            try {
                verified = pair.getPublicKey()->verifySignature(prefix, data);
            } catch (const SshException&) {
            }
            // RSA accepts a body with leading zeros stripped, never a shorter wrapped blob.
            EXPECT_FALSE(verified) << n;
        }
    }
}

TEST(SshKeyPairTest, EqualityNeedsBothHalves) {
    const SshKeyPair a = JCEComponentManager::generateEd25519KeyPair();
    const SshKeyPair same(a.getPrivateKey(), a.getPublicKey());
    EXPECT_TRUE(a.equals(same));
    EXPECT_EQ(a.hashCode(), same.hashCode());
    EXPECT_FALSE(a.equals(JCEComponentManager::generateEd25519KeyPair()));
    const SshKeyPair half(a.getPrivateKey(), nullptr);
    // equals is not reflexive for a pair that lacks a half, so such a pair could not be found
    // again in a hashed container.
    EXPECT_FALSE(half.equals(half));
    EXPECT_THROW(SshKeyPair().sign(nullptr, "ssh-ed25519", Bytes{}), IllegalStateException);
}

TEST(SshKeyPairTest, GeneratorsReportBadSizes) {
    try {
        JCEComponentManager::generateEcdsaKeyPair(255);
        FAIL();
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::BAD_API_USAGE);
        EXPECT_STREQ(e.what(), "Unsupported size 255 for ECDSA key (256,384,521 supported)");
    }
    const SshKeyPair rsa = JCEComponentManager::generateRsaKeyPair(3072);
    EXPECT_EQ(rsa.getPublicKey()->getBitLength(), 3072);
    EXPECT_EQ(rsa.getPublicKey()->getAlgorithm(), "ssh-rsa");
    const Bytes data = test::bytesOf("data");
    // verifySignature takes no algorithm argument, so the name at the front of the blob is what
    // tells it which of the three schemes to check.
    for (const char* name : {"ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"}) {
        EXPECT_TRUE(rsa.getPublicKey()->verifySignature(rsa.sign(nullptr, name, data), data))
            << name;
        // The blob is the name, then exactly the private key's body (PKCS#1 v1.5 is
        // deterministic, so the two bodies are the same bytes).
        ByteArrayWriter expected;
        expected.writeString(name);
        expected.writeBinaryString(rsa.getPrivateKey()->sign(data, name));
        EXPECT_EQ(rsa.sign(nullptr, name, data), expected.toByteArray()) << name;
    }
}

}  // namespace
}  // namespace tarnwell::ssh
