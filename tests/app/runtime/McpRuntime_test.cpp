/*
 * Checks the settings that McpRuntime derives from its arguments and environment, then how it
 * starts and stops. The static helpers are called directly, mostly from tables; the other tests
 * get an HTTP runtime from runtime(), and a port is bound only once start() is called. A runtime
 * that has started is closed before blockUntilStopped(), which waits for the server to end.
 */
#include "app/runtime/McpRuntime.h"

#include <gtest/gtest.h>

#include "ssh/common/Exceptions.h"
#include "tools/McpToolset.h"

namespace tarnwell::app {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<device::HalvardService> halvard() {
    // Created on first use and shared by every runtime in this process.
    static auto service =
        std::make_shared<device::HalvardService>(device::HalvardDeviceStore::defaultStore());
    return service;
}

std::unique_ptr<McpRuntime> runtime(McpRuntime::Mode mode, std::string host, int port,
                                    std::string endpoint, std::optional<std::string> token) {
    auto state = fs::temp_directory_path() / ("tw-runtime-" + std::to_string(::getpid()));
    return std::make_unique<McpRuntime>(halvard(), SimpleToolGate::fromCli("prompt"), mode,
                                        std::move(host), port, std::move(endpoint), token, false,
                                        std::nullopt, state, false);
}

TEST(McpRuntimeTest, UpdateChecksEnabledTable) {
    // Only 0, false, disabled, no and off turn the checks off, whatever their case or surrounding
    // spaces. Unset, blank or unknown values such as "nope" leave them on.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, true}, {"", true},     {"   ", true},    {"on", true},
        {"nope", true},       {"0", false},   {"false", false}, {"Disabled", false},
        {" NO ", false},      {"off", false}, {"OFF", false},   {"1", true}};
    for (const auto& [value, enabled] : cases) {
        EXPECT_EQ(McpRuntime::updateChecksEnabled(value), enabled) << value.value_or("<unset>");
    }
}

TEST(McpRuntimeTest, EndpointNormalForm) {
    // A missing leading slash is added and a blank value becomes /mcp, but a trailing slash is
    // kept.
    const std::pair<std::string, std::string> cases[] = {
        {"mcp", "/mcp"}, {"   ", "/mcp"}, {"", "/mcp"}, {"/api/", "/api/"}, {"/", "/"}};
    for (const auto& [given, normal] : cases) {
        EXPECT_EQ(runtime(McpRuntime::Mode::HTTP, "127.0.0.1", 0, given, std::nullopt)
                      ->normalizedEndpoint(),
                  normal)
            << given;
    }
}

TEST(McpRuntimeTest, BlankTokenCountsAsNone) {
    EXPECT_EQ(McpRuntime::emptyToNull(std::string("  ")), std::nullopt);
    EXPECT_EQ(McpRuntime::emptyToNull(std::string(" t ")), "t");
    EXPECT_FALSE(runtime(McpRuntime::Mode::HTTP, "127.0.0.1", 0, "/mcp", "   ")->token());
}

TEST(McpRuntimeTest, LoopbackHosts) {
    for (const char* h : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "localhost", "LOCALHOST"}) {
        EXPECT_TRUE(McpRuntime::isLoopbackHost(h)) << h;
    }
    for (const char* h : {"0.0.0.0", "::", "192.168.1.1", "example.com", ""}) {
        EXPECT_FALSE(McpRuntime::isLoopbackHost(h)) << h;
    }
}

TEST(McpRuntimeTest, OpenHttpServerIsRefused) {
    auto r = runtime(McpRuntime::Mode::HTTP, "0.0.0.0", 0, "/mcp", std::nullopt);
    // Without a token, an address reachable from other machines must stop the start. Closing after
    // that failure has to work too.
    EXPECT_THROW(r->start(), ssh::IllegalStateException);
    r->close();
}

TEST(McpRuntimeTest, SecondStartIsRefusedAndABusyPortFailsTheStart) {
    // Port 0 lets the system choose, and httpPort() then gives the real number.
    auto first = runtime(McpRuntime::Mode::HTTP, "127.0.0.1", 0, "/mcp", std::nullopt);
    first->start();
    int port = first->httpPort();
    ASSERT_GT(port, 0);
    try {
        first->start();
        ADD_FAILURE() << "second start";
    } catch (const ssh::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "McpRuntime embedding configuration cannot be changed after start");
    }
    // Takes the port the first runtime is still listening on, so its bind must fail.
    auto second = runtime(McpRuntime::Mode::HTTP, "127.0.0.1", port, "/mcp", std::nullopt);
    EXPECT_ANY_THROW(second->start());
    // Closing twice, even after a failed start, must do no harm.
    second->close();
    second->close();
    first->close();
    first->blockUntilStopped();  // returns once the server has stopped
}

TEST(McpRuntimeTest, StateDirectoryDefault) {
    ::setenv("MCP_OAUTH_STATE_DIR", "  /tmp/tw-state  ", 1);
    EXPECT_EQ(McpRuntime::defaultOAuthStateDirectory(), fs::path("/tmp/tw-state"));
    ::setenv("MCP_OAUTH_STATE_DIR", "   ", 1);
    // A blank value counts as unset. Only the last part of the default path is compared.
    EXPECT_EQ(McpRuntime::defaultOAuthStateDirectory().filename(), ".halvard-mcp");
    ::unsetenv("MCP_OAUTH_STATE_DIR");
}

}  // namespace
}  // namespace tarnwell::app
