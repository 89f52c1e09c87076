/*
 * Checks ML-DSA keys and signatures for two parameter sets, each test running once per set.
 * Expected bytes come from a JSON file of vectors made with noble, which is parsed once and shared
 * by the tests. Passing a fixed rnd to sign makes its output repeatable and comparable byte for
 * byte, while leaving it out gives a different signature each time. The remaining tests damage
 * signatures, keys or lengths: verify answers false to bad input, whereas decoding a key or
 * signing with bad input throws MlDsaError.
 */
#include "platform/MlDsa.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/TestHex.h"

namespace tarnwell::platform {
namespace {

using testing::bytes;
using testing::fromHex;

// The function-local static parses the file on first use and keeps it for the whole run, so the
// references handed out stay valid. If the file cannot be read, parse throws and the calling test
// fails.
const nlohmann::json& vectors() {
    static const nlohmann::json doc = [] {
        std::ifstream f(TARNWELL_SOURCE_DIR "/tests/platform/fixtures/mldsa-vectors.json");
        return nlohmann::json::parse(f);
    }();
    return doc;
}

struct SetCase {
    MlDsaParameterSet set;
    size_t index;  // in the vector file
    MlDsaSizes sizes;
};

// GoogleTest finds this by argument-dependent lookup and prints the set's name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const SetCase& c, std::ostream* os) {
    *os << mlDsaName(c.set);
}

class MlDsaTest : public ::testing::TestWithParam<SetCase> {
  protected:
    // Picks the vectors by position, so the order of the entries in the file must agree with the
    // indexes given where the suite is instantiated.
    const nlohmann::json& doc() const { return vectors().at("mldsa").at(GetParam().index); }
    MlDsaParameterSet set() const { return GetParam().set; }
    std::vector<uint8_t> hexField(const nlohmann::json& c, const char* name) const {
        return fromHex(c.at(name).get<std::string>());
    }
    // Repeats one byte 32 times as the seed: equal bytes give equal keys, and different bytes give
    // the unrelated keys some tests need.
    MlDsaPrivateKey keyFromSeedByte(uint8_t b) const {
        return MlDsaPrivateKey::fromSeed(set(), std::vector<uint8_t>(32, b));
    }
};

TEST_P(MlDsaTest, SizesMatchFips204) {
    const auto s = mlDsaSizes(set());
    EXPECT_EQ(s.publicKey, GetParam().sizes.publicKey);
    EXPECT_EQ(s.secretKey, GetParam().sizes.secretKey);
    EXPECT_EQ(s.signature, GetParam().sizes.signature);
}

// Same seed and rnd: keys and signatures equal noble's byte for byte.
TEST_P(MlDsaTest, KeysAndSignaturesEqualNoble) {
    for (const auto& c : doc().at("cases")) {
        const auto key = MlDsaPrivateKey::fromSeed(set(), hexField(c, "seed"));
        const auto msg = hexField(c, "msg");
        const auto ctx = hexField(c, "ctx");
        const auto rnd = hexField(c, "rnd");
        // The two iterators come from separate encoded() calls, which works only while both refer
        // to the same stored bytes.
        ASSERT_EQ(std::vector<uint8_t>(key.publicKey().encoded().begin(),
                                       key.publicKey().encoded().end()),
                  hexField(c, "pk"));
        const auto sk = key.encoded();
        ASSERT_EQ(std::vector<uint8_t>(sk.begin(), sk.end()), hexField(c, "sk"));
        // The span is made from a bare pointer and a fixed length, so the rnd field must hold at
        // least 32 bytes.
        const auto sig = key.sign(msg, ctx, std::span<const uint8_t, 32>(rnd.data(), 32));
        ASSERT_EQ(sig, hexField(c, "sig")) << "msg " << c.at("msg");
        EXPECT_TRUE(key.publicKey().verify(msg, ctx, sig));
    }
}

// noble's own signatures (its randomness) verify under keys decoded from its encoding, and
// fail under another context, another message and with any single bit flipped.
TEST_P(MlDsaTest, VerifiesNobleSignatures) {
    const auto& h = doc().at("hedged");
    const auto pk = MlDsaPublicKey::fromEncoded(set(), hexField(h, "pk"));
    const auto msg = hexField(h, "msg");
    const auto ctx = hexField(h, "ctx");
    auto sig = hexField(h, "sig");
    EXPECT_TRUE(pk.verify(msg, ctx, sig));
    EXPECT_FALSE(pk.verify(msg, {}, sig));
    EXPECT_FALSE(pk.verify(bytes("other"), ctx, sig));
    // Covers the first, middle and last byte, for example 0, 1210 and 2419 of 2420. The second XOR
    // restores the byte, so each position is tested against an otherwise valid signature.
    for (size_t pos : {size_t{0}, sig.size() / 2, sig.size() - 1}) {
        sig[pos] ^= 0x01;
        EXPECT_FALSE(pk.verify(msg, ctx, sig)) << pos;
        sig[pos] ^= 0x01;
    }
    // One byte too long first; the two pops that follow leave it one byte too short.
    sig.push_back(0);
    EXPECT_FALSE(pk.verify(msg, ctx, sig));
    sig.pop_back();
    sig.pop_back();
    EXPECT_FALSE(pk.verify(msg, ctx, sig));
}

TEST_P(MlDsaTest, HedgedSigningDiffersAndVerifies) {
    const auto key = keyFromSeedByte(7);
    const auto msg = bytes("message");
    const auto ctx = bytes(doc().at("label").get<std::string>());
    const auto a = key.sign(msg, ctx);
    const auto b = key.sign(msg, ctx);
    EXPECT_NE(a, b);
    EXPECT_TRUE(key.publicKey().verify(msg, ctx, a));
    EXPECT_TRUE(key.publicKey().verify(msg, ctx, b));
    EXPECT_FALSE(key.publicKey().verify(msg, {}, a));
    EXPECT_FALSE(keyFromSeedByte(8).publicKey().verify(msg, ctx, a));
}

TEST_P(MlDsaTest, ContextLimits) {
    const auto key = keyFromSeedByte(1);
    // A context may be at most 255 bytes long. One byte more makes sign throw, while verify just
    // answers false.
    const std::vector<uint8_t> ctx255(255, 0xAB), ctx256(256, 0xAB);
    const std::array<uint8_t, 32> rnd{};
    const auto sig = key.sign(bytes("m"), ctx255, rnd);
    EXPECT_TRUE(key.publicKey().verify(bytes("m"), ctx255, sig));
    EXPECT_THROW(key.sign(bytes("m"), ctx256, rnd), MlDsaError);
    EXPECT_FALSE(key.publicKey().verify(bytes("m"), ctx256, sig));
}

// Malformed hint encodings are refused (FIPS 204 HintBitUnpack), so signatures are unique.
TEST_P(MlDsaTest, RejectsMalformedHints) {
    const auto& c = doc().at("cases").at(0);
    const auto pk = MlDsaPublicKey::fromEncoded(set(), hexField(c, "pk"));
    const auto msg = hexField(c, "msg");
    const auto ctx = hexField(c, "ctx");
    const auto good = hexField(c, "sig");
    ASSERT_TRUE(pk.verify(msg, ctx, good));
    const size_t k = set() == MlDsaParameterSet::MlDsa44 ? 4 : 8;
    const size_t omega = set() == MlDsaParameterSet::MlDsa44 ? 80 : 75;
    // The hint closes the signature as omega position bytes followed by k running counts. For
    // MlDsa44 it starts at 2420 - 80 - 4 = 2336, for MlDsa87 at 4627 - 75 - 8 = 4544.
    const size_t hintStart = good.size() - omega - k;
    // The counts are cumulative, so the last one is the number of hints in all polynomials
    // together.
    const size_t total = good[good.size() - 1];
    ASSERT_GT(total, 1u);
    struct Mutation {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> apply;
    };
    // The lambdas capture the offsets above by reference and each edits its own copy of the good
    // signature, so the mutations do not add up.
    const std::vector<Mutation> mutations = {
        {"count beyond omega", [&](auto& s) { s[s.size() - 1] = static_cast<uint8_t>(omega + 1); }},
        {"decreasing counts", [&](auto& s) { s[hintStart + omega] = static_cast<uint8_t>(total); }},
        {"unsorted positions",
         [&](auto& s) {
             // Make the first two positions of the last polynomial with two hints equal.
             for (size_t i = k; i-- > 0;) {
                 // Polynomial i owns the positions from the previous count up to its own: with
                 // counts 3 and 7, polynomial 1 owns entries 3 to 6. Positions must rise strictly
                 // within one polynomial, so a repeated one is malformed.
                 const size_t end = s[hintStart + omega + i];
                 const size_t begin = i == 0 ? 0 : s[hintStart + omega + i - 1];
                 if (end - begin >= 2) {
                     s[hintStart + begin + 1] = s[hintStart + begin];
                     return;
                 }
             }
         }},
        {"non-zero padding", [&](auto& s) { s[hintStart + omega - 1] = 1; }},
    };
    for (const auto& m : mutations) {
        auto sig = good;
        m.apply(sig);
        if (sig == good) {
            continue;  // this signature happens to have no room for the mutation
        }
        EXPECT_FALSE(pk.verify(msg, ctx, sig)) << m.what;
    }
}

TEST_P(MlDsaTest, SecretKeyEncodingRoundTrip) {
    const auto key = keyFromSeedByte(3);
    const auto sk = key.encoded();
    const auto back = MlDsaPrivateKey::fromEncoded(set(), sk);
    EXPECT_TRUE(back == key);
    EXPECT_TRUE(back.publicKey() == key.publicKey());
    // The encoded secret key does not contain the seed, so a decoded key has none, yet it equals
    // the original and signs alike.
    EXPECT_TRUE(back.seed().empty());
    EXPECT_EQ(key.seed().size(), 32u);
    const std::array<uint8_t, 32> rnd{};
    EXPECT_EQ(back.sign(bytes("x"), {}, rnd), key.sign(bytes("x"), {}, rnd));
}

TEST_P(MlDsaTest, RejectsBadSecretKeys) {
    const auto sk = keyFromSeedByte(4).encoded();
    std::vector<uint8_t> bad(sk.begin(), sk.end());
    EXPECT_THROW(MlDsaPrivateKey::fromEncoded(set(), std::span(bad).first(bad.size() - 1)),
                 MlDsaError);
    auto tr = bad;
    // The encoding starts with two 32-byte fields, so tr begins at byte 64 and, being 64 bytes
    // long, ends where s1 begins at 128.
    tr[64] ^= 1;  // tr
    EXPECT_THROW(MlDsaPrivateKey::fromEncoded(set(), tr), MlDsaError);
    auto eta = bad;
    // Each s1 coefficient is stored in three bits as 2 minus its value, so the bits 111 would
    // decode to 2 - 7 = -5.
    eta[128] = 0xFF;  // s1 coefficients of 7 are outside [-2, 2]
    EXPECT_THROW(MlDsaPrivateKey::fromEncoded(set(), eta), MlDsaError);
    auto t0 = bad;
    // A changed t0 coefficient is still within its range, so refusing it takes a check against the
    // rest of the key.
    t0[t0.size() - 1] ^= 0x10;
    EXPECT_THROW(MlDsaPrivateKey::fromEncoded(set(), t0), MlDsaError);
}

TEST_P(MlDsaTest, RejectsBadLengths) {
    const auto sizes = mlDsaSizes(set());
    EXPECT_THROW(MlDsaPrivateKey::fromSeed(set(), std::vector<uint8_t>(31)), MlDsaError);
    EXPECT_THROW(MlDsaPrivateKey::fromSeed(set(), std::vector<uint8_t>(33)), MlDsaError);
    EXPECT_THROW(MlDsaPublicKey::fromEncoded(set(), std::vector<uint8_t>(sizes.publicKey - 1)),
                 MlDsaError);
    EXPECT_THROW(MlDsaPublicKey::fromEncoded(set(), std::vector<uint8_t>(sizes.publicKey + 1)),
                 MlDsaError);
}

// The three sizes are public key, secret key and signature, in the field order of MlDsaSizes.
INSTANTIATE_TEST_SUITE_P(
    Sets, MlDsaTest,
    ::testing::Values(SetCase{MlDsaParameterSet::MlDsa44, 0, {1312, 2560, 2420}},
                      SetCase{MlDsaParameterSet::MlDsa87, 1, {2592, 4896, 4627}}),
    [](const auto& info) {
        // Test names must be unique within the suite, so another parameter set needs a name of its
        // own here.
        return info.param.set == MlDsaParameterSet::MlDsa44 ? "MlDsa44" : "MlDsa87";
    });

}  // namespace
}  // namespace tarnwell::platform
