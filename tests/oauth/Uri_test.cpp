/*
 * Splits URI text into string parts, tells opaque and relative forms from hierarchical absolute
 * ones, and expects an exception for malformed text.
 */
#include "oauth/Uri.h"

#include <gtest/gtest.h>

#include "ssh/common/Exceptions.h"

namespace tarnwell::oauth {
namespace {

TEST(UriTest, Components) {
    Uri u = Uri::parse("https://user@h.example:8443/p/a?q=1#f");
    EXPECT_EQ(u.scheme, "https");
    EXPECT_EQ(u.userInfo, "user");
    EXPECT_EQ(u.host, "h.example");
    EXPECT_EQ(u.port, "8443");
    EXPECT_EQ(u.path, "/p/a");
    EXPECT_EQ(u.query, "q=1");
    EXPECT_EQ(u.fragment, "f");
    EXPECT_TRUE(Uri::parse("urn:x:y").isOpaque());
    EXPECT_FALSE(Uri::parse("myapp:/cb").isOpaque());
    EXPECT_FALSE(Uri::parse("/relative").isAbsolute());
    // In turn: a space in the host, a space in the scheme, an escape without hex digits, and an
    // IPv6 bracket left open.
    for (const char* bad : {"http://a b", "ht tp://x", "http://x/%zz", "http://[::1/"}) {
        EXPECT_THROW(Uri::parse(bad), ssh::IllegalArgumentException) << bad;
    }
}

}  // namespace
}  // namespace tarnwell::oauth
