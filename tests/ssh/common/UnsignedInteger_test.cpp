/*
 * Tests the 32-bit and 64-bit unsigned value types at the edges of their ranges. Values outside
 * the range raise NumberFormatException in construction and in the 32-bit arithmetic instead of
 * wrapping, whereas the signed accessors reinterpret the bits and may return a negative number.
 */
#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

#include "ssh/common/Exceptions.h"
#include "ssh/common/UnsignedInteger32.h"
#include "ssh/common/UnsignedInteger64.h"

namespace tarnwell::ssh {
namespace {

TEST(UnsignedInteger32Test, RangeIsEnforcedWithoutWrapping) {
    for (int64_t ok : std::vector<int64_t>{0, 1, 4294967295LL}) {
        EXPECT_EQ(UnsignedInteger32(ok).longValue(), ok);
    }
    // The first two lie just outside the range. The extremes catch a check made after narrowing:
    // the low 32 bits of INT64_MIN are 0 and those of INT64_MAX are 4294967295, both of which
    // would look valid.
    for (int64_t bad : std::vector<int64_t>{-1, 4294967296LL, INT64_MIN, INT64_MAX}) {
        try {
            UnsignedInteger32 v(bad);
            ADD_FAILURE() << bad;
        } catch (const NumberFormatException& e) {
            EXPECT_FALSE(e.hasMessage());
        }
    }
    UnsignedInteger32 max(4294967295LL);
    EXPECT_THROW(UnsignedInteger32::add(max, 1), NumberFormatException);
    EXPECT_THROW(UnsignedInteger32::add(max, UnsignedInteger32(1)), NumberFormatException);
    EXPECT_THROW(UnsignedInteger32::deduct(UnsignedInteger32(0), UnsignedInteger32(1)),
                 NumberFormatException);
    EXPECT_THROW(UnsignedInteger32::deduct(UnsignedInteger32(0), int64_t(1)),
                 NumberFormatException);
    // The true result is 4294967295 plus 2^63, which does not fit in int64_t, so a plain
    // subtraction would be undefined signed overflow before any range check could see it.
    EXPECT_THROW(UnsignedInteger32::deduct(max, INT64_MIN), NumberFormatException);
    EXPECT_EQ(UnsignedInteger32::add(UnsignedInteger32(41), 1).longValue(), 42);
    EXPECT_EQ(UnsignedInteger32::deduct(UnsignedInteger32(42), int64_t(2)).longValue(), 40);
    // All 32 bits are set, which reads as -1 in a signed int.
    EXPECT_EQ(max.intValue(), -1);
    EXPECT_EQ(max.toString(), "4294967295");
}

TEST(UnsignedInteger32Test, EqualityAndHashServeAsMapKeys) {
    // Equal values must hash alike, or the set would keep both sevens.
    std::unordered_set<UnsignedInteger32> set{UnsignedInteger32(7), UnsignedInteger32(7)};
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(UnsignedInteger32(5), UnsignedInteger32(5));
    EXPECT_NE(UnsignedInteger32(5), UnsignedInteger32(6));
    EXPECT_EQ(UnsignedInteger32(4294967295LL).hashCode(), int32_t(4294967295LL));
}

TEST(UnsignedInteger64Test, ConstructionBytesAndText) {
    EXPECT_THROW(UnsignedInteger64(int64_t(-1)), NumberFormatException);
    // Nine bytes are accepted because the first is only a zero sign byte; the eight 0xFF bytes
    // after it make 2^64 - 1.
    std::vector<uint8_t> nine = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    UnsignedInteger64 max(nine);
    EXPECT_EQ(max.toString(), "18446744073709551615");
    EXPECT_EQ(max.longValue(), -1);
    // A one followed by eight zero bytes is 2^64, one more than the maximum.
    std::vector<uint8_t> tooBig = {1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_THROW(UnsignedInteger64{tooBig}, NumberFormatException);
    // 258 is 1 * 256 + 2, so the last two bytes are 1 and 2, with zeros in front to fill eight
    // bytes, most significant first.
    auto bytes = UnsignedInteger64(int64_t(258)).toByteArray();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
              (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 1, 2}));
    EXPECT_EQ(UnsignedInteger64(UnsignedInteger64::maxValue()), max);
    EXPECT_THROW(UnsignedInteger64(UnsignedInteger64::maxValue().add(BigInteger::one())),
                 NumberFormatException);
    EXPECT_THROW(UnsignedInteger64(BigInteger(int64_t(-1))), NumberFormatException);
    EXPECT_EQ(UnsignedInteger64::ZERO.longValue(), 0);
    EXPECT_EQ(UnsignedInteger64::ONE.longValue(), 1);
    EXPECT_EQ(UnsignedInteger64::minValue(), BigInteger::zero());
}

}  // namespace
}  // namespace tarnwell::ssh
