/*
 * Pins down two byte-level helpers: constructMPrime, which joins prefix, label, context and
 * message digest, and unwrapSignature, which strips the algorithm name and lengths from around a
 * signature body. Layouts are compared with fixture vectors and with explicit offsets. The wrapper
 * tests draw the line between input handed back as a bare body and input refused with an error.
 */
#include "ssh/keys/CompositeSignatureUtils.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "CompositeTestSupport.h"
#include "ssh/common/SshException.h"

namespace tarnwell::ssh {
namespace {

using composite_test::bytes;
using composite_test::hexOf;
using composite_test::vectors;
using composite_test::wrap;
using U = CompositeSignatureUtils;

// Computes the digest straight from OpenSSL, so the expected tail of M' does not come from the
// class under test.
std::vector<uint8_t> sha512(std::span<const uint8_t> m) {
    std::vector<uint8_t> d(64);
    SHA512(m.data(), m.size(), d.data());
    return d;
}

TEST(CompositeSignatureUtils, Constants) {
    EXPECT_EQ(U::COMPOSITE_PREFIX.size(), 32u);
    EXPECT_EQ(U::LABEL_MLDSA44_ED25519.size(), 30u);
    EXPECT_EQ(U::LABEL_MLDSA87_P384.size(), 33u);
}

TEST(CompositeSignatureUtils, MPrimeLayoutMatchesNoble) {
    const auto abc = bytes("abc");
    const auto m44 = U::constructMPrime(U::COMPOSITE_PREFIX, U::LABEL_MLDSA44_ED25519, {}, abc);
    const auto m87 = U::constructMPrime(U::COMPOSITE_PREFIX, U::LABEL_MLDSA87_P384, {}, abc);
    EXPECT_EQ(m44, hexOf(vectors().at("mldsa44Ed25519"), "mprimeAbc"));
    EXPECT_EQ(m87, hexOf(vectors().at("mldsa87P384"), "mprimeAbc"));
    // Prefix 32, label 30, one length byte, no context, digest 64: 127 bytes. The length byte is
    // at 32 + 30 = 62; the other label is 33 long and gives 130.
    ASSERT_EQ(m44.size(), 127u);
    ASSERT_EQ(m87.size(), 130u);
    EXPECT_EQ(m44[62], 0x00);
    // Same prefix and digest, different middle.
    EXPECT_TRUE(std::equal(m44.begin(), m44.begin() + 32, m87.begin()));
    EXPECT_TRUE(std::equal(m44.end() - 64, m44.end(), m87.end() - 64));
    // Empty message: the digest of the empty string.
    const auto empty = U::constructMPrime(U::COMPOSITE_PREFIX, U::LABEL_MLDSA44_ED25519, {}, {});
    EXPECT_EQ(std::vector<uint8_t>(empty.end() - 64, empty.end()), sha512({}));
}

TEST(CompositeSignatureUtils, ContextLength) {
    const std::vector<uint8_t> ctx255(255, 7), ctx256(256, 7);
    const auto m = U::constructMPrime(U::COMPOSITE_PREFIX, U::LABEL_MLDSA44_ED25519, ctx255, {});
    EXPECT_EQ(m.size(), 32u + 30 + 1 + 255 + 64);
    EXPECT_EQ(m[62], 0xFF);
    try {
        // The length is held in one byte, so 255 is the largest context; 256 must be refused, as
        // it would wrap to 0.
        U::constructMPrime(U::COMPOSITE_PREFIX, U::LABEL_MLDSA44_ED25519, ctx256, {});
        FAIL();
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Context length exceeds 255 bytes: 256");
        EXPECT_EQ(e.getReason(), SshException::BAD_API_USAGE);
    }
}

TEST(CompositeSignatureUtils, UnwrapTakesBareBodiesUnchanged) {
    const std::string name = "ssh-mldsa44-ed25519";
    const std::vector<uint8_t> body(2484, 0x11);
    const auto other = wrap("ssh-mldsa87-p384", body);  // 16 != 19
    std::vector<uint8_t> longBody = wrap(name, body);
    // Index 23 is the top byte of the body length, after 4 length bytes and 19 letters: 2484
    // becomes 0x7F0009B4.
    longBody[23] = 0x7F;  // body length beyond the data
    const std::vector<std::vector<uint8_t>> bare = {
        {},
        {0x00},
        {0, 0, 0},
        body,
        other,
        longBody,
        {0x80, 0, 0, 19, 1, 2},
        {0, 0, 0, 19, 's', 's', 'h'}};  // name runs past the data
    for (const auto& input : bare) {
        const auto out = U::unwrapSignature(input, name);
        // The same address means a view into the input and no copy, so the input has to outlive
        // the result.
        EXPECT_EQ(out.data(), input.data());
        EXPECT_EQ(out.size(), input.size());
    }
}

TEST(CompositeSignatureUtils, UnwrapWrappedAndErrors) {
    const std::string name = "ssh-mldsa44-ed25519";
    const std::vector<uint8_t> body(2484, 0x22);
    auto wrapped = wrap(name, body);
    const auto out = U::unwrapSignature(wrapped, name);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), body);

    struct Case {
        std::vector<uint8_t> input;
        const char* message;
    } cases[] = {
        {[&] {
             auto w = wrapped;
             w.push_back(0);
             return w;
         }(),
         "Unexpected trailing data in SSH signature wrapper"},
        {wrap("SSH-MLDSA44-ED25519", body),
         "Signature algorithm mismatch: expected ssh-mldsa44-ed25519 but was SSH-MLDSA44-ED25519"},
        // A bare body whose first word happens to be 19: taken for a wrapper.
        {[&] {
             // The name is compared before the body length can matter: bytes 23 to 26 would read
             // as 0x41414141, far beyond the data, yet the error is about the name.
             std::vector<uint8_t> b(2484, 0x41);
             b[0] = b[1] = b[2] = 0;
             b[3] = 19;
             return b;
         }(),
         "Signature algorithm mismatch: expected ssh-mldsa44-ed25519 but was AAAAAAAAAAAAAAAAAAA"},
    };
    for (const auto& c : cases) {
        try {
            U::unwrapSignature(c.input, name);
            ADD_FAILURE() << c.message;
        } catch (const SshException& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
        }
    }
}

}  // namespace
}  // namespace tarnwell::ssh
