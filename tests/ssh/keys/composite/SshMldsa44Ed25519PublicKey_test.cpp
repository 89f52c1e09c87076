/*
 * Takes the ML-DSA-44 plus Ed25519 key classes through encoding, signing, verification and bad
 * input. Because the registry refuses this algorithm, blobs are decoded through the factory
 * directly, with create followed by init. Fixture seeds rebuild a known key, so its blob and
 * signatures can be compared with those of another implementation, noble. The same offsets return
 * throughout: a public key is 1312 + 32 bytes, a signature 2420 + 64, and the ML-DSA part comes
 * first.
 */
#include "ssh/keys/SshMldsa44Ed25519PublicKey.h"

#include <gtest/gtest.h>

#include "CompositeTestSupport.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/CompositeKeyFactories.h"
#include "ssh/keys/CompositeSignatureUtils.h"
#include "ssh/keys/SshMldsa44Ed25519PrivateKey.h"
#include "ssh/keys/SshPublicKeyFileFactory.h"

namespace tarnwell::ssh {
namespace {

using composite_test::blobOf;
using composite_test::bytes;
using composite_test::fromHex;
using composite_test::hexOf;
using composite_test::vectors;
using composite_test::wrap;
using PublicKey = SshMldsa44Ed25519PublicKey;
using PrivateKey = SshMldsa44Ed25519PrivateKey;

const nlohmann::json& doc() {
    return vectors().at("mldsa44Ed25519");
}

// Decoding goes through the registered factory, as the registry would (the row is off).
std::unique_ptr<SshPublicKey> decode(std::span<const uint8_t> blob) {
    auto key = mldsa44Ed25519PublicKeyFactory()->create();
    key->init(blob, 0, static_cast<int>(blob.size()));
    return key;
}

// Gives the message of the decoding error, or "no error" if init succeeds, so a table can compare
// plain strings. It also checks the reason code; an exception of another type passes through and
// fails the test.
std::string initError(std::span<const uint8_t> blob) {
    try {
        decode(blob);
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
        return e.what();
    }
    return "no error";
}

// Rebuilt from the fixture's two seeds, hence its public key and the fixture's blob must be equal.
PrivateKey nobleKey() {
    return PrivateKey(hexOf(doc(), "mldsaSeed"), hexOf(doc(), "ed25519Seed"));
}

TEST(SshMldsa44Ed25519, FactoryRow) {
    const auto factory = mldsa44Ed25519PublicKeyFactory();
    EXPECT_EQ(factory->getKeys(), std::vector<std::string>{"ssh-mldsa44-ed25519"});
    EXPECT_FALSE(factory->isEnabledByDefault());
    auto key = factory->create();
    EXPECT_EQ(key->getAlgorithm(), "ssh-mldsa44-ed25519");
    EXPECT_EQ(key->getSigningAlgorithm(), "ssh-mldsa44-ed25519");
    EXPECT_EQ(key->getPriority(), 10000);
    EXPECT_EQ(key->getSecurityLevel(), SecurityLevel::PARANOID);
    EXPECT_FALSE(key->test().empty());
    // Never initialised: name and an empty string; hash 0; equal to another empty key.
    const auto empty = key->getEncoded();
    EXPECT_EQ(empty, blobOf("ssh-mldsa44-ed25519", {}));
    EXPECT_EQ(key->hashCode(), 0);
    EXPECT_TRUE(key->equals(*factory->create()));
    // The signature has the right length, so size is not the reason for the refusal; a key without
    // init answers false and does not throw.
    EXPECT_FALSE(key->verifySignature(std::vector<uint8_t>(2484), bytes("x")));
}

// Off by default and nothing turns it on: the registry refuses the blob before any init.
TEST(SshMldsa44Ed25519, RegistryRefusesWhileOff) {
    try {
        // This is the valid blob that decode accepts in the next test, so the registry's setting
        // alone is what stops it.
        SshPublicKeyFileFactory::decodeSSH2PublicKey(hexOf(doc(), "blob"));
        FAIL();
    } catch (const SshIOException& e) {
        EXPECT_STREQ(e.what(), "ssh-mldsa44-ed25519 is not supported");
    }
}

// The same two seeds give noble's blob; noble's signatures verify, bare and wrapped.
TEST(SshMldsa44Ed25519, InteroperatesWithNoble) {
    const PrivateKey key = nobleKey();
    const auto pub = key.getPublicKey();
    EXPECT_EQ(pub->getEncoded(), hexOf(doc(), "blob"));
    const auto decoded = decode(hexOf(doc(), "blob"));
    EXPECT_TRUE(decoded->equals(*pub));
    EXPECT_EQ(decoded->hashCode(), pub->hashCode());
    EXPECT_EQ(decoded->getFingerprint(), pub->getFingerprint());
    for (const auto& s : doc().at("signatures")) {
        const auto msg = hexOf(s, "msg");
        const auto body = hexOf(s, "body");
        EXPECT_TRUE(decoded->verifySignature(body, msg));
        EXPECT_TRUE(decoded->verifySignature(wrap("ssh-mldsa44-ed25519", body), msg));
        EXPECT_FALSE(decoded->verifySignature(body, bytes("another message")));
    }
}

TEST(SshMldsa44Ed25519, SignAndVerify) {
    const auto pair = PrivateKey::generateKeyPair();
    const auto& pub = *pair.getPublicKey();
    const auto blob = pub.getEncoded();
    // 4 + 19 bytes for the name, 4 for the length and 1312 + 32 for the two keys make 1371. The
    // first 23 bytes are therefore fixed.
    EXPECT_EQ(blob.size(), 1371u);
    EXPECT_TRUE(
        std::equal(blob.begin(), blob.begin() + 23, blobOf("ssh-mldsa44-ed25519", {}).begin()));
    const auto decoded = decode(blob);
    EXPECT_TRUE(decoded->equals(pub));
    EXPECT_EQ(decoded->getFingerprint(), pub.getFingerprint());
    // The hash covers the 1344 key bytes and leaves out the 27 header bytes.
    EXPECT_EQ(pub.hashCode(), compositeByteArrayHash(std::span(blob).subspan(27)));
    const auto data = bytes("data to sign");
    const auto a = pair.getPrivateKey()->sign(data, "ssh-mldsa44-ed25519");
    const auto b = pair.getPrivateKey()->sign(data, "ssh-mldsa44-ed25519");
    // ML-DSA gives 2420 bytes and Ed25519 64. The fatal check protects the iterator ranges below,
    // which assume this size.
    ASSERT_EQ(a.size(), 2484u);
    // Hedged ML-DSA half, deterministic Ed25519 half.
    EXPECT_FALSE(std::equal(a.begin(), a.begin() + 2420, b.begin()));
    EXPECT_TRUE(std::equal(a.begin() + 2420, a.end(), b.begin() + 2420));
    EXPECT_TRUE(pub.verifySignature(a, data));
    EXPECT_TRUE(pub.verifySignature(b, data));
    EXPECT_TRUE(pub.verifySignature(pair.sign(&pub, "ssh-mldsa44-ed25519", data), data));
    const auto empty = pair.getPrivateKey()->sign({}, "ssh-mldsa44-ed25519");
    EXPECT_TRUE(pub.verifySignature(empty, {}));
    // Another pair's key does not verify it.
    EXPECT_FALSE(PrivateKey::generateKeyPair().getPublicKey()->verifySignature(a, data));
}

TEST(SshMldsa44Ed25519, RejectsUnusableSignatures) {
    const PrivateKey key = nobleKey();
    const auto pub = key.getPublicKey();
    const auto data = bytes("abc");
    const auto body = key.sign(data, "");
    // The unaltered body must verify first; otherwise the refusals below would prove nothing about
    // the changes made.
    ASSERT_TRUE(pub->verifySignature(body, data));
    auto flip = [&](size_t pos) {
        auto s = body;
        s[pos] ^= 0x01;
        return s;
    };
    // unwrapSignature throws on this trailing byte, but verifySignature has to turn that into
    // false, since an exception would fail the expectation.
    auto wrappedExtra = wrap("ssh-mldsa44-ed25519", body);
    wrappedExtra.push_back(0);
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> bad = {
        {"empty", {}},
        {"2483 bytes", std::vector<uint8_t>(body.begin(), body.end() - 1)},
        {"2485 bytes",
         [&] {
             auto s = body;
             s.push_back(0);
             return s;
         }()},
        {"trailing byte after wrapper", wrappedExtra},
        {"other algorithm's wrapper", wrap("ssh-mldsa87-p384", body)},
        {"ML-DSA half altered", flip(100)},
        {"Ed25519 half altered", flip(2420 + 10)},
        {"last byte altered", flip(2483)},
    };
    // Altering one half leaves the other valid, so refusal there shows that both must pass. The
    // other algorithm's wrapper has a 16-letter name, so it is not unwrapped and counts as a bare
    // body of 4 + 16 + 4 + 2484 = 2508 bytes, which is too long.
    for (const auto& [what, sig] : bad) {
        EXPECT_FALSE(pub->verifySignature(sig, data)) << what;
    }
}

TEST(SshMldsa44Ed25519, InitErrors) {
    const auto good = hexOf(doc(), "blob");
    const std::vector<uint8_t> composite(good.begin() + 27, good.end());
    auto withExtra = good;
    withExtra.push_back(0);
    auto offCurve = composite;
    // y = 2 is not the y of any point; the composite's other bytes stay valid.
    std::fill(offCurve.begin() + 1312, offCurve.end(), 0);
    // Ed25519 stores y with its lowest byte first, so this one byte sets y to 2.
    offCurve[1312] = 2;
    const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
        {blobOf("ssh-ed25519", composite),
         "The encoded key is not ssh-mldsa44-ed25519 (found ssh-ed25519)"},
        {withExtra, "Unexpected trailing data in public key encoding"},
        {blobOf("ssh-mldsa44-ed25519", std::span(composite).first(1343)),
         "Truncated composite public key: expected 1344 bytes, got 1343"},
        {blobOf("ssh-mldsa44-ed25519",
                [&] {
                    auto c = composite;
                    c.push_back(0);
                    return c;
                }()),
         "Oversized composite public key: expected 1344 bytes, got 1345"},
        {blobOf("ssh-mldsa44-ed25519", offCurve),
         "Failed to initialize cryptographic parameters: Ed25519 public key is not a point of the "
         "curve"},
    };
    // The two size cases carry an outer length that fits their data, so they reach the size check;
    // cutting the blob itself, as below, fails earlier.
    for (const auto& [blob, message] : cases) {
        EXPECT_EQ(initError(blob), message);
    }
    // Every truncation of the blob fails cleanly.
    for (size_t n = 0; n < good.size(); n += 97) {
        EXPECT_THROW(decode(std::span(good).first(n)), SshException) << n;
    }
    // 30 bytes hold the header and 3 key bytes, so reading the key string fails. rfind with
    // position 0 tests the start of the message; the text after it is left open.
    EXPECT_EQ(initError(std::span(good).first(30)).rfind("Failed to decode public key: ", 0), 0u);
}

TEST(SshMldsa44Ed25519, PrivateKeySeedsAndEquality) {
    const auto m = hexOf(doc(), "mldsaSeed");
    const auto e = hexOf(doc(), "ed25519Seed");
    const PrivateKey a(m, e), b(m, e);
    EXPECT_TRUE(a.equals(b));
    EXPECT_EQ(a.hashCode(), b.hashCode());
    auto seeds = m;
    seeds.insert(seeds.end(), e.begin(), e.end());
    // The hash runs over the ML-DSA seed followed by the Ed25519 seed, so the order matters.
    EXPECT_EQ(a.hashCode(), compositeByteArrayHash(seeds));
    EXPECT_TRUE(a.getPublicKey()->equals(*b.getPublicKey()));
    auto m2 = m;
    m2[0] ^= 1;
    auto e2 = e;
    e2[31] ^= 1;
    EXPECT_FALSE(a.equals(PrivateKey(m2, e)));
    EXPECT_FALSE(a.equals(PrivateKey(m, e2)));
    const auto composite = a.getCompositePrivateKey();
    // Fatal, because the next line dereferences the value; its 64 bytes are the size of the two
    // seeds together.
    ASSERT_TRUE(composite);
    EXPECT_EQ(composite->size(), 64u);

    struct SeedCase {
        size_t mldsa, ed;
        const char* message;
    } cases[] = {
        {31, 32, "Invalid ML-DSA-44 seed size: 31, expected 32"},
        {33, 32, "Invalid ML-DSA-44 seed size: 33, expected 32"},
        {32, 31, "Invalid Ed25519 seed size: 31, expected 32"},
        {31, 33, "Invalid ML-DSA-44 seed size: 31, expected 32"},
    };
    // In the last row both sizes are wrong and the message names ML-DSA, so that seed is checked
    // first.
    for (const auto& c : cases) {
        try {
            PrivateKey(std::vector<uint8_t>(c.mldsa), std::vector<uint8_t>(c.ed));
            ADD_FAILURE() << c.message;
        } catch (const SshException& ex) {
            EXPECT_STREQ(ex.what(), c.message);
            EXPECT_EQ(ex.getReason(), SshException::INTERNAL_ERROR);
        }
    }
}

}  // namespace
}  // namespace tarnwell::ssh
