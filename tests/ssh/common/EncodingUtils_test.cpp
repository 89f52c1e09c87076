#include "ssh/common/EncodingUtils.h"

#include <gtest/gtest.h>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

std::vector<uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// One U+FFFD per maximal ill-formed subpart, as the Unicode standard recommends (its table 3-8
// examples among them).
TEST(EncodingUtilsTest, Utf8ReplacesEachMaximalIllFormedSubpartOnce) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"\xE2\x82", R},                            // a cut three-byte sequence
        {"a\xE2\x82" "b", "a" + R + "b"},           // cut in the middle of the text
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},           // the whole sequence
        {"\xF0\x9F\x98", R},                        // a cut four-byte sequence
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
        {"\xC0\xAF", R + R},                        // overlong lead: each byte alone
        {"\xE0\x80\x80", R + R + R},                // overlong three-byte form
        {"\xED\xA0\x80", R + R + R},                // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},        // above U+10FFFF
        {"\xF5\x80", R + R},                        // never a lead byte
        {"\x80\x80", R + R},                        // stray continuations
        {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", R + R + R + R + "A"},
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodingUtils::getUTF8String(bytes(c.in)), c.out);
        EXPECT_EQ(EncodingUtils::decode(bytes(c.in), "utf-8"), c.out);
    }
}

TEST(EncodingUtilsTest, AnyCharsetIconvKnowsByNameOrAlias) {
    struct Case {
        const char* charset;
        std::string encoded;
        std::string text;
    };
    const Case cases[] = {
        {"ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
        {"latin1", "caf\xE9", "caf\xC3\xA9"},
        {"windows-1252", "\x80 5", "\xE2\x82\xAC 5"},
        {"Cp1252", "\x80", "\xE2\x82\xAC"},
        {"ISO-8859-15", "\xA4", "\xE2\x82\xAC"},
        {"iso8859_15", "\xA4", "\xE2\x82\xAC"},  // "_" for "-"
        {"KOI8-R", "\xF0\xD2\xC9", "\xD0\x9F\xD1\x80\xD0\xB8"},
        {"Shift_JIS", "\x82\xA0", "\xE3\x81\x82"},
        {"UTF-16LE", std::string("h\0i\0", 4), "hi"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(EncodingUtils::isSupportedCharset(c.charset)) << c.charset;
        EXPECT_EQ(EncodingUtils::decode(bytes(c.encoded), c.charset), c.text) << c.charset;
        EXPECT_EQ(EncodingUtils::encode(c.text, c.charset), bytes(c.encoded)) << c.charset;
    }
}

TEST(EncodingUtilsTest, RefusedBytesAndCharactersAndUnknownNames) {
    // A byte the set refuses is one U+FFFD; a sequence cut at the end is one too.
    EXPECT_EQ(EncodingUtils::decode(bytes("a\x81z"), "windows-1252"), "a" + R + "z");
    EXPECT_EQ(EncodingUtils::decode(bytes("a\x82"), "Shift_JIS"), "a" + R);
    EXPECT_EQ(EncodingUtils::decode(bytes(std::string("h\0i", 3)), "UTF-16LE"), "h" + R);
    // A character the set cannot hold, and ill-formed UTF-8, become "?".
    EXPECT_EQ(EncodingUtils::encode("\xE2\x82\xAC=\xE2\x82", "KOI8-R"), bytes("?=?"));
    EXPECT_EQ(EncodingUtils::encode("\xE2\x82\xAC", "ISO-8859-1"), bytes("?"));

    for (const char* name : {"", "x-no-such-set", "UTF-8//IGNORE", "../etc", " UTF-8", "-UTF8"}) {
        EXPECT_FALSE(EncodingUtils::isSupportedCharset(name)) << name;
        EXPECT_THROW(EncodingUtils::decode(bytes("a"), name), IOException) << name;
        EXPECT_THROW(EncodingUtils::encode("a", name), IOException) << name;
    }
    try {
        EncodingUtils::decode(bytes("a"), "x-no-such-set");
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Unsupported character set: x-no-such-set");
    }
}

TEST(EncodingUtilsTest, LargeInputThroughIconvKeepsEveryCharacter) {
    std::string latin;
    std::string utf8;
    for (int i = 0; i < 200000; ++i) {
        unsigned char c = static_cast<unsigned char>(0xA0 + i % 0x60);
        latin += static_cast<char>(c);
        utf8 += static_cast<char>(0xC0 | (c >> 6));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
    EXPECT_EQ(EncodingUtils::decode(bytes(latin), "windows-1252"), utf8);
    EXPECT_EQ(EncodingUtils::encode(utf8, "windows-1252"), bytes(latin));
}

}  // namespace
}  // namespace tarnwell::ssh
