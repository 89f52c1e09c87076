/*
 * Pins the exact JSON text that tool results serialise to, and which protocol revision strings are
 * accepted.
 */
#include "mcp/Types.h"

#include <gtest/gtest.h>

namespace tarnwell::mcp {
namespace {

TEST(TypesTest, ResultsAndBlocksHaveTheProtocolShapes) {
    CallToolResult r;
    r.content = {content::text("t"), content::image("AAA=", "image/png"),
                 content::audio("BBB=", "audio/wav"),
                 content::embeddedBlob("u://b", "application/octet-stream", "CC=="),
                 content::resourceLink("u://l", "l")};
    r.structuredContent = Json{{"k", 1}};
    // The comparison is on text, not on parsed Json, so it also fixes the key order: moving "type"
    // behind "text" would fail here although the JSON means the same. isError is written even when
    // false.
    EXPECT_EQ(
        toJsonText(r.toJson()),
        R"({"content":[{"type":"text","text":"t"},{"type":"image","data":"AAA=","mimeType":"image/png"},)"
        R"({"type":"audio","data":"BBB=","mimeType":"audio/wav"},)"
        R"({"type":"resource","resource":{"uri":"u://b","mimeType":"application/octet-stream","blob":"CC=="}},)"
        R"({"type":"resource_link","uri":"u://l","name":"l"}],"structuredContent":{"k":1},"isError":false})");
    // structuredContent was never set here, so its key is left out altogether instead of appearing
    // as null.
    EXPECT_EQ(toJsonText(CallToolResult::text("bad", true).toJson()),
              R"({"content":[{"type":"text","text":"bad"}],"isError":true})");
}

TEST(TypesTest, KnowsTheSupportedRevisions) {
    for (const char* v : {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"}) {
        EXPECT_TRUE(isSupportedProtocolVersion(v)) << v;
    }
    EXPECT_FALSE(isSupportedProtocolVersion("2025-01-01"));
    EXPECT_FALSE(isSupportedProtocolVersion(""));
}

}  // namespace
}  // namespace tarnwell::mcp
