/*
 * Checks BigInteger against known decimal results, from byte and text conversion through modular
 * arithmetic to moves. The byte cases sit where the top bit decides the sign, because signed and
 * unsigned readings part there. Malformed text or empty two's-complement input must raise
 * NumberFormatException, while a zero divisor or too small an output width must raise
 * IllegalArgumentException.
 */
#include "ssh/common/BigInteger.h"

#include <gtest/gtest.h>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(BigIntegerTest, TwosComplementConversions) {
    struct Case {
        Bytes twos;
        const char* decimal;
    };
    // Each row is already in shortest form, so the same bytes serve as input and expected output.
    // 128 needs the leading 0x00 because 0x80 alone is -128, and 0xFF7F is 65407 - 65536 = -129.
    const Case cases[] = {
        {{0x00}, "0"},
        {{0xFF}, "-1"},
        {{0x80}, "-128"},
        {{0x00, 0x80}, "128"},
        {{0xFF, 0x7F}, "-129"},
        {{0x7F, 0xFF}, "32767"},
        {{0x80, 0x00}, "-32768"},
    };
    for (const auto& c : cases) {
        BigInteger v = BigInteger::fromTwosComplement(c.twos);
        EXPECT_EQ(v.toString(), c.decimal);
        EXPECT_EQ(v.toByteArray(), c.twos) << c.decimal;
    }
    // Redundant sign bytes are accepted on input.
    EXPECT_EQ(BigInteger::fromTwosComplement(Bytes{0xFF, 0xFF}).toString(), "-1");
    EXPECT_EQ(BigInteger::fromTwosComplement(Bytes{0x00, 0x00, 0x05}).toString(), "5");
    EXPECT_THROW(BigInteger::fromTwosComplement(Bytes{}), NumberFormatException);
}

TEST(BigIntegerTest, TextAndUnsignedForms) {
    EXPECT_EQ(BigInteger::fromString("-ff", 16).toString(), "-255");
    EXPECT_EQ(BigInteger::fromString("255").toString(16), "ff");
    EXPECT_EQ(BigInteger::fromString("0").toString(16), "0");
    // Parsing is strict: a lone sign, surrounding spaces and a radix prefix are all refused.
    for (const char* bad : {"", "-", "12a", " 1", "1 ", "0x10"}) {
        EXPECT_THROW(BigInteger::fromString(bad), NumberFormatException) << bad;
    }
    EXPECT_THROW(BigInteger::fromString("1", 8), NumberFormatException);
    BigInteger v = BigInteger::fromUnsigned(Bytes{0x80, 0x01});
    EXPECT_EQ(v.toString(), "32769");
    EXPECT_EQ(v.toUnsignedByteArray(), (Bytes{0x80, 0x01}));
    // A wider request is padded with zeros on the left; a width too small for the value throws
    // instead of cutting bytes off.
    EXPECT_EQ(v.toUnsignedByteArray(4), (Bytes{0, 0, 0x80, 0x01}));
    EXPECT_THROW(v.toUnsignedByteArray(1), IllegalArgumentException);
    EXPECT_TRUE(BigInteger().toUnsignedByteArray().empty());
    EXPECT_EQ(BigInteger::fromSignMagnitude(-1, Bytes{1, 0}).toString(), "-256");
}

TEST(BigIntegerTest, ArithmeticAndComparison) {
    BigInteger a(int64_t(-7));
    BigInteger m(int64_t(5));
    // The result takes no negative sign: -7 = -2 * 5 + 3, where the built-in % would give -2.
    EXPECT_EQ(a.mod(m).toString(), "3");
    EXPECT_EQ(
        BigInteger(int64_t(4)).modPow(BigInteger(int64_t(13)), BigInteger(int64_t(497))).toString(),
        "445");
    EXPECT_EQ(BigInteger(int64_t(3)).modInverse(BigInteger(int64_t(11))).toString(), "4");
    EXPECT_THROW(a.mod(BigInteger()), IllegalArgumentException);
    EXPECT_THROW(a.divide(BigInteger()), IllegalArgumentException);
    EXPECT_LT(a, m);
    EXPECT_EQ(a.compareTo(m), -1);
    EXPECT_EQ(a.signum(), -1);
    EXPECT_EQ(BigInteger().signum(), 0);
    EXPECT_EQ(a.negate().toString(), "7");
    EXPECT_EQ(BigInteger(INT64_MIN).toString(), "-9223372036854775808");
    EXPECT_EQ(BigInteger(INT64_MIN).longValue(), INT64_MIN);
    // The low 64 bits are all ones, which read as a signed value are -1.
    EXPECT_EQ(BigInteger::fromUint64(UINT64_MAX).longValue(), -1);
    EXPECT_EQ(BigInteger(int64_t(1)).shiftLeft(70).bitLength(), 71);
    BigInteger secret(int64_t(9));
    secret.setSecret();
    // Marking the exponent secret must not change the result: 2^9 = 512, below the modulus.
    EXPECT_EQ(BigInteger(int64_t(2)).modPow(secret, BigInteger(int64_t(1000))).toString(), "512");
    BigInteger moved = std::move(secret);
    EXPECT_EQ(moved.toString(), "9");
}

}  // namespace
}  // namespace tarnwell::ssh
