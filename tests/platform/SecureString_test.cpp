/*
 * Checks that a secret string keeps its bytes exactly, compares by content, and is wiped at the
 * source when taken over.
 */
#include "platform/SecureString.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwell::platform {
namespace {

TEST(SecureString, HoldsTheTextAndComparesByContent) {
    const SecureString a("pässword");
    EXPECT_EQ(a.view(), "pässword");
    EXPECT_EQ(a.size(), std::string("pässword").size());
    // The letter ä takes two bytes in UTF-8, 0xC3 0xA4, so the eight letters give a size of 9.
    EXPECT_EQ(a.bytes()[1], 0xC3) << "UTF-8 bytes as given";
    EXPECT_TRUE(a == SecureString("pässword"));
    EXPECT_FALSE(a == SecureString("pässwort"));
    EXPECT_FALSE(a == SecureString("pässwor"));
    EXPECT_TRUE(SecureString() == SecureString(""));
}

TEST(SecureString, TakeWipesTheSourceAndClearEmpties) {
    std::string plain = "a secret long enough to live on the heap";
    // Pointer and length are noted before take() empties the string, since the loop below reads
    // the old buffer through them.
    const char* storage = plain.data();
    const std::size_t length = plain.size();
    SecureString s = SecureString::take(plain);
    EXPECT_EQ(s.view(), "a secret long enough to live on the heap");
    EXPECT_TRUE(plain.empty());
    // The source's buffer is still allocated (clear keeps capacity) and now holds zeros.
    for (std::size_t i = 0; i < length; ++i) {
        ASSERT_EQ(storage[i], '\0') << i;
    }
    SecureString moved = std::move(s);
    EXPECT_EQ(moved.view().substr(0, 8), "a secret");
    moved.clear();
    EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace tarnwell::platform
