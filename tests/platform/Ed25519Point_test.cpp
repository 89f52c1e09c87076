#include "platform/Ed25519Point.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/TestHex.h"

namespace tarnwell::platform {
namespace {

using testing::fromHex;

TEST(Ed25519Point, DecodesPerRfc8032) {
    struct Case {
        const char* hex;
        bool point;
        const char* why;
    };
    const Case cases[] = {
        // RFC 8032 7.1 test keys.
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true, "test 1"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", true, "test 2"},
        {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", true, "test 3"},
        {"0100000000000000000000000000000000000000000000000000000000000000", true, "neutral"},
        // y = 0 has x^2 = -1 / 1 = -1, which is a square mod p: a point of order 4.
        {"0000000000000000000000000000000000000000000000000000000000000000", true, "y = 0"},
        // y = 1 gives x = 0; the sign bit set must be refused.
        {"0100000000000000000000000000000000000000000000000000000000000080", false, "-0"},
        // y = p (non-canonical form of 0) and y = 2^255 - 1.
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = p"},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y > p"},
        // y = 2: (4 - 1) / (4d + 1) is not a square.
        {"0200000000000000000000000000000000000000000000000000000000000000", false, "y = 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isEd25519Point(fromHex(c.hex)), c.point) << c.why;
    }
    EXPECT_FALSE(isEd25519Point(fromHex("0100")));
}

}  // namespace
}  // namespace tarnwell::platform
