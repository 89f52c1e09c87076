#include "oauth/McpOAuthServlet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "oauth/FormOAuthAuthorizationProvider.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::oauth {
namespace {

namespace fs = std::filesystem;

std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

TEST(FormOAuthAuthorizationProviderTest, BlankPasswordIsRefused) {
    for (const char* blank : {"", "   ", "\t\n"}) {
        EXPECT_EQ(failureOf([&] { FormOAuthAuthorizationProvider p(blank); }),
                  "OAuth form password cannot be blank");
    }
    FormOAuthAuthorizationProvider p("s3cret");
    EXPECT_TRUE(p.passwordMatches("s3cret"));
    EXPECT_FALSE(p.passwordMatches("s3cre"));
    EXPECT_FALSE(p.passwordMatches("s3cret!"));
    EXPECT_FALSE(p.passwordMatches("S3cret"));
}

TEST(NormalizeIssuerTest, Table) {
    const std::string query = "OAuth issuer must be an absolute URL without query or fragment";
    const std::string host = "OAuth issuer must be an absolute HTTP(S) URL with a host";
    struct Case {
        std::optional<std::string> issuer;
        std::optional<std::string> normalized;
        std::string failure;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, ""},
        {"   ", std::nullopt, ""},
        {"  https://auth.example.com///  ", "https://auth.example.com", ""},
        {"HTTP://Example.com:8443/base/", "HTTP://Example.com:8443/base", ""},
        {"https://example.com/?a=1", std::nullopt, query},
        {"https://example.com#frag", std::nullopt, query},
        {"/relative/path", std::nullopt, query},
        {"ftp://example.com", std::nullopt, host},
        {"https:///nohost", std::nullopt, host},
        {"https://user@example.com", std::nullopt, host},
        {"mailto:someone", std::nullopt, host},
    };
    for (const auto& c : cases) {
        if (c.failure.empty()) {
            EXPECT_EQ(McpOAuthServlet::normalizeIssuer(c.issuer), c.normalized)
                << c.issuer.value_or("<none>");
        } else {
            EXPECT_EQ(failureOf([&] { McpOAuthServlet::normalizeIssuer(c.issuer); }), c.failure)
                << *c.issuer;
        }
    }
    EXPECT_THROW(McpOAuthServlet::normalizeIssuer(std::string("https://exa mple.com")),
                 ssh::IllegalArgumentException);
}

httplib::Request request(std::vector<std::pair<std::string, std::string>> headers) {
    httplib::Request r;
    r.local_addr = "127.0.0.1";
    r.local_port = 7693;
    for (auto& [k, v] : headers) {
        r.headers.emplace(k, v);
    }
    return r;
}

TEST(RequestOriginTest, ForwardedHeadersOnlyTogether) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string origin;
    };
    const Case cases[] = {
        {{{"Host", "localhost:7693"}}, "http://localhost:7693"},
        {{{"Host", "example.com:80"}}, "http://example.com"},
        {{{"Host", "example.com"}}, "http://example.com"},
        {{{"Host", "[::1]:9000"}}, "http://[::1]:9000"},
        {{}, "http://127.0.0.1:7693"},
        {{{"Host", "h:1"},
          {"x-forwarded-proto", "https, http"},
          {"X-Forwarded-Host", " a.example , b"}},
         "https://a.example"},
        {{{"Host", "h:1"}, {"X-Forwarded-Proto", "https"}}, "http://h:1"},
        {{{"Host", "h:1"}, {"X-Forwarded-Host", "a.example"}}, "http://h:1"},
        {{{"Host", "h:1"}, {"X-Forwarded-Proto", " "}, {"X-Forwarded-Host", "a"}}, "http://h:1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(McpOAuthServlet::requestOrigin(request(c.headers)), c.origin);
    }
}

class McpOAuthServletTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("tw-oauth-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::unique_ptr<McpOAuthServlet> make(std::string endpoint = "/mcp",
                                          std::optional<std::string> issuer = std::nullopt) {
        return std::make_unique<McpOAuthServlet>(endpoint, issuer, provider, mapper, dir);
    }
    void writeClients(const std::string& text) {
        fs::create_directories(dir);
        std::ofstream(dir / "oauth-clients.json") << text;
    }
    std::shared_ptr<OAuthAuthorizationProvider> provider =
        std::make_shared<FormOAuthAuthorizationProvider>("token");
    std::shared_ptr<const JsonMapper> mapper = std::make_shared<JsonMapper>();
    fs::path dir;
};

TEST_F(McpOAuthServletTest, MissingArgumentsAreNamed) {
    EXPECT_EQ(failureOf([&] { McpOAuthServlet("/mcp", std::nullopt, nullptr, mapper, dir); }),
              "provider");
    EXPECT_EQ(failureOf([&] { McpOAuthServlet("/mcp", std::nullopt, provider, nullptr, dir); }),
              "jsonMapper");
    EXPECT_EQ(
        failureOf([&] { McpOAuthServlet("/mcp", std::nullopt, provider, mapper, std::nullopt); }),
        "oauthStateDirectory");
    // The issuer is checked first.
    EXPECT_EQ(failureOf([&] {
                  McpOAuthServlet("/mcp", std::string("ftp://x"), nullptr, nullptr, std::nullopt);
              }),
              "OAuth issuer must be an absolute HTTP(S) URL with a host");
}

TEST_F(McpOAuthServletTest, NoClientFileIsAnEmptyRegistryAndCreatesNothing) {
    auto servlet = make();
    EXPECT_EQ(servlet->clientCount(), 0u);
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(McpOAuthServletTest, ClientFileLoads) {
    writeClients(
        R"([{"client_id":"a","client_name":"A","redirect_uris":["http://127.0.0.1:1/cb","http://127.0.0.1:1/cb"],"extra":1},
                    {"client_id":"b","client_name":"B","redirect_uris":["myapp:/cb"]},
                    {"client_id":"a","client_name":"A2","redirect_uris":["https://x/cb"]}])");
    EXPECT_EQ(make()->clientCount(), 2u);
    auto loaded = OAuthClientStore(dir / "oauth-clients.json", mapper).load();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].first, "a");
    EXPECT_EQ(loaded[0].second.clientName, "A2");
    EXPECT_EQ(loaded[1].second.redirectUris, (std::set<std::string>{"myapp:/cb"}));
}

TEST_F(McpOAuthServletTest, BrokenClientFileStopsConstructionNamingTheDirectory) {
    struct Case {
        const char* text;
        const char* cause;
    };
    const Case cases[] = {
        {"null", "OAuth client store must contain a JSON array"},
        {"{}", nullptr},
        {"[1", nullptr},
        {R"([{"client_id":"a","client_name":"","redirect_uris":["x:/y"]}])",
         "Stored OAuth client field client_name must be a string"},
        {R"([{"client_id":" ","client_name":"n","redirect_uris":["x:/y"]}])",
         "Stored OAuth client field client_id must be a string"},
        {R"([{"client_id":"a","client_name":"n","redirect_uris":[]}])",
         "Stored OAuth client redirect_uris must be a non-empty array"},
        {R"([{"client_id":"a","client_name":"n","redirect_uris":[5]}])",
         "Invalid OAuth client in persistent store"},
        {R"([{"client_id":"a","client_name":"n","redirect_uris":["http://a b"]}])",
         "Invalid OAuth client in persistent store"},
    };
    for (const auto& c : cases) {
        writeClients(c.text);
        try {
            make();
            ADD_FAILURE() << "loaded " << c.text;
        } catch (const ssh::IOException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Unable to load persistent OAuth clients from " + dir.string());
            if (c.cause) {
                try {
                    std::rethrow_exception(e.cause());
                } catch (const std::exception& cause) {
                    EXPECT_EQ(std::string(cause.what()), c.cause) << c.text;
                }
            }
        }
    }
}

TEST_F(McpOAuthServletTest, ProtectedResourceMetadataUrlAndEndpoints) {
    auto r = request({{"Host", "localhost:7693"}});
    EXPECT_EQ(make()->protectedResourceMetadataUrl(r),
              "http://localhost:7693/.well-known/oauth-protected-resource/mcp");
    EXPECT_EQ(make("/")->protectedResourceMetadataUrl(r),
              "http://localhost:7693/.well-known/oauth-protected-resource");
    EXPECT_EQ(make("/mcp", " https://issuer.example/// ")->protectedResourceMetadataUrl(r),
              "https://issuer.example/.well-known/oauth-protected-resource/mcp");
    auto servlet = make();
    EXPECT_FALSE(servlet->acceptsAccessToken(std::nullopt));
    EXPECT_FALSE(servlet->acceptsAccessToken(std::string("anything")));
    httplib::Response res;
    servlet->service(r, res);
    EXPECT_EQ(res.status, 404);
}

}  // namespace
}  // namespace tarnwell::oauth
