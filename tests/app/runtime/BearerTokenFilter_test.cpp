/*
 * Drives the filter directly, with no server running: each test builds a request, passes it to
 * doFilter and reads the response object it was given. A request that passes must leave that
 * response without headers, while a refusal or a preflight answer is written into it. The fixture
 * supplies the OAuth servlet, which adds the metadata address to the challenge; a filter built
 * with a null servlet sends the bare scheme.
 */
#include "app/runtime/BearerTokenFilter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "oauth/FormOAuthAuthorizationProvider.h"

namespace tarnwell::app {
namespace {

// A missing header falls back to the default, so the comparison reports a mismatch instead of
// reading an empty optional.
std::string header(const mcp::HttpResponse& res, std::string_view name) {
    return std::string(res.headers.get(name).value_or(""));
}

class BearerTokenFilterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running side by side out of each other's directory.
        dir = std::filesystem::temp_directory_path() / ("tw-filter-" + std::to_string(::getpid()));
        servlet = std::make_shared<oauth::McpOAuthServlet>(
            "/mcp", std::nullopt, std::make_shared<oauth::FormOAuthAuthorizationProvider>("tok"),
            std::make_shared<oauth::JsonMapper>(), dir);
    }
    mcp::HttpRequest request(const std::string& method, std::optional<std::string> authorization) {
        mcp::HttpRequest r;
        r.method = method;
        // No parser runs here, so target and path are both set by hand.
        r.target = r.path = "/mcp";
        // This host and port come back in the expected resource_metadata address.
        r.headers.add("Host", "localhost:7693");
        // nullopt leaves the header out altogether, which is a different case from a header with
        // an empty value.
        if (authorization) {
            r.headers.add("Authorization", *authorization);
        }
        return r;
    }
    std::filesystem::path dir;
    std::shared_ptr<oauth::McpOAuthServlet> servlet;
};

TEST_F(BearerTokenFilterTest, AcceptsOnlyTheExactTokenAfterABearerPrefix) {
    BearerTokenFilter filter("s3cret-Token", servlet);
    struct Case {
        std::optional<std::string> authorization;
        bool passes;
    };
    // The scheme matches in any letter case, then exactly one space, then the whole token byte for
    // byte. With two spaces the second counts as part of the token, so that case fails.
    const Case cases[] = {
        {"Bearer s3cret-Token", true},
        {"bearer s3cret-Token", true},
        {"BEARER s3cret-Token", true},
        {"Bearer  s3cret-Token", false},
        {"Bearer s3cret-token", false},
        {"Bearer s3cret-Token ", false},
        {"Bearer s3cret-Toke", false},
        {"Basic s3cret-Token", false},
        {"Bearer", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        mcp::HttpResponse res;
        auto result = filter.doFilter(request("POST", c.authorization), res);
        EXPECT_EQ(result == mcp::FilterResult::Continue, c.passes)
            << c.authorization.value_or("<none>");
        if (!c.passes) {
            EXPECT_EQ(res.status, 401);
            EXPECT_EQ(header(res, "WWW-Authenticate"),
                      "Bearer resource_metadata=\"http://localhost:7693/.well-known/"
                      "oauth-protected-resource/mcp\"");
            EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), "*");
            // Browser scripts can read these two headers across origins only if they are listed
            // here.
            EXPECT_EQ(header(res, "Access-Control-Expose-Headers"),
                      "WWW-Authenticate, MCP-Session-Id");
            EXPECT_EQ(header(res, "Content-Type"), "text/plain;charset=UTF-8");
            EXPECT_EQ(res.body, "Unauthorized");
        } else {
            EXPECT_EQ(res.headers.size(), 0u);
        }
    }
}

TEST_F(BearerTokenFilterTest, PreflightIsAnsweredWithoutAToken) {
    BearerTokenFilter filter("tok", servlet);
    // Browsers send a preflight without credentials, so demanding a token here would block every
    // cross-origin call that needs one.
    for (const char* method : {"OPTIONS", "options"}) {
        mcp::HttpResponse res;
        EXPECT_EQ(filter.doFilter(request(method, std::nullopt), res), mcp::FilterResult::Handled);
        EXPECT_EQ(res.status, 204);
        EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(header(res, "Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
        EXPECT_EQ(
            header(res, "Access-Control-Allow-Headers"),
            "Authorization, Content-Type, MCP-Protocol-Version, MCP-Session-Id, Last-Event-ID");
    }
}

TEST_F(BearerTokenFilterTest, WithoutOAuthTheChallengeIsPlain) {
    BearerTokenFilter filter("tok", nullptr);
    mcp::HttpResponse res;
    filter.doFilter(request("GET", std::nullopt), res);
    EXPECT_EQ(header(res, "WWW-Authenticate"), "Bearer");
}

}  // namespace
}  // namespace tarnwell::app
