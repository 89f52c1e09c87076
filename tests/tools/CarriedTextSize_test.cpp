#include "tools/CarriedTextSize.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "app/core/McpToolsetHelpers.h"
#include "mcp/Json.h"
#include "ssh/common/EncodingUtils.h"

namespace tarnwell::tools {
namespace {

using namespace std::string_literals;

std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The oracle: how much longer the ok result grows when a field holds the decoded bytes instead
// of "", serialised as the message carries it.
std::size_t carriedBy(const std::string& bytes, const std::string& charset) {
    auto size = [](const std::string& text) {
        return mcp::jsonTextSize(app::McpToolsetHelpers::ok(mcp::Json({{"stdout", text}})).toJson());
    };
    return size(ssh::EncodingUtils::decode(bytesOf(bytes), charset)) - size("");
}

std::size_t counted(const std::string& bytes, const std::string& charset) {
    CarriedTextSize size(charset);
    size.add(bytesOf(bytes));
    return size.size();
}

std::string everyByte() {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    return all;
}

TEST(CarriedTextSizeTest, CountsWhatTheResultCarries) {
    std::mt19937 random(7);
    std::string noise(20000, '\0');
    for (auto& c : noise) c = static_cast<char>(random());
    const std::string cases[] = {
        "",
        "plain text",
        std::string(1000, '\0'),
        "q\"b\\s\n\t\r\b\f\x01\x1f\x7f/",
        "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",  // two-, three- and four-byte characters
        // Ill-formed: cut short, cut by ASCII, overlong, surrogate, past U+10FFFF, lone
        // continuations, and a sequence still open at the end.
        "\xE2\x82", "\xE2\x82" "A", "\xE0\x80\xAF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
        "\x80\xBF\xFF", "ok\xF0\x9F\x98",
        everyByte(),
        noise,
    };
    for (const std::string charset : {"UTF-8", "ISO-8859-1", "KOI8-R"}) {
        for (const auto& bytes : cases) {
            EXPECT_EQ(counted(bytes, charset), carriedBy(bytes, charset))
                << charset << ": " << testing::PrintToString(bytes.substr(0, 40));
        }
    }
    // Sets with bytes that are no character alone, or several bytes per character: never less
    // than it takes.
    for (const std::string charset :
         {"US-ASCII", "windows-1252", "UTF-16LE", "UTF-16BE", "Shift_JIS", "UTF-32LE"}) {
        for (const auto& bytes : cases) {
            EXPECT_GE(counted(bytes, charset), carriedBy(bytes, charset))
                << charset << ": " << testing::PrintToString(bytes.substr(0, 40));
        }
    }
}

TEST(CarriedTextSizeTest, ChunkBoundariesChangeNothing) {
    const std::string text = "a\xC3\xA9\0\xE4\xB8\xAD\xF0\x9F\x98\x80\xE2\x82" "b\xF0\x9F"s;
    const std::size_t whole = counted(text, "UTF-8");
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        for (std::size_t cut2 = cut; cut2 <= text.size(); ++cut2) {
            CarriedTextSize size("UTF-8");
            size.add(bytesOf(text.substr(0, cut)));
            size.add(bytesOf(text.substr(cut, cut2 - cut)));
            size.add(bytesOf(text.substr(cut2)));
            EXPECT_EQ(size.size(), whole) << cut << " " << cut2;
        }
    }
}

TEST(CarriedTextSizeTest, JsonValuesAtAnyDepthCountAsTheResultCarriesThem) {
    using mcp::Json;
    const Json values[] = {
        nullptr,
        true,
        false,
        0,
        -2147483648LL,
        18446744073709551615ULL,
        2.5,
        "",
        "q\"b\\s\n\t\x01\x7f\xC3\xA9\xF0\x9F\x98\x80",
        Json::object(),
        Json::array(),
        Json::array({1, "two", nullptr, Json::array(), Json::object()}),
        Json{{"filename", "n\"o"}, {"longName", nullptr}, {"k\tey", Json{{"a", Json{{"b", 1}}}}}},
    };
    // The value as an ok result's field, nested once and deeper: the count of the whole result
    // against the message that carries it, without the envelope both share.
    auto sentSize = [](const Json& result) {
        return mcp::jsonTextSize(app::McpToolsetHelpers::ok(Json(result)).toJson()) -
               mcp::jsonTextSize(app::McpToolsetHelpers::ok(Json(nullptr)).toJson());
    };
    for (const auto& value : values) {
        for (const Json& result :
             {value, Json{{"v", value}}, Json{{"a", Json::array({Json{{"v", value}}})}}}) {
            EXPECT_EQ(carriedJsonSize(result, 0), sentSize(result) + carriedJsonSize(nullptr, 0))
                << result.dump();
        }
    }
}

}  // namespace
}  // namespace tarnwell::tools
