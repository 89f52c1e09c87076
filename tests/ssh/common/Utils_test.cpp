/*
 * Checks stateless helpers for hex, joining, blank tests, number bytes, paths, UTF-8 and security
 * levels. Several tests run a table of inputs through one helper and compare the exact output, so
 * padding, line ends and the treatment of empty input are all part of what callers may rely on.
 */
#include "ssh/common/Utils.h"

#include <gtest/gtest.h>

#include "ssh/common/EncodingUtils.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/SecurityLevel.h"

namespace tarnwell::ssh {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(UtilsTest, HexDumps) {
    struct Case {
        const char* name;
        Bytes bytes;
        size_t width;
        bool spaced;
        bool text;
        std::string expected;
    };
    Bytes abcde = {0x41, 0x42, 0x43, 0x44, 0x45};
    Bytes eight = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x00};
    // Short last lines are padded so that the text column stays aligned. In the spaced width 4
    // case, "45" is followed by its own space and three columns for each of the three missing
    // bytes, ten spaces in all, before " [". Bytes such as 0x00 and 0x01 show as dots. When the
    // length is an exact multiple of the width, an empty " [  ]" follows the last full line: on a
    // line of its own after two lines, but on the same line after a single one.
    const Case cases[] = {
        {"plain", {0x00, 0xFF}, 0, false, false, "00ff"},
        {"plain text bytes", {0x41, 0x42, 0x0A}, 0, false, false, "41420a"},
        {"width 4 spaced text", abcde, 4, true, true,
         "41 42 43 44  [ ABCD ]\r\n45" + std::string(10, ' ') + " [ E    ]"},
        {"width 4 unspaced text", abcde, 4, false, true, "41424344 [ ABCD ]\r\n45       [ E    ]"},
        {"multiple of width", eight, 4, false, true,
         "41424344 [ ABCD ]\r\n45464700 [ EFG. ]\r\n [  ]"},
        {"single full line", Bytes{0x41, 0x01}, 2, true, true, "41 01  [ A. ] [  ]"},
        {"no text lines", abcde, 2, true, false, "41 42 \r\n43 44 \r\n45 "},
        {"empty plain", {}, 0, false, false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::bytesToHex(c.bytes, 0, c.bytes.size(), c.width, c.spaced, c.text),
                  c.expected)
            << c.name;
    }
    // The two numbers are offset and length: two bytes from index 1 are 0x42 and 0x43. In the next
    // check, offset 4 plus length 2 runs past the five bytes.
    EXPECT_EQ(Utils::bytesToHex(abcde, 1, 2, 0, false, false), "4243");
    EXPECT_THROW(Utils::bytesToHex(abcde, 4, 2, 0, false, false), IndexOutOfBoundsException);
    EXPECT_EQ(Utils::hexToBytes("00fFa1"), (Bytes{0x00, 0xFF, 0xA1}));
    // An odd digit count is refused, and so is an even count of characters that are not hex
    // digits.
    EXPECT_THROW(Utils::hexToBytes("abc"), IllegalArgumentException);
    EXPECT_THROW(Utils::hexToBytes("zz"), IllegalArgumentException);
}

TEST(UtilsTest, CsvAndBlank) {
    EXPECT_EQ(Utils::csv({"a", "", "b"}), "a,,b");
    // A leading empty element leaves no comma, although an empty one after "a" does. This fits a
    // separator that is written only once the result has some text.
    EXPECT_EQ(Utils::csv({"", "a"}), "a");
    EXPECT_EQ(Utils::csv({}), "");
    EXPECT_EQ(Utils::csv({std::nullopt, "x"}), "null,x");
    EXPECT_EQ(Utils::csv(std::vector<std::optional<std::string>>{"k", std::nullopt}), "k,null");

    // The cast selects the C-string form, where a null pointer counts as blank.
    EXPECT_TRUE(Utils::isBlank(static_cast<const char*>(nullptr)));
    EXPECT_TRUE(Utils::isBlank(""));
    EXPECT_TRUE(Utils::isBlank(" \t \r\n"));
    EXPECT_FALSE(Utils::isBlank(" a "));
    EXPECT_TRUE(Utils::isNotBlank("x"));
}

TEST(UtilsTest, StripLeadingZerosKeepsTheNumberNonNegative) {
    struct Case {
        Bytes in;
        Bytes out;
    };
    // One zero stays in front of a byte with its top bit set, since a two's complement reader
    // would otherwise see a negative number: {0, 0, 0x80} becomes {0, 0x80}, still 128. No zero is
    // added where there was none, so {0x80} is unchanged.
    const Case cases[] = {
        {{0, 0, 5}, {5}}, {{0, 0, 0x80}, {0, 0x80}}, {{0, 0x80}, {0, 0x80}},
        {{5}, {5}},       {{0x80}, {0x80}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::stripLeadingZeros(c.in), c.out);
    }
    // The scan needs a non-zero byte to stop at, so a caller has to deal with empty input and with
    // the value zero itself.
    EXPECT_THROW(Utils::stripLeadingZeros(Bytes{}), IndexOutOfBoundsException);
    EXPECT_THROW(Utils::stripLeadingZeros(Bytes{0, 0}), IndexOutOfBoundsException);
}

TEST(UtilsTest, ThreadDumpListsThisThread) {
    std::string dump = Utils::generateThreadDump();
    // Only the field labels are checked, because ids and states differ from run to run.
    EXPECT_NE(dump.find("tid="), std::string::npos);
    EXPECT_NE(dump.find("state="), std::string::npos);
}

TEST(FileUtilsTest, PathHelpers) {
    EXPECT_EQ(FileUtils::checkEndsWith("/a/b", "/"), "/a/b/");
    EXPECT_EQ(FileUtils::checkEndsWith("/a/b/", "/"), "/a/b/");
    EXPECT_EQ(FileUtils::checkEndsWith("", "/"), "/");
    // Both helpers must agree: they return what follows the last slash, the whole string if there
    // is none, and an empty string after a trailing slash.
    for (auto fn : {&FileUtils::getFilename, &FileUtils::lastPathElement}) {
        EXPECT_EQ(fn("a/b/c"), "c");
        EXPECT_EQ(fn("plain"), "plain");
        EXPECT_EQ(fn("a/b/"), "");
    }
}

TEST(EncodingUtilsTest, Utf8AndArrays) {
    EXPECT_FALSE(EncodingUtils::getUTF8Bytes(std::optional<std::string>()).has_value());
    EXPECT_EQ(*EncodingUtils::getUTF8Bytes(std::optional<std::string>("\xC3\xA9")),
              (Bytes{0xC3, 0xA9}));
    struct Case {
        Bytes in;
        std::string out;
    };
    // Malformed input decodes to U+FFFD, the bytes EF BF BD, instead of failing. The overlong pair
    // gives two of them and the encoded surrogate three, one for each byte, while the lone lead
    // byte gives one. The valid four-byte sequence passes through unchanged.
    const Case cases[] = {
        {{'o', 'k'}, "ok"},
        {{0xC3}, "\xEF\xBF\xBD"},                                      // truncated
        {{0xC0, 0xAF}, "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // overlong
        {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodingUtils::getUTF8String(c.in), c.out);
    }
    EXPECT_TRUE(Arrays::areEqual(Bytes{}, Bytes{}));
    EXPECT_TRUE(Arrays::areEqual(Bytes{1, 2}, Bytes{1, 2}));
    EXPECT_FALSE(Arrays::areEqual(Bytes{1, 2}, Bytes{1}));
    EXPECT_FALSE(Arrays::areEqual(Bytes{1, 2}, Bytes{1, 3}));
}

TEST(SecurityLevelTest, RisingOrder) {
    EXPECT_GT(SecurityLevel::PARANOID, SecurityLevel::STRONG);
    EXPECT_GT(SecurityLevel::STRONG, SecurityLevel::WEAK);
    EXPECT_GT(SecurityLevel::WEAK, SecurityLevel::NONE);
    auto all = SecurityLevels::values();
    // A level's position in values() must equal its ordinal, and its name must lead back to the
    // same level.
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(SecurityLevels::ordinal(all[i]), int32_t(i));
        EXPECT_EQ(SecurityLevels::fromName(SecurityLevels::name(all[i])), all[i]);
    }
    // Names have to match in case as well; an unknown one gives an empty result, not an exception.
    EXPECT_FALSE(SecurityLevels::fromName("strong").has_value());
}

}  // namespace
}  // namespace tarnwell::ssh
