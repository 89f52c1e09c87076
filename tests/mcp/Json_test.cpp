#include "mcp/Json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tarnwell::mcp {
namespace {

// What the library's text always was: nlohmann's own writer, invalid UTF-8 replaced.
std::string oracle(const Json& value, int indent = -1) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// Strings that cross every escaping path: plain runs longer and shorter than a machine word,
// every byte that is escaped, well-formed UTF-8 of each length, and the malformed forms the
// replacement must treat exactly as before.
std::vector<std::string> strings() {
    std::vector<std::string> s = {
        "",
        "plain ascii",
        "exactly8",
        "seventeen bytes!!",
        "quote \" and backslash \\ and slash /",
        "\"\"\"\\\\\\",
        "line\nreturn\rtab\tback\bfeed\f",
        std::string("nul \0 inside", 12),
        "\x7f del is not escaped",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf",
        "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
        "lone continuation \x80 here",
        "overlong \xc0\x80 and \xc1\xbf",
        "overlong three \xe0\x80\x80 and four \xf0\x80\x80\x80",
        "surrogate \xed\xa0\x80 high \xed\xbf\xbf",
        "above U+10FFFF \xf4\x90\x80\x80 and \xf5\x80\x80\x80",
        "invalid lead \xff\xfe",
        "cut at the end \xe2\x82",
        "cut before ascii \xe2\x82x and \xf0\x9f\x98y",
        "\xe2\x82",
        "\xc3",
        "good \xc3\xa9 then bad \xc3 then good \xc3\xa9",
    };
    std::string controls;
    for (int c = 0; c < 0x20; ++c) {
        controls += static_cast<char>(c);
        controls += "ab";
    }
    s.push_back(controls);
    return s;
}

TEST(JsonTest, WritesExactlyWhatTheLibraryWroteBefore) {
    Json values = Json::array();
    for (const auto& text : strings()) {
        values.push_back(text);
        values.push_back(Json{{text, text}, {"n", 1}});
    }
    const Json scalars = {nullptr,
                          true,
                          false,
                          0,
                          -1,
                          std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max(),
                          std::numeric_limits<std::uint64_t>::max(),
                          0.1,
                          1.0,
                          -0.0,
                          1e300,
                          2.5e-8,
                          std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity()};
    const Json nested = Json::parse(
        R"({"a":{},"b":[],"c":[{}],"d":{"e":[1,[2,[3,{"f":null}]],{"g":"h"}]},"i":[[],{}]})");
    const Json cases[] = {Json::object(),
                          Json::array(),
                          scalars,
                          nested,
                          values,
                          Json(Json::binary({1, 2, 3}, 7)),
                          Json{{"bin", Json::binary({255})}, {"x", 1}}};
    for (const Json& v : cases) {
        for (int indent : {-1, 0, 2, 4}) {
            EXPECT_EQ(toJsonText(v, indent), oracle(v, indent)) << oracle(v);
            EXPECT_EQ(jsonTextSize(v, indent), oracle(v, indent).size()) << oracle(v);
        }
    }
    for (const auto& text : strings()) {
        std::string out = "prefix";
        appendJsonString(out, text);
        EXPECT_EQ(out, "prefix" + oracle(Json(text))) << oracle(Json(text));
    }
}

TEST(JsonTest, RandomTextOfAwkwardBytesIsWrittenAsBefore) {
    // Bytes drawn from those that change the path, at every length and alignment up to a few
    // words: a scanner that skips a word too far, or stops short, shows here.
    const std::string alphabet = std::string("a\"\\\n\x01\x1f\x7f", 7) +
                                 "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x80\xff\xed\xa0";
    std::mt19937 random(37);
    for (int i = 0; i < 4000; ++i) {
        std::string text;
        const int length = static_cast<int>(random() % 72);
        for (int k = 0; k < length; ++k) {
            // Mostly plain runs, so that words without anything to escape occur too.
            text += random() % 3 ? 'x' : alphabet[random() % alphabet.size()];
        }
        const Json v = {{"k" + text, text}};
        ASSERT_EQ(toJsonText(v), oracle(v)) << oracle(v);
        ASSERT_EQ(toJsonText(v, 2), oracle(v, 2)) << oracle(v);
    }
}

TEST(JsonTest, LargeValuesAreWrittenAsBefore) {
    std::mt19937 random(7);
    std::string base64(1 << 20, 'A');
    std::string bytes(1 << 20, '\0');
    std::string utf8;
    for (std::size_t i = 0; i < base64.size(); ++i) {
        static const char ALPHABET[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        base64[i] = ALPHABET[random() % 64];
        bytes[i] = static_cast<char>(random());
    }
    while (utf8.size() < (1 << 20)) {
        utf8 += "line of text with \"quotes\", caf\xc3\xa9 \xf0\x9f\x98\x80\tand a tab\n";
    }
    for (const std::string* text : {&base64, &bytes, &utf8}) {
        const Json result = {{"handle", "h-1"}, {"data", *text}, {"encoding", "base64"}};
        const std::string pretty = toJsonText(result, 2);
        ASSERT_EQ(pretty, oracle(result, 2));
        // The pretty text inside a message is escaped once more.
        const Json message = {{"text", pretty}, {"structuredContent", result}};
        ASSERT_EQ(toJsonText(message), oracle(message));
    }
}

}  // namespace
}  // namespace tarnwell::mcp
