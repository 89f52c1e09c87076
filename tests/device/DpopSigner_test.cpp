/*
 * Checks the DPoP proof signer from two sides: part decodes a proof here without looking at its
 * signature, and joseVerify hands the same proof to a node script for an independent verdict. The
 * remaining tests cover export and import of the key as a JWK, the failures for unusable JWKs and
 * the cutting of URLs. They need node, and one also needs openssl, on the path.
 */
#include "device/DpopSigner.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "device/DeviceEncoding.h"
#include "device/DeviceTestSupport.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::device {
namespace {

using test::failureOf;

const std::string VERIFIER = std::string(TARNWELL_SOURCE_DIR) + "/tests/node/device/verify-proof.mjs";
// The fixed 4 is the UUID version, and 8, 9, a or b carries the variant bits.
const std::regex UUID_V4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Index 0 gives the header and another index the payload. For "aa.bb.cc", a is 2 and b is 5, so
// the payload is the two characters from position 3.
nlohmann::json part(const std::string& jws, int index) {
    std::size_t a = jws.find('.');
    std::size_t b = jws.find('.', a + 1);
    std::string piece = index == 0 ? jws.substr(0, a) : jws.substr(a + 1, b - a - 1);
    auto bytes = DeviceEncoding::decodeBase64Url(piece);
    return nlohmann::json::parse(bytes.begin(), bytes.end());
}

// jose's verdict on a proof: its header, payload and thumbprint, or the failure text.
nlohmann::json joseVerify(const std::string& proof) {
    auto r = test::runCommand({"node", VERIFIER}, proof);
    if (r.status != 0) {
        return {{"failure", r.out}};
    }
    return nlohmann::json::parse(r.out);
}

TEST(DpopSignerTest, ProofsVerifyWithJoseAndCarryExactlyTheClaims) {
    // The clock counts milliseconds while "iat" holds whole seconds, so the trailing 123 has to be
    // dropped, not rounded into the claim.
    std::int64_t fixed = 1767000000123;
    DpopSigner signer = DpopSigner::generate([fixed] { return fixed; });
    ASSERT_TRUE(signer.keyId());
    EXPECT_TRUE(std::regex_match(*signer.keyId(), UUID_V4));

    std::string proof = signer.createProof("post", "https://h.example/oauth2/token?x=1#f");
    auto header = part(proof, 0);
    auto claims = part(proof, 1);
    // Comparing parsed JSON ignores member order, yet a header member beyond these three would
    // make it fail.
    EXPECT_EQ(header, nlohmann::json::parse(R"({"typ":"dpop+jwt","alg":"ES256","jwk":)" +
                                            signer.publicJwkJson() + "}"));
    EXPECT_FALSE(header["jwk"].contains("d"));
    EXPECT_EQ(header["jwk"]["kid"], *signer.keyId());
    // The four are jti, htm, htu and iat; without a token there must be no "ath" beside them.
    EXPECT_EQ(claims.size(), 4u) << claims;
    EXPECT_TRUE(std::regex_match(claims["jti"].get<std::string>(), UUID_V4));
    EXPECT_EQ(claims["htm"], "POST");
    EXPECT_EQ(claims["htu"], "https://h.example/oauth2/token");
    EXPECT_EQ(claims["iat"], 1767000000);

    auto verdict = joseVerify(proof);
    ASSERT_FALSE(verdict.contains("failure")) << verdict;
    EXPECT_EQ(verdict["payload"], claims);

    // A changed signature byte fails jose's check.
    std::string bad = proof;
    // An ES256 signature has 64 bytes, or 86 base64url characters, so this position lies inside
    // it. The very last character would be a poor choice because some of its bits are unused.
    // Choosing between A and B ensures a real change.
    bad[bad.size() - 5] = bad[bad.size() - 5] == 'A' ? 'B' : 'A';
    EXPECT_TRUE(joseVerify(bad).contains("failure"));
}

TEST(DpopSignerTest, AthOnlyForANonBlankTokenAndFreshJtiEveryTime) {
    DpopSigner signer = DpopSigner::generate();
    for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>(""),
                                             std::optional<std::string>(" \t")}) {
        // A token of blanks only is treated like an absent one, so no hash of it is claimed.
        EXPECT_FALSE(part(signer.createProof("DELETE", "https://h/x", token), 1).contains("ath"));
    }
    auto a = part(signer.createProof("POST", "https://h/x", std::string("token-a")), 1);
    auto b = part(signer.createProof("POST", "https://h/x", std::string("token-b")), 1);
    EXPECT_EQ(a["ath"], DpopSigner::computeAth("token-a"));
    // A SHA-256 hash of 32 bytes takes 43 base64url characters without padding.
    EXPECT_EQ(a["ath"].get<std::string>().size(), 43u);
    EXPECT_NE(a["ath"], b["ath"]);
    EXPECT_NE(a["jti"], b["jti"]);
    // The example of RFC 9449, section 7.1.
    EXPECT_EQ(DpopSigner::computeAth("Kz~8mXK1EalYznwH-LC-1fBAo.4Ljp~zsPE_NeO.gxU"),
              "fUHyO2r2Z3DZ53EsNrWBb0xWXoaNy59IiKCAqksmQEo");
}

TEST(DpopSignerTest, PrivateJwkRoundTripKeepsTheKeyAndKid) {
    DpopSigner signer = DpopSigner::generate();
    std::string jwk = signer.privateJwkJson();
    auto parsed = nlohmann::json::parse(jwk);
    for (const char* m : {"kty", "crv", "x", "y", "d", "kid"}) {
        EXPECT_TRUE(parsed.contains(m)) << m;
    }
    EXPECT_EQ(DeviceEncoding::decodeBase64Url(parsed["d"].get<std::string>()).size(), 32u);
    DpopSigner back = DpopSigner::fromPrivateKeyJwk(jwk);
    EXPECT_EQ(back.keyId(), signer.keyId());
    // Only the headers can be compared, since each proof has its own jti and therefore its own
    // signature.
    EXPECT_EQ(part(back.createProof("POST", "https://h/t"), 0),
              part(signer.createProof("POST", "https://h/t"), 0));
    auto verdict = joseVerify(back.createProof("POST", "https://h/t"));
    EXPECT_EQ(verdict["header"]["jwk"]["kid"], *signer.keyId());

    // A JWK without "kid" loads, and its proofs carry none.
    parsed.erase("kid");
    DpopSigner anonymous = DpopSigner::fromPrivateKeyJwk(parsed.dump());
    EXPECT_FALSE(anonymous.keyId());
    EXPECT_FALSE(part(anonymous.createProof("POST", "https://h/t"), 0)["jwk"].contains("kid"));
}

TEST(DpopSignerTest, UnusableJwksFailWithTheirMessages) {
    auto good = nlohmann::json::parse(DpopSigner::generate().privateJwkJson());
    // Both helpers work on a copy of good, so each JWK they make differs from a usable one in a
    // single member.
    auto without = [&](const char* m) {
        auto j = good;
        j.erase(m);
        return j.dump();
    };
    auto with = [&](const char* m, nlohmann::json v) {
        auto j = good;
        j[m] = std::move(v);
        return j.dump();
    };
    auto otherPair = nlohmann::json::parse(DpopSigner::generate().privateJwkJson());
    auto flipped = DeviceEncoding::decodeBase64Url(good["y"].get<std::string>());
    // Changes the lowest bit of the last of 32 bytes. Length and encoding stay valid, so only a
    // check against the curve can refuse the key.
    flipped[31] ^= 1;

    EXPECT_EQ(failureOf<ssh::IllegalArgumentException>(
                  [&] { DpopSigner::fromPrivateKeyJwk(without("d")); }),
              "JWK does not contain a private key");
    // Whatever the cause, the caller sees one message; only the missing private value above has
    // its own kind and text. "AAAA" decodes to three bytes, too few for a coordinate, and the last
    // entry has a number where "kid" needs text.
    const std::string parseFailures[] = {
        "not json",
        "[]",
        with("kty", "RSA"),
        with("crv", "P-999"),
        without("x"),
        with("x", "AAAA"),
        with("y", DeviceEncoding::base64Url(flipped)),  // point off the curve
        with("d", otherPair["d"]),                       // private value of another key
        with("d", "!!"),
        with("kid", 7),
    };
    for (const auto& text : parseFailures) {
        EXPECT_EQ(failureOf<ssh::IllegalStateException>([&] { DpopSigner::fromPrivateKeyJwk(text); }),
                  "Failed to parse DPoP key JWK")
            << text;
    }
}

TEST(DpopSignerTest, KeyOnAnotherCurveLoadsButMakesNoProof) {
    test::TempDir dir;
    auto pem = dir / "p384.pem";
    ASSERT_EQ(test::runCommand({"openssl", "ecparam", "-name", "secp384r1", "-genkey", "-noout",
                                "-out", pem.string()})
                  .status,
              0);
    // The JWK of that key, by node's own converter.
    auto r = test::runCommand(
        {"node", "-e",
         "const c=require('crypto');const k=c.createPrivateKey(require('fs').readFileSync(process.argv[1]));"
         "process.stdout.write(JSON.stringify(k.export({format:'jwk'})))",
         pem.string()});
    ASSERT_EQ(r.status, 0) << r.out;
    // Loading succeeds with a P-384 key; the failure comes at signing, because ES256 is defined
    // for P-256.
    DpopSigner signer = DpopSigner::fromPrivateKeyJwk(r.out);
    EXPECT_EQ(failureOf<ssh::IllegalStateException>([&] { signer.createProof("POST", "https://h/t"); }),
              "Failed to create DPoP proof");
}

TEST(DpopSignerTest, HtuIsCutAtTheFirstQueryOrFragment) {
    // Nothing but the cut is applied: upper-case letters and an explicit :443 stay, and whichever
    // of ? and # comes first ends the result.
    const std::pair<const char*, const char*> cases[] = {
        {"https://H.example:443/a/b", "https://H.example:443/a/b"},
        {"https://h/a?q=1#f", "https://h/a"},
        {"https://h/a#f?q=1", "https://h/a"},
        {"https://h/?", "https://h/"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(DpopSigner::normalizeHtu(in), out) << in;
    }
}

}  // namespace
}  // namespace tarnwell::device
