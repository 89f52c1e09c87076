/*
 * Checks form encoding, decoding and pair parsing, with malformed percent escapes left as they
 * are.
 */
#include "oauth/FormEncoding.h"

#include <gtest/gtest.h>

namespace tarnwell::oauth {
namespace {

TEST(FormEncodingTest, EncodeDecodeAndParse) {
    EXPECT_EQ(form::encode("a b&c=d/é.-*_~"), "a+b%26c%3Dd%2F%C3%A9.-*_%7E");
    EXPECT_EQ(form::decode("a+b%26c%3dd%2F%C3%A9%7e"), "a b&c=d/é~");
    EXPECT_EQ(form::decode("100%"), "100%");
    EXPECT_EQ(form::decode("%zz%4"), "%zz%4");
    // Six segments give five pairs, since the empty one is skipped; for the repeated name, first()
    // returns the earlier value.
    auto pairs = form::parse("a=1&&b&a=2&c=x%20y&=v");
    ASSERT_EQ(pairs.size(), 5u);
    EXPECT_EQ(form::first(pairs, "a"), "1");
    EXPECT_EQ(form::first(pairs, "b"), "");
    EXPECT_EQ(form::first(pairs, "c"), "x y");
    EXPECT_EQ(form::first(pairs, ""), "v");
    EXPECT_EQ(form::first(pairs, "d"), std::nullopt);
}

}  // namespace
}  // namespace tarnwell::oauth
