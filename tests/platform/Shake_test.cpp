/*
 * Checks SHAKE128 and SHAKE256 against published answers, stored vectors and OpenSSL. The one-shot
 * functions are compared first, then the incremental objects, which must give the same stream
 * however the input and output are cut up. An object absorbs first and squeezes afterwards; going
 * back to absorbing takes a reset.
 */
#include "platform/Shake.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/TestHex.h"

namespace tarnwell::platform {
namespace {

using testing::fromHex;

// Serves as an independent reference. It uses EXPECT because ASSERT cannot be used in a function
// that returns a value. The XOF call finishes the context, so all output is asked for at once.
std::vector<uint8_t> opensslShake(const char* name, std::span<const uint8_t> in, size_t outLen) {
    std::vector<uint8_t> out(outLen);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestInit_ex(ctx, EVP_get_digestbyname(name), nullptr), 1);
    EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
    EVP_MD_CTX_free(ctx);
    return out;
}

TEST(Shake, Fips202KnownAnswers) {
    // FIPS 202 example values (first 32 bytes of output).
    const std::vector<uint8_t> empty;
    const std::vector<uint8_t> abc = {'a', 'b', 'c'};
    EXPECT_EQ(shake128(empty, 32),
              fromHex("7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"));
    EXPECT_EQ(shake256(empty, 32),
              fromHex("46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"));
    EXPECT_EQ(shake128(abc, 32),
              fromHex("5881092dd818bf5cf8a3ddb793fbcba74097d5c526a6d35f97b83351940f2cc8"));
    EXPECT_EQ(shake256(abc, 32),
              fromHex("483366601360a8771c6863080cc4114d8db44530f8f1e1ee4f94ea37e78b5739"));
}

// Every length around the two rates, against OpenSSL's one-shot XOF and against noble's.
TEST(Shake, MatchesOpenSslAndNobleAcrossRateBoundaries) {
    std::ifstream f(TARNWELL_SOURCE_DIR "/tests/platform/fixtures/mldsa-vectors.json");
    // Stops here when the fixture cannot be opened, so the failure points at the file and not at a
    // JSON parse error.
    ASSERT_TRUE(f.good());
    const auto doc = nlohmann::json::parse(f);
    for (const auto& c : doc.at("shake")) {
        const auto msg = fromHex(c.at("msg").get<std::string>());
        SCOPED_TRACE(msg.size());
        // 500 bytes need several output blocks: two full ones of 168 bytes and part of a third for
        // SHAKE128, three of 136 and part of a fourth for SHAKE256.
        EXPECT_EQ(shake128(msg, 500), fromHex(c.at("shake128").get<std::string>()));
        EXPECT_EQ(shake256(msg, 500), fromHex(c.at("shake256").get<std::string>()));
        EXPECT_EQ(shake128(msg, 500), opensslShake("SHAKE128", msg, 500));
        EXPECT_EQ(shake256(msg, 500), opensslShake("SHAKE256", msg, 500));
    }
}

// Feeding and reading in odd pieces gives the one-shot stream.
TEST(Shake, IncrementalAbsorbAndSqueeze) {
    std::vector<uint8_t> msg(1000);
    for (size_t i = 0; i < msg.size(); ++i) {
        msg[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    // 136 and 168 are the block sizes of SHAKE256 and SHAKE128, and 167 stops one byte short of a
    // block. With 997 the message is fed as 997 bytes and then 3.
    for (size_t piece : {1u, 3u, 8u, 13u, 136u, 167u, 168u, 997u}) {
        SCOPED_TRACE(piece);
        Shake256 a;
        Shake128 b;
        for (size_t off = 0; off < msg.size(); off += piece) {
            const auto part = std::span(msg).subspan(off, std::min(piece, msg.size() - off));
            a.absorb(part);
            b.absorb(part);
        }
        std::vector<uint8_t> outA(2000), outB(2000);
        for (size_t off = 0; off < outA.size(); off += piece) {
            const size_t n = std::min(piece, outA.size() - off);
            a.squeeze(std::span(outA).subspan(off, n));
            b.squeeze(std::span(outB).subspan(off, n));
        }
        EXPECT_EQ(outA, opensslShake("SHAKE256", msg, 2000));
        EXPECT_EQ(outB, opensslShake("SHAKE128", msg, 2000));
    }
}

TEST(Shake, ResetAndAbsorbAfterSqueeze) {
    Shake128 x;
    x.absorb(std::vector<uint8_t>{'a', 'b', 'c'});
    std::vector<uint8_t> out(16);
    x.squeeze(out);
    // Once output has been read, more input is refused; after the reset the output must be that of
    // an empty message, with no trace of the earlier input.
    EXPECT_THROW(x.absorb(uint8_t{1}), std::logic_error);
    x.reset();
    x.squeeze(out);
    EXPECT_EQ(out, shake128({}, 16));
}

}  // namespace
}  // namespace tarnwell::platform
