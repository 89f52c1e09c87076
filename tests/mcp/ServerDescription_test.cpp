/*
 * Checks that a server description throws std::invalid_argument at the call that gives it a bad
 * value, before any server is built from it.
 */
#include "mcp/ServerDescription.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarnwell::mcp {
namespace {

TEST(ServerDescriptionTest, RefusesWhatCannotBeServed) {
    ServerDescription d;
    // A try block instead of EXPECT_THROW, because the exact message matters here; FAIL() covers
    // the case of no throw.
    try {
        d.serverInfo("name", "");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Version must not be null or empty");
    }
    EXPECT_THROW(d.serverInfo("", "1"), std::invalid_argument);
    EXPECT_THROW(d.immediateExecution(false), std::invalid_argument);
    auto handler = [](ServerExchange&, const CallToolRequest&) { return CallToolResult{}; };
    d.tool({"t", "d"}, handler);
    // Tools clash by name and resources by URI, even when their other fields differ.
    EXPECT_THROW(d.tool({"t", "again"}, handler), std::invalid_argument);
    EXPECT_THROW(d.tool({"u", "no handler"}, nullptr), std::invalid_argument);
    auto reader = [](ServerExchange&, const ReadResourceRequest&) { return ReadResourceResult{}; };
    d.resource({"x://1", "one"}, reader);
    EXPECT_THROW(d.resource({"x://1", "two"}, reader), std::invalid_argument);
}

}  // namespace
}  // namespace tarnwell::mcp
