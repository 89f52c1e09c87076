/*
 * Checks X25519 against the RFC 7748 vectors, against OpenSSL, and on inputs at the edges of the
 * allowed ranges. The tests multiply through one small helper around core, which uses the scalar
 * exactly as given. Callers therefore clamp first, either with clamp or through keygen, which
 * clamps the private key in the caller's buffer while it computes the public one. Scalars and
 * coordinates are 32 bytes, least significant byte first.
 */
#include "ssh/keys/Curve25519.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "KeyTestSupport.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {
namespace {

using test::Bytes;
using test::fromHex;
using test::toHex;

// Takes the scalar by value, so the caller's copy stays as it was whatever core does with its
// argument. The scalar is not clamped here.
Bytes x25519(Bytes k, const Bytes& u) {
    Bytes out(32);
    Curve25519::core(out, {}, k, u);
    return out;
}

TEST(Curve25519Test, Rfc7748ScalarMultiplicationVectors) {
    struct Case {
        const char* scalar;
        const char* u;
        const char* result;
    } cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        // Bit 255 of the u-coordinate is set and must be ignored.
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto& c : cases) {
        Bytes k = fromHex(c.scalar);
        // The RFC's results assume a clamped scalar and core does not clamp. For the first vector
        // the first byte goes from a5 to a0 and the last from c4 to 44.
        Curve25519::clamp(k);
        EXPECT_EQ(toHex(x25519(k, fromHex(c.u))), c.result);
    }
}

TEST(Curve25519Test, Rfc7748DiffieHellman) {
    Bytes alice = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    Bytes bob = fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    Bytes alicePub(32), bobPub(32);
    // Besides filling alicePub this clamps alice in place: the first byte goes from 77 to 70 and
    // the last from 2a to 6a. The shared-secret calls below depend on that, since they pass alice
    // and bob straight to core.
    Curve25519::keygen(alicePub, {}, alice);
    Curve25519::keygen(bobPub, {}, bob);
    EXPECT_EQ(toHex(alicePub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(bobPub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(toHex(x25519(alice, bobPub)), shared);
    EXPECT_EQ(toHex(x25519(bob, alicePub)), shared);
}

TEST(Curve25519Test, IteratedVectorThousand) {
    Bytes k = fromHex("0900000000000000000000000000000000000000000000000000000000000000");
    Bytes u = k;
    for (int i = 0; i < 1000; ++i) {
        // Clamps a copy, because the unclamped k becomes the next round's u. Clamping k itself
        // would change that coordinate and every result after it.
        Bytes kc = k;
        Curve25519::clamp(kc);
        Bytes r = x25519(kc, u);
        // The old k has to move into u before the result replaces it.
        u = k;
        k = r;
    }
    EXPECT_EQ(toHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(Curve25519Test, ClampAndEdgeInputs) {
    // All ones and all zeros show both halves of clamping: ff becomes f8 in the first byte and 7f
    // in the last, while a last byte of 00 becomes 40 because bit 254 is set.
    Bytes ones(32, 0xFF), zeros(32, 0), pub(32);
    Curve25519::keygen(pub, {}, ones);
    EXPECT_EQ(ones.front(), 0xF8);
    EXPECT_EQ(ones.back(), 0x7F);
    Curve25519::keygen(pub, {}, zeros);
    EXPECT_EQ(zeros.back(), 0x40);

    Bytes k = fromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    Curve25519::clamp(k);
    EXPECT_EQ(x25519(k, Bytes(32, 0)), Bytes(32, 0)) << "low-order point gives zeros";

    // p + 9 is a non-canonical 9.
    Bytes p9 = fromHex("f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    Bytes base(32);
    // Without a point core multiplies the base point, u = 9, so reducing the non-canonical 9
    // modulo p must lead to the same result.
    Curve25519::core(base, {}, k);
    EXPECT_EQ(x25519(k, p9), base);

    // Only the first 32 bytes of a longer coordinate count, so the extra 33rd byte makes no
    // difference.
    Bytes long33 = fromHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c00");
    EXPECT_EQ(x25519(k, long33), x25519(k, Bytes(long33.begin(), long33.end() - 1)));
    EXPECT_LT(x25519(k, long33)[31], 0x80);

    Bytes out(32);
    EXPECT_THROW(Curve25519::core(out, {}, k, Bytes(31, 1)), IndexOutOfBoundsException);
    EXPECT_THROW(Curve25519::core(out, {}, Bytes(31, 1)), IndexOutOfBoundsException);
    // A short output buffer raises the exception only after it has been filled: its 16 bytes hold
    // the start of the result, not the 0xEE they began with. A caller cannot count on the buffer
    // being untouched after a throw.
    Bytes shortOut(16, 0xEE);
    EXPECT_THROW(Curve25519::core(shortOut, {}, k), IndexOutOfBoundsException);
    EXPECT_EQ(Bytes(shortOut.begin(), shortOut.end()), Bytes(base.begin(), base.begin() + 16));
}

// Scalars that clamping would change are used bit for bit (1 * u is u, where a clamped 1 would
// be 2^254), and a low-order point still gives its zeros without leaving a provider error behind.
TEST(Curve25519Test, UnclampedScalarsAndLowOrderPointsTakeTheirExactResult) {
    Bytes one(32, 0);
    one[0] = 1;
    const Bytes u = fromHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
    // This u is below p with its top bit clear, so multiplying by 1 returns it byte for byte.
    EXPECT_EQ(x25519(one, u), u);
    Bytes base(32);
    Curve25519::core(base, {}, one);
    EXPECT_EQ(toHex(base), "0900000000000000000000000000000000000000000000000000000000000000");

    // A clamped scalar with bit 255 set as well (clamping would clear it): 2^255 + k' differs
    // from k' and from their clamped forms.
    Bytes k = fromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    Curve25519::clamp(k);
    Bytes high = k;
    high[31] |= 0x80;
    EXPECT_NE(x25519(high, u), x25519(k, u));

    // Empties the thread's OpenSSL error queue first, so the check at the end sees only what this
    // test's own call leaves there.
    ERR_clear_error();
    Bytes one1(32, 0);
    one1[0] = 1;  // u = 1 has order 4
    // A clamped scalar is a multiple of 8, so it takes a point of order 4 to the identity, which
    // is written as zeros.
    EXPECT_EQ(x25519(k, one1), Bytes(32, 0));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// Shared secrets agree with OpenSSL's X25519 both ways.
TEST(Curve25519Test, AgreesWithOpensslDerive) {
    test::TempDir dir;
    // The later steps read the files made here, so a failing openssl command ends the test at
    // once.
    ASSERT_EQ(
        test::run("openssl genpkey -algorithm x25519 -out " + (dir / "a.pem").string()).status, 0);
    ASSERT_EQ(test::run("openssl pkey -in " + (dir / "a.pem").string() +
                        " -pubout -outform DER -out " + (dir / "a.der").string())
                  .status,
              0);
    ASSERT_EQ(test::run("openssl pkey -in " + (dir / "a.pem").string() + " -outform DER -out " +
                        (dir / "a.key.der").string())
                  .status,
              0);
    const Bytes peerDer = test::readBytes(dir / "a.der");
    // Both DER forms end with the 32 raw key bytes, so they can be cut off the end without parsing
    // the structure.
    const Bytes peerPub(peerDer.end() - 32, peerDer.end());
    const Bytes privDer = test::readBytes(dir / "a.key.der");
    const Bytes peerPriv(privDer.end() - 32, privDer.end());

    Bytes ours = fromHex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d");
    Bytes ourPub(32);
    Curve25519::keygen(ourPub, {}, ours);
    // Our public value as a SubjectPublicKeyInfo for openssl.
    Bytes spki = fromHex("302a300506032b656e032100");
    // The header's lengths already count the 32 bytes added here, for 44 in all, so a key of
    // another size would not parse.
    spki.insert(spki.end(), ourPub.begin(), ourPub.end());
    test::writeBytes(dir / "b.der", std::string(spki.begin(), spki.end()));
    auto derived =
        test::run("openssl pkeyutl -derive -inkey " + (dir / "a.pem").string() + " -peerkey " +
                  (dir / "b.der").string() + " -peerform DER -out " + (dir / "s.bin").string());
    ASSERT_EQ(derived.status, 0) << derived.output;
    EXPECT_EQ(x25519(ours, peerPub), test::readBytes(dir / "s.bin"));
    Bytes theirs = peerPriv;
    // OpenSSL clamps the stored private key itself when it derives. Core does not, so it has to be
    // done by hand for the two secrets to agree.
    Curve25519::clamp(theirs);
    EXPECT_EQ(x25519(theirs, ourPub), test::readBytes(dir / "s.bin"));
}

// OpenSSL's X25519 over many random scalars and u-coordinates, including u with bit 255 set and
// u from p up to 2^255 - 1, which both read modulo p.
TEST(Curve25519Test, AgreesWithOpensslOnRandomInputs) {
    // Gives the derived secret, or an empty result if a step fails. All three objects are freed on
    // either path, as the free functions accept null.
    auto openssl = [](const Bytes& k, const Bytes& u) {
        EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), 32);
        EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), 32);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
        Bytes out(32);
        std::size_t len = out.size();
        const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                        EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                        EVP_PKEY_derive(ctx, out.data(), &len) == 1;
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(peer);
        EVP_PKEY_free(priv);
        return ok ? out : Bytes{};  // OpenSSL refuses an all-zero result
    };
    for (int i = 0; i < 300; ++i) {
        Bytes k(32), u(32);
        ASSERT_EQ(RAND_bytes(k.data(), 32), 1);
        ASSERT_EQ(RAND_bytes(u.data(), 32), 1);
        // The rounds take turns: a plain random u, one with bit 255 set for certain, and one just
        // below 2^255 where only the lowest byte is random. In that last form u[0] = 240 stands
        // for 3 modulo p.
        if (i % 3 == 1) {
            u[31] |= 0x80;
        } else if (i % 3 == 2) {
            std::fill(u.begin() + 1, u.end(), 0xFF);  // p + (u[0] - 237) when u[0] >= 237
            u[31] = 0x7F;
        }
        // Needed for our side only. OpenSSL clamps again, which changes nothing on a scalar that
        // is already clamped.
        Curve25519::clamp(k);
        const Bytes ours = x25519(k, u);
        const Bytes theirs = openssl(k, u);
        // The third kind of round can land here: u[0] = 237 is 0 modulo p and 238 is 1, both
        // low-order points. If OpenSSL failed for another reason, our non-zero result would not
        // match the zeros and the test would fail.
        if (theirs.empty()) {
            EXPECT_EQ(ours, Bytes(32, 0)) << toHex(u);
        } else {
            EXPECT_EQ(ours, theirs) << toHex(k) << " " << toHex(u);
        }
    }
}

}  // namespace
}  // namespace tarnwell::ssh
