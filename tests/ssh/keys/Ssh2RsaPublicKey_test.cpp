/*
 * Checks RSA public keys under the names "ssh-rsa", "rsa-sha2-256" and "rsa-sha2-512", against the
 * project's own private keys and the ssh-keygen and openssl command-line tools. The key blob is
 * the same for all three names, so what differs is the digest used for a signature. A signature
 * blob carries a name that is weighed against the key's, while a bare body has none and is read
 * with the key's own. Further cases cover bodies that lost a leading zero, verbose logging and
 * malformed input.
 */
#include "ssh/keys/Ssh2RsaPublicKey.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstring>

#include "KeyTestSupport.h"
#include "SshSig.h"
#include "ssh/common/Base64.h"
#include "ssh/common/Log.h"
#include "ssh/common/Properties.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/keys/Ssh2RsaPrivateKey.h"
#include "ssh/keys/SshPublicKeyFileFactory.h"

namespace tarnwell::ssh {
namespace {

using test::Bytes;

// Takes the second blank-separated field of the .pub line and ignores a trailing comment. value()
// throws if the text isn't valid Base64.
Bytes pubBlob(const std::string& name) {
    std::istringstream in(test::readText(test::fixture(name + ".pub")));
    std::string alg, b64;
    in >> alg >> b64;
    return Base64::decode(b64).value();
}

// The fixture's private key as PEM (ssh-keygen converts a copy), and its public half.
std::filesystem::path pemKey(const test::TempDir& dir, const std::string& name) {
    const auto path = dir / (name + ".pem");
    // ssh-keygen -p rewrites the key file in place, so it works on a copy and the fixture stays as
    // it was.
    std::filesystem::copy_file(test::fixture(name + ".key"), path);
    // ssh-keygen refuses a private key file that other users can read, and the copy may carry over
    // wider permissions from the fixture.
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(test::run("ssh-keygen -q -p -N '' -m PEM -f " + path.string()).status, 0);
    return path;
}

// Reads a key file written by pemKey. The EVP_PKEY is handed to adopt and not freed here.
ProviderKey loadPem(const std::filesystem::path& path) {
    FILE* f = fopen(path.c_str(), "r");
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return ProviderKey::adopt(key);
}

TEST(Ssh2RsaPublicKeyTest, OneBlobThreeNames) {
    const Bytes blob = pubBlob("rsa2048");
    // With no name given, the blob's own "ssh-rsa" decides the key type.
    auto plain = SshPublicKeyFileFactory::decodeSSH2PublicKey(blob);
    EXPECT_EQ(plain->getAlgorithm(), "ssh-rsa");
    EXPECT_EQ(plain->getBitLength(), 2048);
    // A signature is as long as the modulus: 2048 / 8 = 256 bytes.
    EXPECT_EQ(dynamic_cast<Ssh2RsaPublicKey&>(*plain).getSignatureLength(), 256);
    for (const char* name : {"rsa-sha2-256", "rsa-sha2-512"}) {
        auto named = SshPublicKeyFileFactory::decodeSSH2PublicKey(name, blob);
        EXPECT_EQ(named->getAlgorithm(), name);
        EXPECT_EQ(named->getSigningAlgorithm(), name);
        // The encoded form keeps "ssh-rsa" inside whichever signing name the key was decoded
        // under.
        EXPECT_EQ(named->getEncoded(), blob);
        // Equality looks at the key and not at the name, in both directions, so the hash codes
        // have to agree too.
        EXPECT_TRUE(named->equals(*plain));
        EXPECT_TRUE(plain->equals(*named));
        EXPECT_EQ(named->hashCode(), plain->hashCode());
    }
    EXPECT_EQ(plain->getPriority(), 1000);
    EXPECT_EQ(plain->getSecurityLevel(), SecurityLevel::WEAK);

    ByteArrayWriter renamed;
    renamed.writeString("rsa-sha2-256");
    // Skips the old name, 4 length bytes plus the 7 characters of "ssh-rsa", and keeps the key
    // numbers. Even the SHA-512 class wants "ssh-rsa" inside the blob.
    renamed.write(std::span(blob).subspan(11));
    Ssh2RsaPublicKeySHA512 key;
    try {
        key.init(renamed.view(), 0, static_cast<int>(renamed.size()));
        FAIL();
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "The encoded key is not ssh-rsa");
        EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
    }
}

TEST(Ssh2RsaPublicKeyTest, VerifiesSshKeygenSignatures) {
    test::TempDir dir;
    const std::string message = "signed by ssh-keygen";
    const test::SshSig sig = test::sshKeygenSign(dir, "rsa2048", message);
    // In the SSHSIG format the signature covers a structure holding the namespace and a hash of
    // the message, not the message itself, so that structure is what gets verified.
    const Bytes data = test::sshSigSignedData("test", test::bytesOf(message));
    ByteArrayReader r(sig.signature);
    EXPECT_EQ(r.readString(), "rsa-sha2-512");

    const Bytes blob = pubBlob("rsa2048");
    // A plain "ssh-rsa" key follows the name inside the signature, here "rsa-sha2-512", and picks
    // the digest from it.
    EXPECT_TRUE(
        SshPublicKeyFileFactory::decodeSSH2PublicKey(blob)->verifySignature(sig.signature, data));
    EXPECT_TRUE(SshPublicKeyFileFactory::decodeSSH2PublicKey("rsa-sha2-512", blob)
                    ->verifySignature(sig.signature, data));
    // A SHA-2 key refuses a signature under another name instead of following it.
    EXPECT_FALSE(SshPublicKeyFileFactory::decodeSSH2PublicKey("rsa-sha2-256", blob)
                     ->verifySignature(sig.signature, data));
    Bytes changed = data;
    // One flipped bit in the signed data shows that the acceptance above depends on the content.
    changed.back() ^= 1;
    EXPECT_FALSE(SshPublicKeyFileFactory::decodeSSH2PublicKey(blob)->verifySignature(sig.signature,
                                                                                     changed));
}

TEST(Ssh2RsaPublicKeyTest, SshKeygenAcceptsOurSignatures) {
    test::TempDir dir;
    const SshKeyPair pair = JCEComponentManager::generateRsaKeyPair(2048);
    const std::string message = "signed by us";
    const Bytes data = test::sshSigSignedData("test", test::bytesOf(message));
    const Bytes blob = pair.getPublicKey()->getEncoded();
    for (const char* name : {"rsa-sha2-256", "rsa-sha2-512"}) {
        // The name chooses the digest, while the key pair stays the same for both rounds.
        const Bytes sig = pair.sign(pair.getPublicKey().get(), name, data);
        EXPECT_TRUE(test::sshKeygenAccepts(dir, blob, sig, message)) << name;
        Bytes bad = sig;
        // The last byte belongs to the signature value, so the name and the lengths in the blob
        // stay intact and the refusal comes from the signature check.
        bad.back() ^= 0x40;
        EXPECT_FALSE(test::sshKeygenAccepts(dir, blob, bad, message)) << name;
    }
}

// Bare bodies against openssl dgst, for "ssh-rsa" (SHA-1) and "rsa-sha2-256".
TEST(Ssh2RsaPublicKeyTest, BareBodiesAgainstOpensslDgst) {
    test::TempDir dir;
    const auto pem = pemKey(dir, "rsa2048");
    // openssl dgst -verify needs the public half in its own file.
    ASSERT_EQ(
        test::run("openssl rsa -in " + pem.string() + " -pubout -out " + (dir / "pub.pem").string())
            .status,
        0);
    const std::string message = "openssl interop";
    test::writeBytes(dir / "msg", message);
    const Ssh2RsaPrivateCrtKey priv(loadPem(pem));
    const Bytes blob = pubBlob("rsa2048");
    struct Case {
        const char* name;
        const char* digest;
    } cases[] = {{"ssh-rsa", "-sha1"}, {"rsa-sha2-256", "-sha256"}};
    for (const auto& c : cases) {
        const auto sigPath = (dir / "theirs.sig").string();
        ASSERT_EQ(test::run(std::string("openssl dgst ") + c.digest + " -sign " + pem.string() +
                            " -out " + sigPath + " " + (dir / "msg").string())
                      .status,
                  0);
        const Bytes theirs = test::readBytes(sigPath);
        // The key is decoded under the name of the case because the bare body from openssl doesn't
        // say which digest was used.
        auto key = SshPublicKeyFileFactory::decodeSSH2PublicKey(c.name, blob);
        EXPECT_TRUE(key->verifySignature(theirs, test::bytesOf(message))) << c.name;

        // The private key's sign returns the bare body without a name, so it can be compared with
        // the openssl output byte by byte.
        const Bytes ours = priv.sign(test::bytesOf(message), c.name);
        EXPECT_EQ(ours, theirs) << "PKCS#1 v1.5 is deterministic";
        test::writeBytes(dir / "ours.sig", std::string(ours.begin(), ours.end()));
        const auto check = test::run(std::string("openssl dgst ") + c.digest + " -verify " +
                                     (dir / "pub.pem").string() + " -signature " +
                                     (dir / "ours.sig").string() + " " + (dir / "msg").string());
        EXPECT_EQ(check.status, 0) << check.output;
    }
    // A bare SHA-256 body is read with the key's own name: "ssh-rsa" checks SHA-1 and fails.
    const Bytes sha256 = priv.sign(test::bytesOf(message), "rsa-sha2-256");
    EXPECT_FALSE(SshPublicKeyFileFactory::decodeSSH2PublicKey(blob)->verifySignature(
        sha256, test::bytesOf(message)));
}

TEST(Ssh2RsaPublicKeyTest, ShortBodiesArePaddedAndMalformedOnesRaise) {
    const SshKeyPair pair = JCEComponentManager::generateRsaKeyPair(1024);
    const auto& pub = dynamic_cast<const Ssh2RsaPublicKey&>(*pair.getPublicKey());
    // The loop writes its counter into the first bytes of this buffer, so each round signs a
    // different message.
    Bytes data(16, 0);
    Bytes body;
    // Looks for a signature whose first byte is zero. With a 1024-bit modulus roughly one in a
    // hundred or two has it, so 20000 rounds are ample. After the break, data and body still
    // belong together.
    for (int i = 0; i < 20000; ++i) {
        std::memcpy(data.data(), &i, sizeof i);
        body = pair.getPrivateKey()->sign(data, "ssh-rsa");
        if (body[0] == 0) {
            break;
        }
    }
    ASSERT_EQ(body[0], 0);
    // Drops the zero and leaves 127 of the 128 bytes, the form a signer produces when it writes
    // the number without its leading zeros.
    const Bytes stripped(body.begin() + 1, body.end());
    test::CapturingContext log;
    Log::setupCurrentContext(log);
    EXPECT_TRUE(pub.verifySignature(stripped, data));
    ByteArrayWriter wrapped;
    wrapped.writeString("ssh-rsa");
    wrapped.writeBinaryString(stripped);
    EXPECT_TRUE(pub.verifySignature(wrapped.view(), data));
    Log::clearCurrentContext();
    // The message appears once for the bare body and once for the wrapped one. Both are accepted
    // after the missing zero is put back.
    EXPECT_EQ(
        log.count(
            "No Padding Detected: Expected signature length of 128 (modulus=1024) but got 127"),
        2);

    Bytes corrupt = body;
    // Byte 5 is changed and byte 0 stays zero, so the same corrupt body can be used below at full
    // length and with its first byte removed.
    corrupt[5] ^= 1;
    EXPECT_FALSE(pub.verifySignature(corrupt, data));
    // With "tarnwell.verbose" the refusal is logged, by both attempts for a short body.
    Properties::set("tarnwell.verbose", "true");
    test::CapturingContext verbose;
    Log::setupCurrentContext(verbose);
    EXPECT_FALSE(pub.verifySignature(corrupt, data));
    // Removing the leading zero makes this a 127-byte body, which is tried as it stands and again
    // with padding.
    EXPECT_FALSE(pub.verifySignature(Bytes(corrupt.begin() + 1, corrupt.end()), data));
    // Any letter case of "true" switches it on; nothing else does.
    Properties::set("tarnwell.verbose", "TRUE");
    EXPECT_FALSE(pub.verifySignature(corrupt, data));
    Properties::set("tarnwell.verbose", "yes");
    EXPECT_FALSE(pub.verifySignature(corrupt, data));
    Log::clearCurrentContext();
    // The property is removed so that it doesn't stay set for tests that run later in the same
    // process.
    Properties::remove("tarnwell.verbose");
    // The two entries come from the full-length calls under "true" and "TRUE"; the call under
    // "yes" adds none.
    EXPECT_EQ(verbose.count("JCE Reports Invalid Signature: Expected signature length of 128 "
                            "(modulus=1024) but got 128"),
              2);
    // Both entries come from the single call with the short body, and the second attempt still
    // reports the length that was passed in.
    EXPECT_EQ(verbose.count("JCE Reports Invalid Signature: Expected signature length of 128 "
                            "(modulus=1024) but got 127"),
              2);
    // The first is too short for a 4-byte length, and the second announces five bytes but holds
    // one. Such input raises an exception, whereas a well-formed but wrong signature returns
    // false.
    for (const Bytes& bad : {Bytes{1, 2, 3}, Bytes{0, 0, 0, 5, 'x'}}) {
        try {
            pub.verifySignature(bad, data);
            FAIL();
        } catch (const SshException& e) {
            EXPECT_EQ(e.getReason(), SshException::JCE_ERROR);
        }
    }
}

TEST(Ssh2RsaPublicKeyTest, PlainPrivateKeyNeedsOnlyModulusAndExponents) {
    const SshKeyPair pair = JCEComponentManager::generateRsaKeyPair(1024);
    const auto& crt = dynamic_cast<const Ssh2RsaPrivateCrtKey&>(*pair.getPrivateKey());
    // The arguments are modulus, private exponent, public exponent. The primes and the other CRT
    // values are left out, and signing has to work without them.
    const Ssh2RsaPrivateKey plain(crt.getModulus(), crt.getPrivateExponent(),
                                  crt.getPublicExponent());
    const Bytes data = test::bytesOf("plain key");
    const Bytes sig = plain.sign(data, "rsa-sha2-256");
    // Wraps the pair's own public key under the SHA-256 name, so the two checks below differ in
    // digest and not in key.
    Ssh2RsaPublicKeySHA256 sha256(
        dynamic_cast<const Ssh2RsaPublicKey&>(*pair.getPublicKey()).providerKey());
    EXPECT_TRUE(sha256.verifySignature(sig, data));
    // A bare body names no digest, so the pair's public key uses its own and doesn't match the
    // SHA-256 signature.
    EXPECT_FALSE(pair.getPublicKey()->verifySignature(sig, data));
    // With a name given, the public key may be null. The result is a blob of name and body, unlike
    // the bare body from the private key's sign.
    const Bytes blob = pair.sign(nullptr, "rsa-sha2-256", data);
    ByteArrayReader r(blob);
    EXPECT_EQ(r.readString(), "rsa-sha2-256");
    // Comparing with a second signature works because PKCS#1 v1.5 gives the same bytes each time.
    EXPECT_EQ(r.readBinaryString(), pair.getPrivateKey()->sign(data, "rsa-sha2-256"));
}

}  // namespace
}  // namespace tarnwell::ssh
