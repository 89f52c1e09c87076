#include "ssh/keys/SshMldsa87P384PublicKey.h"

#include <gtest/gtest.h>

#include "CompositeTestSupport.h"
#include "platform/MlDsa.h"
#include "ssh/common/BigInteger.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/CompositeKeyFactories.h"
#include "ssh/keys/CompositeSignatureUtils.h"
#include "ssh/keys/SshMldsa87P384PrivateKey.h"
#include "ssh/keys/SshPublicKeyFileFactory.h"

namespace tarnwell::ssh {
namespace {

using composite_test::blobOf;
using composite_test::bytes;
using composite_test::hexOf;
using composite_test::vectors;
using composite_test::wrap;
using PublicKey = SshMldsa87P384PublicKey;
using PrivateKey = SshMldsa87P384PrivateKey;
constexpr auto kSet = platform::MlDsaParameterSet::MlDsa87;

const nlohmann::json& doc() {
    return vectors().at("mldsa87P384");
}

std::unique_ptr<SshPublicKey> decode(std::span<const uint8_t> blob) {
    auto key = mldsa87P384PublicKeyFactory()->create();
    key->init(blob, 0, static_cast<int>(blob.size()));
    return key;
}

std::string initError(std::span<const uint8_t> blob) {
    try {
        decode(blob);
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR) << e.what();
        return e.what();
    }
    return "no error";
}

// The key noble made: ML-DSA-87 from the seed, P-384 from the scalar.
PrivateKey nobleKey() {
    return PrivateKey(
        platform::MlDsaPrivateKey::fromSeed(kSet, hexOf(doc(), "mldsaSeed")),
        ProviderKey::ecPrivate("P-384", BigInteger::fromUnsigned(hexOf(doc(), "p384Scalar"))));
}

std::vector<uint8_t> composite() {
    const auto blob = hexOf(doc(), "blob");
    return {blob.begin() + 24, blob.end()};
}

TEST(SshMldsa87P384, FactoryRow) {
    const auto factory = mldsa87P384PublicKeyFactory();
    EXPECT_EQ(factory->getKeys(), std::vector<std::string>{"ssh-mldsa87-p384"});
    EXPECT_FALSE(factory->isEnabledByDefault());
    auto key = factory->create();
    EXPECT_EQ(key->getAlgorithm(), "ssh-mldsa87-p384");
    EXPECT_EQ(key->getSigningAlgorithm(), "ssh-mldsa87-p384");
    EXPECT_EQ(key->getPriority(), 10000);
    EXPECT_EQ(key->getSecurityLevel(), SecurityLevel::PARANOID);
    EXPECT_FALSE(key->test().empty());
    const auto empty = key->getEncoded();
    EXPECT_EQ(empty.size(), 24u);
    EXPECT_EQ(empty, blobOf("ssh-mldsa87-p384", {}));
    EXPECT_EQ(key->hashCode(), 0);
}

TEST(SshMldsa87P384, RegistryRefusesWhileOff) {
    try {
        SshPublicKeyFileFactory::decodeSSH2PublicKey(hexOf(doc(), "blob"));
        FAIL();
    } catch (const SshIOException& e) {
        EXPECT_STREQ(e.what(), "ssh-mldsa87-p384 is not supported");
    }
}

TEST(SshMldsa87P384, InteroperatesWithNoble) {
    const PrivateKey key = nobleKey();
    const auto pub = key.getPublicKey();
    const auto blob = hexOf(doc(), "blob");
    ASSERT_EQ(blob.size(), 2717u);
    EXPECT_EQ(pub->getEncoded(), blob);
    const auto decoded = decode(blob);
    EXPECT_EQ(decoded->getEncoded(), blob);
    EXPECT_TRUE(decoded->equals(*pub));
    EXPECT_EQ(decoded->hashCode(), pub->hashCode());
    EXPECT_EQ(decoded->hashCode(), compositeByteArrayHash(composite()));
    EXPECT_EQ(decoded->getFingerprint(), pub->getFingerprint());
    for (const auto& s : doc().at("signatures")) {
        const auto msg = hexOf(s, "msg");
        const auto body = hexOf(s, "body");
        EXPECT_TRUE(decoded->verifySignature(body, msg));
        EXPECT_TRUE(decoded->verifySignature(wrap("ssh-mldsa87-p384", body), msg));
        EXPECT_FALSE(decoded->verifySignature(body, bytes("another message")));
    }
}

TEST(SshMldsa87P384, SignAndVerify) {
    const auto pair = PrivateKey::generateKeyPair();
    const auto& pub = *pair.getPublicKey();
    EXPECT_EQ(pub.getEncoded().size(), 2717u);
    EXPECT_TRUE(decode(pub.getEncoded())->equals(pub));
    const auto data = bytes("data to sign");
    for (int i = 0; i < 4; ++i) {
        const auto body = pair.getPrivateKey()->sign(data, "ssh-mldsa87-p384");
        EXPECT_GE(body.size(), 4627u + 8);
        EXPECT_LE(body.size(), 4733u);
        EXPECT_TRUE(pub.verifySignature(body, data));
    }
    EXPECT_TRUE(pub.verifySignature(pair.sign(&pub, "ssh-mldsa87-p384", data), data));
    EXPECT_TRUE(pub.verifySignature(pair.getPrivateKey()->sign({}, ""), {}));
    const auto other = PrivateKey::generateKeyPair();
    EXPECT_FALSE(other.getPublicKey()->verifySignature(pair.getPrivateKey()->sign(data, ""), data));
    EXPECT_FALSE(pair.getPrivateKey()->equals(*other.getPrivateKey()));
    EXPECT_FALSE(pair.getPublicKey()->equals(*other.getPublicKey()));
    // Both halves are fresh.
    const auto a = pair.getPublicKey()->getEncoded();
    const auto b = other.getPublicKey()->getEncoded();
    EXPECT_FALSE(std::equal(a.begin() + 24, a.begin() + 24 + 2592, b.begin() + 24));
    EXPECT_FALSE(std::equal(a.begin() + 24 + 2596, a.end(), b.begin() + 24 + 2596));
}

// Bodies laid out by hand around the ML-DSA half of a real signature.
TEST(SshMldsa87P384, RejectsUnusableSignatures) {
    const PrivateKey key = nobleKey();
    const auto pub = key.getPublicKey();
    const auto data = bytes("abc");
    const auto body = key.sign(data, "");
    ASSERT_TRUE(pub->verifySignature(body, data));
    const std::vector<uint8_t> mldsa(body.begin(), body.begin() + 4627);
    const std::vector<uint8_t> tail(body.begin() + 4627, body.end());

    auto concat = [](std::initializer_list<std::span<const uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (auto p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    auto flip = [&](size_t pos) {
        auto s = body;
        s[pos] ^= 0x01;
        return s;
    };
    // The second layout: mpints at 4896 with 269 zero bytes between.
    const std::vector<uint8_t> gap(269, 0);
    // r with its top bit set and no leading zero reads as negative.
    ByteArrayWriter neg;
    neg.writeBinaryString(std::vector<uint8_t>(48, 0x80));
    neg.writeBinaryString(std::vector<uint8_t>{1});
    // r with a superfluous leading zero: the same number, not the encoding sign() writes.
    ByteArrayReader tailReader(tail);
    const auto r = tailReader.readBinaryString();
    const auto sRest = tailReader.readBinaryString();
    ByteArrayWriter padded;
    padded.writeBinaryString([&] {
        std::vector<uint8_t> v{0};
        v.insert(v.end(), r.begin(), r.end());
        return v;
    }());
    padded.writeBinaryString(sRest);
    auto wrappedExtra = wrap("ssh-mldsa87-p384", body);
    wrappedExtra.push_back(0);
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> bad = {
        {"empty", {}},
        {"4634 bytes", std::vector<uint8_t>(body.begin(), body.begin() + 4634)},
        {"two zero-length mpints", concat({mldsa, std::vector<uint8_t>(8, 0)})},
        {"mpints at offset 4896", concat({mldsa, gap, tail})},
        {"negative r", concat({mldsa, neg.view()})},
        {"r with a leading zero byte", concat({mldsa, padded.view()})},
        {"trailing byte", concat({body, std::vector<uint8_t>{0}})},
        {"trailing byte after wrapper", wrappedExtra},
        {"wrapper of the 19-character name", wrap("ssh-mldsa44-ed25519", body)},
        // Taken for a bare body of 2511 bytes: too short.
        {"wrapped ssh-mldsa44-ed25519 body",
         wrap("ssh-mldsa44-ed25519", std::vector<uint8_t>(2484, 0x5A))},
        {"wrapper of another 16-character name", wrap("ssh-mldsa87-p385", body)},
        {"ML-DSA half altered", flip(10)},
        {"ECDSA half altered", flip(body.size() - 3)},
    };
    for (const auto& [what, sig] : bad) {
        EXPECT_FALSE(pub->verifySignature(sig, data)) << what;
    }
}

TEST(SshMldsa87P384, InitErrors) {
    const auto good = hexOf(doc(), "blob");
    const auto comp = composite();
    const std::vector<uint8_t> mldsa(comp.begin(), comp.begin() + 2592);
    const std::vector<uint8_t> point(comp.begin() + 2596, comp.end());
    auto withExtra = good;
    withExtra.push_back(0);
    auto pointLength = [&](uint8_t n) {
        auto c = comp;
        c[2595] = n;
        return blobOf("ssh-mldsa87-p384", c);
    };
    auto withPoint = [&](std::vector<uint8_t> p) {
        ByteArrayWriter w;
        w.write(mldsa);
        w.writeBinaryString(p);
        return blobOf("ssh-mldsa87-p384", w.view());
    };
    auto compressed = point;
    compressed[0] = 0x02;
    auto offCurve = point;
    offCurve[96] ^= 0x01;
    std::vector<uint8_t> shortForm = mldsa;  // 2689 bytes: point without its length
    shortForm.insert(shortForm.end(), point.begin(), point.end());
    auto sized = [&](size_t n) {
        std::vector<uint8_t> c(comp.begin(), comp.begin() + std::min(n, comp.size()));
        c.resize(n, 0);
        return blobOf("ssh-mldsa87-p384", c);
    };
    const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
        {blobOf("ssh-mldsa44-ed25519", comp),
         "The encoded key is not ssh-mldsa87-p384 (found ssh-mldsa44-ed25519)"},
        {withExtra, "Unexpected trailing data in public key encoding"},
        {sized(2688), "Truncated composite public key: expected at least 2689 bytes, got 2688"},
        {blobOf("ssh-mldsa87-p384", shortForm), "Invalid composite public key length: 2689"},
        {sized(2690), "Invalid composite public key length: 2690"},
        {sized(2694), "Invalid composite public key length: 2694"},
        {pointLength(96), "Invalid ECDSA P-384 point length: expected 97, got 96"},
        {pointLength(98),
         "Failed to decode string Q: Unexpected length of 98 bytes exceeds available data of 97 "
         "bytes"},
        {withPoint(compressed), "Invalid uncompressed ECDSA P-384 point"},
        {withPoint(offCurve), "ECDSA P-384 point is not on curve"},
    };
    for (const auto& [blob, message] : cases) {
        EXPECT_EQ(initError(blob), message);
    }
    for (size_t n = 0; n < good.size(); n += 131) {
        EXPECT_THROW(decode(std::span(good).first(n)), SshException) << n;
    }
    EXPECT_EQ(initError(std::span(good).first(30)).rfind("Failed to decode public key: ", 0), 0u);
}

TEST(SshMldsa87P384, PrivateKeyConstruction) {
    const auto seed = hexOf(doc(), "mldsaSeed");
    const auto ec =
        ProviderKey::ecPrivate("P-384", BigInteger::fromUnsigned(hexOf(doc(), "p384Scalar")));
    const auto mldsa = platform::MlDsaPrivateKey::fromSeed(kSet, seed);
    const PrivateKey a(mldsa, ec), b(mldsa, ec);
    EXPECT_TRUE(a.equals(b));
    EXPECT_EQ(a.hashCode(), b.hashCode());

    const auto expanded = platform::MlDsaPrivateKey::fromEncoded(kSet, mldsa.encoded());
    try {
        PrivateKey(expanded, ec);
        FAIL();
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "ML-DSA-87 private key does not contain a valid 32-byte seed");
    }
    try {
        PrivateKey(mldsa, ProviderKey());
        FAIL();
    } catch (const IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "ecPriv cannot be null");
    }
    try {
        PublicKey(mldsa.publicKey(), ProviderKey());
        FAIL();
    } catch (const IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "ecPub cannot be null");
    }
}

TEST(SshMldsa87P384, MpintProbe) {
    std::vector<uint8_t> body(4627, 0);
    ByteArrayWriter w;
    w.writeBigInteger(BigInteger(5));
    w.writeBigInteger(BigInteger(7));
    body.insert(body.end(), w.view().begin(), w.view().end());
    EXPECT_TRUE(PublicKey::canParseMpintsAtOffset(body, 4627));
    EXPECT_FALSE(PublicKey::canParseMpintsAtOffset(body, 4626));
    EXPECT_FALSE(PublicKey::canParseMpintsAtOffset(body, static_cast<int32_t>(body.size()) - 7));
    body.push_back(0);
    EXPECT_FALSE(PublicKey::canParseMpintsAtOffset(body, 4627));
}

}  // namespace
}  // namespace tarnwell::ssh
