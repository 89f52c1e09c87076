/*
 * Exercises the OAuth authorization server from the inside out: static helpers for issuer, origin,
 * scopes and verifier, then the stored client registry, then whole HTTP exchanges. A typical flow
 * registers a client, opens an authorization request, approves it through the consent callback and
 * trades the returned code for an access token. The fixture supplies the state directory, an
 * adjustable clock and a servlet that is built on first use; assigning a new one to servlet_ over
 * the same directory stands for a restart. Clients survive that through their file, so tests that
 * write the file by hand have to do so before they build the servlet.
 */
#include "oauth/McpOAuthServlet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "oauth/FormOAuthAuthorizationProvider.h"
#include "oauth/OAuthTestSupport.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::oauth {
namespace {

using namespace oauth::testing;

TEST(NormalizeIssuerTest, Table) {
    const std::string query = "OAuth issuer must be an absolute URL without query or fragment";
    const std::string host = "OAuth issuer must be an absolute HTTP(S) URL with a host";
    struct Case {
        std::optional<std::string> issuer;
        std::optional<std::string> normalized;
        std::string failure;
    };
    // No issuer and a blank one both mean "not configured" and are no error. Surrounding blanks
    // and trailing slashes are cut, while the case of scheme and host is kept. "/relative/path"
    // fails as not absolute, whereas "mailto:someone" is absolute but has no host, so the two get
    // different messages. User info in the URL is refused with the host message.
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
    // A blank inside the URL is a syntax error, for which only the exception type is checked and
    // not the text.
    EXPECT_THROW(McpOAuthServlet::normalizeIssuer(std::string("https://exa mple.com")),
                 ssh::IllegalArgumentException);
}

mcp::HttpRequest withHeaders(Headers headers) {
    return request("GET", "/", std::move(headers));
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
        {{}, "http://localhost"},
        {{{"Host", "h:1"},
          {"x-forwarded-proto", "https, http"},
          {"X-Forwarded-Host", " a.example , b"}},
         "https://a.example"},
        {{{"Host", "h:1"}, {"X-Forwarded-Proto", "https"}}, "http://h:1"},
        {{{"Host", "h:1"}, {"X-Forwarded-Host", "a.example"}}, "http://h:1"},
        {{{"Host", "h:1"}, {"X-Forwarded-Proto", " "}, {"X-Forwarded-Host", "a"}}, "http://h:1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(McpOAuthServlet::requestOrigin(withHeaders(c.headers)), c.origin);
    }
}

class McpOAuthServletTest : public ServletFixture {};

// Leaves out one constructor argument at a time; the exception text is the bare name of the
// missing one. The last case has several things wrong at once and so fixes the order of the
// checks.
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

// Construction only reads. The state directory must not appear before there is something to save.
TEST_F(McpOAuthServletTest, NoClientFileIsAnEmptyRegistryAndCreatesNothing) {
    auto servlet = make();
    EXPECT_EQ(servlet->clientCount(), 0u);
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(McpOAuthServletTest, ClientFileLoads) {
    // The id "a" occurs twice: the later record replaces the earlier one but keeps its place, so
    // "a" stays ahead of "b" and is now called A2. The repeated redirect URI collapses into one,
    // and the unknown key "extra" is ignored.
    writeClients(
        R"([{"client_id":"a","client_name":"A","redirect_uris":["http://127.0.0.1:1/cb","http://127.0.0.1:1/cb"],"extra":1},
                    {"client_id":"b","client_name":"B","redirect_uris":["myapp:/cb"]},
                    {"client_id":"a","client_name":"A2","redirect_uris":["https://x/cb"]}])");
    EXPECT_EQ(make()->clientCount(), 2u);
    // Reads the file through the store itself, because the order and content of the records cannot
    // be seen from the servlet's count.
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
    // A null cause means that the nested message is not compared. One bad record is enough to
    // refuse the whole file, so a damaged store stops the start instead of coming up with fewer
    // clients.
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
        {R"([{"client_id":"a","client_name":"n","redirect_uris":["x:/y"],"authorized":1}])",
         "Stored OAuth client field authorized must be a boolean"},
    };
    for (const auto& c : cases) {
        writeClients(c.text);
        try {
            make();
            ADD_FAILURE() << "loaded " << c.text;
        } catch (const ssh::IOException& e) {
            // The outer message names only the directory; what was wrong with the content is in
            // the nested exception, which has to be rethrown before its text can be read.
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
    auto r = withHeaders({{"Host", "localhost:7693"}});
    EXPECT_EQ(make()->protectedResourceMetadataUrl(r),
              "http://localhost:7693/.well-known/oauth-protected-resource/mcp");
    // An endpoint at the root adds no path suffix to the metadata URL, while "/mcp" is appended to
    // it.
    EXPECT_EQ(make("/")->protectedResourceMetadataUrl(r),
              "http://localhost:7693/.well-known/oauth-protected-resource");
    // A configured issuer takes the place of the origin derived from the request, after the same
    // trimming that normalizeIssuer() does.
    EXPECT_EQ(make("/mcp", " https://issuer.example/// ")->protectedResourceMetadataUrl(r),
              "https://issuer.example/.well-known/oauth-protected-resource/mcp");
    auto servlet = make();
    EXPECT_FALSE(servlet->acceptsAccessToken(std::nullopt));
    EXPECT_FALSE(servlet->acceptsAccessToken(std::string("anything")));
    mcp::HttpResponse res;
    servlet->service(r, res);
    EXPECT_EQ(res.status, 404);
}

TEST_F(McpOAuthServletTest, RegistrationErrors) {
    const std::string absolute = "redirect_uris must contain absolute URIs without fragments";
    const std::string loopback =
        "redirect_uris may use http only with a loopback host (localhost, 127.0.0.1 or [::1])";
    struct Case {
        std::string body;
        std::string error;
        std::string description;  // empty: the URI parser's own text
    };
    const Case cases[] = {
        {"[]", "invalid_client_metadata", "Request body must be a JSON object"},
        {"null", "invalid_client_metadata", "Request body must be a JSON object"},
        {"\"x\"", "invalid_client_metadata", "Request body must be a JSON object"},
        {"{", "invalid_client_metadata", "Request body must be a JSON object"},
        {std::string(200, '[') + std::string(200, ']'), "invalid_client_metadata",
         "Request body must be a JSON object"},
        {R"({"client_name":"x"})", "invalid_redirect_uri",
         "redirect_uris must be a non-empty array"},
        {R"({"redirect_uris":[]})", "invalid_redirect_uri",
         "redirect_uris must be a non-empty array"},
        {R"({"redirect_uris":"https://a/cb"})", "invalid_redirect_uri",
         "redirect_uris must be a non-empty array"},
        {R"({"redirect_uris":[""]})", "invalid_redirect_uri", "redirect_uris must contain strings"},
        {R"({"redirect_uris":[" "]})", "invalid_redirect_uri",
         "redirect_uris must contain strings"},
        {R"({"redirect_uris":[7]})", "invalid_redirect_uri", "redirect_uris must contain strings"},
        {R"({"redirect_uris":["http://a b/"]})", "invalid_redirect_uri", ""},
        {R"({"redirect_uris":["https://a.example/cb#frag"]})", "invalid_redirect_uri", absolute},
        {R"({"redirect_uris":["http:/cb"]})", "invalid_redirect_uri", absolute},
        {R"j({"redirect_uris":["javascript:alert(1)"]})j", "invalid_redirect_uri", absolute},
        {R"j({"redirect_uris":["JavaScript://x/%0aalert(1)"]})j", "invalid_redirect_uri", absolute},
        {R"({"redirect_uris":["data:text/html,x"]})", "invalid_redirect_uri", absolute},
        {R"({"redirect_uris":["file:///etc/passwd"]})", "invalid_redirect_uri", absolute},
        {R"({"redirect_uris":["urn:ietf:wg:oauth:2.0:oob"]})", "invalid_redirect_uri", absolute},
        {R"({"redirect_uris":["/relative/cb"]})", "invalid_redirect_uri", absolute},
        {R"({"redirect_uris":["https://user@a.example/cb"]})", "invalid_redirect_uri", absolute},
        {R"({"redirect_uris":["https://a.example/cb","http://evil.example/cb"]})",
         "invalid_redirect_uri", loopback},
        {R"({"redirect_uris":["http://127.0.0.2/cb"]})", "invalid_redirect_uri", loopback},
        {R"({"redirect_uris":["http://localhost.evil.example/cb"]})", "invalid_redirect_uri",
         loopback},
    };
    for (const auto& c : cases) {
        auto response = call(request("POST", "/oauth/register", {}, c.body));
        EXPECT_EQ(response.status, 400) << c.body;
        auto doc = json(response);
        EXPECT_EQ(doc["error"], c.error) << c.body;
        // For a URI that does not parse, only the fixed part of the parser's message is looked
        // for.
        if (c.description.empty()) {
            EXPECT_NE(doc["error_description"].get<std::string>().find("Illegal character"),
                      std::string::npos)
                << doc.dump();
        } else {
            EXPECT_EQ(doc["error_description"], c.description) << c.body;
        }
        EXPECT_EQ(response.headers.get("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
    }
    // None of the refused requests may leave a client in memory or create the state directory.
    EXPECT_EQ(servlet().clientCount(), 0u);
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(McpOAuthServletTest, RegistrationAnswersStoresAndSurvivesRestart) {
    // Seven URIs, one of them repeated. The answer has to echo all seven as sent, including the
    // upper-case scheme, while the file keeps the six distinct ones.
    const std::string uris =
        R"(["HTTP://127.0.0.1:8080/cb?x=1","HTTP://127.0.0.1:8080/cb?x=1","myapp:/cb",)"
        R"("myapp://host/cb","http://localhost/cb","http://[::1]:9/cb","https://a.example/cb"])";
    struct Case {
        std::string name;  // JSON text of client_name, or empty for none
        std::string stored;
    };
    // A missing, blank or non-string name is replaced by "MCP client". Any other name is kept
    // exactly as sent, so the padded one is not trimmed and the markup is stored unescaped;
    // escaping is left to the consent page.
    const Case cases[] = {
        {R"("<b>&\"'")", "<b>&\"'"}, {R"("   ")", "MCP client"},      {"42", "MCP client"},
        {"", "MCP client"},          {R"("  padded ")", "  padded "},
    };
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        // The unsupported grant type and the numeric scope must not fail the registration: the
        // answer states what the server grants and not what was asked for.
        std::string body = R"({"redirect_uris":)" + uris +
                           (c.name.empty() ? "" : R"(,"client_name":)" + c.name) +
                           R"(,"grant_types":["bogus"],"scope":7})";
        auto response = call(request("POST", "/oauth/register", {}, body));
        ASSERT_EQ(response.status, 201) << response.body;
        EXPECT_EQ(response.headers.get("Content-Type"), "application/json;charset=UTF-8");
        EXPECT_EQ(response.headers.get("Pragma"), "no-cache");
        auto doc = json(response);
        std::vector<std::string> keys;
        for (auto& [k, v] : doc.items()) {
            keys.push_back(k);
        }
        // Compares the order of the keys too. Sorted output would put client_id_issued_at second
        // instead of last, so the document has to keep the order in which it was written.
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"client_id", "client_name", "redirect_uris",
                                            "grant_types", "response_types",
                                            "token_endpoint_auth_method", "client_id_issued_at"}));
        EXPECT_EQ(doc["client_name"], c.stored);
        EXPECT_EQ(doc["redirect_uris"], mcp::Json::parse(uris));
        EXPECT_EQ(doc["grant_types"], mcp::Json::parse(R"(["authorization_code"])"));
        EXPECT_EQ(doc["response_types"], mcp::Json::parse(R"(["code"])"));
        EXPECT_EQ(doc["token_endpoint_auth_method"], "none");
        EXPECT_TRUE(doc["client_id_issued_at"].is_number_integer());
        const std::string id = doc["client_id"];
        // 32 characters are what 24 random bytes give in base64url: 192 bits at 6 bits a
        // character, with no padding.
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        ids.push_back(id);
    }
    const fs::path file = dir / "oauth-clients.json";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the owner may read or write the registry.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().filename(), "oauth-clients.json");  // no temporary file left
    }
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto stored = mcp::Json::parse(text);
    ASSERT_EQ(stored.size(), ids.size());
    for (const auto& element : stored) {
        std::vector<std::string> keys;
        for (auto& [k, v] : element.items()) {
            keys.push_back(k);
        }
        // The stored record is smaller than the answer: the constant fields and the issue time are
        // not saved, and a client nobody has approved yet has just these three keys.
        EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "client_name", "redirect_uris"}));
        EXPECT_EQ(element["redirect_uris"].size(), 6u);  // the repeated URI once
    }
    auto restarted = make();
    EXPECT_EQ(restarted->clientCount(), ids.size());
}

TEST_F(McpOAuthServletTest, RegistrationBounds) {
    // The URIs differ by their number, so dropping duplicates cannot bring a list of 21 back under
    // the limit.
    auto uriList = [](std::size_t n) {
        mcp::Json list = mcp::Json::array();
        for (std::size_t i = 0; i < n; ++i) {
            list.push_back("https://a.example/cb" + std::to_string(i));
        }
        return list;
    };
    struct Case {
        mcp::Json body;
        int status;
        std::string description;
    };
    const std::string longUri = "https://a.example/" + std::string(983, 'p');  // 1001
    const std::string fitUri = "https://a.example/" + std::string(982, 'p');   // 1000
    const std::string otherFitUri = "https://b.example/" + std::string(982, 'p');
    const std::string umlauts(2000, 'x');
    // Each of these characters takes two bytes in UTF-8, so the name has 1000 characters in 2000
    // bytes. It shows that the name limit counts characters, while the limit on the whole record
    // counts bytes.
    std::string thousandUmlauts;
    for (int i = 0; i < 1000; ++i)
        thousandUmlauts += "\xc3\xa4";
    // Each bound is tested at its last allowed value and just beyond. For the record as a whole,
    // two URIs of 1000 bytes and a name of 48 make exactly 2048, and a name of 49 makes 2049 and
    // is refused. The 70000-byte padding sits in an unknown field, so the limit on the body
    // applies to what is ignored as well.
    const Case cases[] = {
        {{{"redirect_uris", uriList(20)}}, 201, ""},
        {{{"redirect_uris", uriList(21)}}, 400, "redirect_uris must hold at most 20 URIs"},
        {{{"redirect_uris", {fitUri}}}, 201, ""},
        {{{"redirect_uris", {longUri}}},
         400,
         "redirect_uris entries must be at most 1000 characters"},
        {{{"redirect_uris", {"https://a.example/cb"}}, {"client_name", thousandUmlauts}}, 201, ""},
        {{{"redirect_uris", {fitUri}}, {"client_name", thousandUmlauts + "x"}},
         400,
         "client_name must be at most 1000 characters"},
        // Each field within its bound, the record beyond its own.
        {{{"redirect_uris", {fitUri, otherFitUri}}, {"client_name", std::string(49, 'n')}},
         400,
         "client_name and redirect_uris must together be at most 2048 bytes"},
        {{{"redirect_uris", {fitUri, otherFitUri}}, {"client_name", std::string(48, 'n')}},
         201,
         ""},
        {{{"redirect_uris", {fitUri}}, {"client_name", "n"}, {"pad", std::string(70000, 'x')}},
         413,
         "Request body must be at most 65536 bytes"},
    };
    for (const auto& c : cases) {
        auto response = call(request("POST", "/oauth/register", {}, c.body.dump()));
        EXPECT_EQ(response.status, c.status) << c.description;
        if (c.status != 201) {
            EXPECT_EQ(json(response)["error_description"], c.description);
        }
    }
    // One client for each of the four cases that expect 201.
    EXPECT_EQ(servlet().clientCount(), 4u);
}

TEST_F(McpOAuthServletTest, AFullRegistryMakesRoomForEveryRegistration) {
    const fs::path file = dir / "oauth-clients.json";
    // Runs the same steps against both limits. In the large pass the number of clients that fit is
    // not known beforehand, so the count found after loading serves as the reference for the rest.
    for (bool large : {false, true}) {
        SCOPED_TRACE(large ? "size bound" : "count bound");
        auto f = [large](std::size_t i) { return floodId(i, large); };
        fs::remove_all(dir);
        writeClients(flood(large).dump());
        // The servlet reads the file when it is constructed, so it is replaced after the file has
        // been rewritten.
        servlet_ = make();
        const std::size_t full = servlet().clientCount();
        if (!large) {
            ASSERT_EQ(full, McpOAuthServlet::MAX_CLIENTS);
        }

        // A registration that cannot be saved drops nobody.
        fs::rename(file, dir / "saved");
        // A directory at the file's path makes the save fail. The real file is moved aside first
        // and put back afterwards, so that later registrations work on the same content.
        fs::create_directory(file);
        auto failed =
            call(request("POST", "/oauth/register", {},
                         mcp::Json{{"client_name", LARGE}, {"redirect_uris", {REDIRECT}}}.dump()));
        EXPECT_EQ(failed.status, 500);
        fs::remove(file);
        fs::rename(dir / "saved", file);
        EXPECT_EQ(servlet().clientCount(), full);
        // The oldest client would have been dropped to make room, so finding it proves that the
        // failed save left the registry as it was.
        EXPECT_TRUE(registered(f(0)));

        // Each one more drops the oldest, and only what it needs.
        std::vector<std::string> added;
        // Three registrations push out f(0), f(1) and f(2), one each. The total stays the same and
        // f(3) becomes the oldest.
        for (int i = 0; i < 3; ++i) {
            added.push_back(registerClient(large ? LARGE : "n"));
            // An id of full length shows that the registration was accepted.
            ASSERT_EQ(added.back().size(), 32u);
        }
        EXPECT_EQ(servlet().clientCount(), full);
        EXPECT_FALSE(registered(f(0)));
        EXPECT_FALSE(registered(f(2)));
        EXPECT_TRUE(registered(f(3)));

        // The file holds the survivors oldest first; a restart goes on from there.
        auto stored = OAuthClientStore(file, mapper).load();
        ASSERT_EQ(stored.size(), full);
        EXPECT_EQ(stored.front().first, f(3));
        EXPECT_EQ(stored.back().first, added.back());
        // The age order has to come back from the file. If it did not, the next registration might
        // drop one of the clients just added instead of f(3).
        servlet_ = make();
        registerClient(large ? LARGE : "n");
        for (const auto& id : added) {
            EXPECT_TRUE(registered(id));
        }
        EXPECT_FALSE(registered(f(3)));
        EXPECT_TRUE(registered(f(4)));
    }
}

TEST_F(McpOAuthServletTest, ApprovedClientsAreNeverDroppedToMakeRoom) {
    // The order of these four registrations matters: "pending" is the oldest and would be dropped
    // first, and the others come before the flood, so age alone would put them next in line.
    const std::string pending = registerClient("consent page left open");
    const std::string later = registerClient("approved after the restart");
    const std::string withToken = registerClient("holds a token");
    const std::string withCode = registerClient("holds a code");
    // Two of the clients are approved here, one going on to a token and the other stopping at the
    // code. Approval is what protects a client, whether or not the code is ever redeemed.
    ASSERT_EQ(token(tokenParams(withToken, approvedCode(withToken))).status, 200);
    ASSERT_EQ(approvedCode(withCode).size(), 43u);

    // A flood after them fills the registry, as a restart finds it.
    const fs::path file = dir / "oauth-clients.json";
    std::ifstream in(file);
    mcp::Json clients = mcp::Json::parse(in);
    // Oldest first; an approval is one more key after the three every reader knows.
    ASSERT_EQ(clients.size(), 4u);
    EXPECT_EQ(clients[0]["client_id"], pending);
    EXPECT_EQ(clients[0].size(), 3u);
    // The whole record is compared as text, which also fixes the order of its keys, with the
    // approval as a fourth one at the end.
    EXPECT_EQ(clients[3].dump(), R"({"client_id":")" + withCode +
                                     R"(","client_name":"holds a code","redirect_uris":[")" +
                                     REDIRECT + R"("],"authorized":true})");
    // Fills the registry exactly to its limit, so that the next registration has to drop a client.
    for (auto& client : flood(false, McpOAuthServlet::MAX_CLIENTS - clients.size())) {
        clients.push_back(std::move(client));
    }
    writeClients(clients.dump());
    servlet_ = make();
    // The consent page is opened before the client is dropped, to see what becomes of a
    // transaction whose client has gone.
    const std::string transaction = transactionOf(authorize(authorizeParams(pending)));
    ASSERT_FALSE(transaction.empty());
    ASSERT_EQ(approvedCode(later).size(), 43u);

    // The oldest never approved goes first, open consent page or not; then the flood in order.
    registerClient("new 1");
    EXPECT_FALSE(registered(pending));
    // The right password cannot revive the dropped client. The answer is "no longer pending" and
    // not "expired", because the transaction was still there when the approval failed.
    auto late = callback(transaction, {{"password", PASSWORD}, {"decision", "allow"}});
    EXPECT_EQ(late.status, 400);
    EXPECT_EQ(late.body, "invalid_request: Authorization request is no longer pending");
    registerClient("new 2");
    // The client called "later" is older than f0 but has been approved since the restart, so the
    // choice passes over it.
    EXPECT_FALSE(registered("f0"));
    EXPECT_TRUE(registered("f1"));
    for (const auto& id : {later, withToken, withCode}) {
        EXPECT_TRUE(registered(id)) << id;
    }

    // The approvals are on file: after a restart they are kept as well.
    servlet_ = make();
    registerClient("new 3");
    EXPECT_FALSE(registered("f1"));
    for (const auto& id : {later, withToken, withCode}) {
        EXPECT_TRUE(registered(id)) << id;
    }
    EXPECT_EQ(servlet().clientCount(), McpOAuthServlet::MAX_CLIENTS);
}

TEST_F(McpOAuthServletTest, RegistrationThatCannotBeSavedIsTakenBack) {
    // A regular file where the directory should be keeps the state folder from being created, so
    // the save must fail.
    std::ofstream(dir) << "a file where the state folder should be";
    auto response =
        call(request("POST", "/oauth/register", {}, R"({"redirect_uris":["https://a/cb"]})"));
    EXPECT_EQ(response.status, 500);
    auto doc = json(response);
    EXPECT_EQ(doc["error"], "server_error");
    EXPECT_EQ(doc["error_description"], "Unable to persist OAuth client registration");
    // The client must not stay in memory when it is not on disk, since it would vanish at the next
    // restart although it had worked until then.
    EXPECT_EQ(servlet().clientCount(), 0u);
    fs::remove(dir);
}

TEST_F(McpOAuthServletTest, ConcurrentRegistrationsAllReachTheFile) {
    servlet();  // built before the threads use it
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < 10; ++i) {
                mcp::HttpResponse response;
                // Uses the member directly and not servlet(), which builds the object on first use
                // and is not meant to be raced by several threads.
                servlet_->service(
                    request("POST", "/oauth/register", {}, R"({"redirect_uris":["https://a/cb"]})"),
                    response);
                EXPECT_EQ(response.status, 201);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Eight threads with ten registrations each. A fresh servlet counts what is in the file, so a
    // write that overwrote another thread's client would show here as fewer than 80.
    EXPECT_EQ(make()->clientCount(), 80u);
}

TEST_F(McpOAuthServletTest, RoutingMetadataAndPreflight) {
    struct Case {
        std::string method;
        std::string target;
        int status;
    };
    // The protected-resource path matches as a prefix, so "/mcp" and even "foo" behind it are
    // answered, while the authorization-server path must match exactly. A GET or POST that does
    // not fit its path gives 404, whereas PUT and DELETE give 405. Paths are case-sensitive, and
    // HEAD is answered like GET but without a body.
    const Case cases[] = {
        {"GET", "/.well-known/oauth-authorization-server", 200},
        {"GET", "/.well-known/oauth-protected-resource", 200},
        {"GET", "/.well-known/oauth-protected-resource/mcp", 200},
        {"GET", "/.well-known/oauth-protected-resourcefoo", 200},
        {"GET", "/.well-known/oauth-authorization-server/mcp", 404},
        {"GET", "/.well-known/openid-configuration", 404},
        {"GET", "/oauth/register", 404},
        {"GET", "/oauth/token", 404},
        {"POST", "/.well-known/oauth-authorization-server", 404},
        {"POST", "/.well-known/oauth-protected-resource", 404},
        {"POST", "/oauth/authorize", 404},
        {"GET", "/oauth/Authorize", 404},
        {"PUT", "/oauth/register", 405},
        {"DELETE", "/oauth/token", 405},
        {"HEAD", "/.well-known/oauth-authorization-server", 200},
    };
    for (const auto& c : cases) {
        auto response = call(request(c.method, c.target));
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
        if (c.status == 404) {
            EXPECT_FALSE(response.headers.has("Access-Control-Allow-Origin")) << c.target;
        }
        if (c.method == "HEAD") {
            EXPECT_TRUE(response.body.empty());
        }
    }

    auto as = json(call(request("GET", "/.well-known/oauth-authorization-server")));
    EXPECT_EQ(as, mcp::Json::parse(R"({
        "issuer":"http://localhost:7693",
        "authorization_endpoint":"http://localhost:7693/oauth/authorize",
        "token_endpoint":"http://localhost:7693/oauth/token",
        "registration_endpoint":"http://localhost:7693/oauth/register",
        "response_types_supported":["code"],
        "response_modes_supported":["query"],
        "grant_types_supported":["authorization_code"],
        "token_endpoint_auth_methods_supported":["none"],
        "code_challenge_methods_supported":["S256"],
        "scopes_supported":["mcp"],
        "service_documentation":"https://modelcontextprotocol.io/specification/2025-11-25/basic/authorization"})"));
    // The document follows the Host header of this request: port 80 is dropped, and the endpoint
    // path is appended to form the resource.
    auto pr = json(call(
        request("GET", "/.well-known/oauth-protected-resource/mcp", {{"Host", "example.com:80"}})));
    EXPECT_EQ(pr, mcp::Json::parse(R"({"resource":"http://example.com/mcp",
        "authorization_servers":["http://example.com"],"scopes_supported":["mcp"],
        "bearer_methods_supported":["header"]})"));

    // A configured issuer wins over the request's host and forwarded headers.
    auto issued = make("/", "  https://auth.example///  ");
    mcp::HttpResponse response;
    issued->service(
        request("GET", "/.well-known/oauth-authorization-server",
                {{"Host", "h:1"}, {"X-Forwarded-Proto", "http"}, {"X-Forwarded-Host", "x"}}),
        response);
    EXPECT_EQ(json(response)["token_endpoint"], "https://auth.example/oauth/token");
    response = {};
    issued->service(request("GET", "/.well-known/oauth-protected-resource"), response);
    EXPECT_EQ(json(response)["resource"], "https://auth.example/");

    // Preflights are answered by method before the path is looked at closely, so even unknown
    // paths get 204 and the CORS headers.
    for (const char* path : {"/oauth/register", "/.well-known/anything", "/oauth/x"}) {
        auto preflight = call(request("OPTIONS", path));
        EXPECT_EQ(preflight.status, 204);
        EXPECT_TRUE(preflight.body.empty());
        EXPECT_EQ(preflight.headers.get("Access-Control-Max-Age"), "600");
        EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
        EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Headers"),
                  "Content-Type, Authorization, MCP-Protocol-Version");
        EXPECT_EQ(preflight.headers.get("Access-Control-Expose-Headers"),
                  "WWW-Authenticate, Location");
    }
    // The consent callback is never readable cross-origin.
    auto preflight = call(request("OPTIONS", "/oauth/provider/callback"));
    EXPECT_EQ(preflight.status, 204);
    EXPECT_FALSE(preflight.headers.has("Access-Control-Allow-Origin"));
}

// n distinct scope names of `length` characters, space-separated.
std::string scopeNames(int n, std::size_t length) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        std::string name = std::to_string(i);
        out += (out.empty() ? "" : " ") + name + std::string(length - name.size(), 's');
    }
    return out;
}

TEST_F(McpOAuthServletTest, AuthorizationRequestChecks) {
    const std::string id = registerClient();
    struct Case {
        std::string name;
        std::optional<std::string> value;  // none: the parameter is left out
        int status;
        std::string answer;  // plain-text body, or the redirect's "error"
    };
    // Errors in client_id or redirect_uri are answered directly with 400, since there is no
    // verified address to redirect to; most later ones go back to the client as a 302. The
    // redirect URI is compared as an exact string, so a different case or an extra slash is
    // refused. For the resource, the case of the host is ignored, but scheme and path must match,
    // and an empty or unparsable value is let through.
    const Case cases[] = {
        {"client_id", std::nullopt, 400, "invalid_request: Unknown client_id"},
        {"client_id", "unknown", 400, "invalid_request: Unknown client_id"},
        {"redirect_uri", std::nullopt, 400, "invalid_request: Unregistered redirect_uri"},
        {"redirect_uri", " ", 400, "invalid_request: Unregistered redirect_uri"},
        {"redirect_uri", "http://127.0.0.1:53682/Callback", 400,
         "invalid_request: Unregistered redirect_uri"},
        {"redirect_uri", "HTTP://127.0.0.1:53682/callback", 400,
         "invalid_request: Unregistered redirect_uri"},
        {"redirect_uri", "http://127.0.0.1:53682/callback/", 400,
         "invalid_request: Unregistered redirect_uri"},
        {"redirect_uri", "http://127.0.0.1:53682/call back", 400,
         "invalid_request: Unregistered redirect_uri"},
        {"response_type", "token", 302, "unsupported_response_type"},
        {"response_type", std::nullopt, 302, "unsupported_response_type"},
        {"code_challenge_method", std::nullopt, 302, "invalid_request"},
        {"code_challenge_method", "plain", 302, "invalid_request"},
        {"code_challenge_method", "s256", 302, "invalid_request"},
        {"code_challenge", std::nullopt, 302, "invalid_request"},
        {"code_challenge", CHALLENGE.substr(0, 42), 302, "invalid_request"},
        {"code_challenge", CHALLENGE.substr(0, 42) + "=", 302, "invalid_request"},
        {"code_challenge", std::string(129, 'a'), 302, "invalid_request"},
        {"code_challenge", std::string(128, 'a'), 200, ""},
        {"resource", "http://localhost:7693/other", 302, "invalid_target"},
        {"resource", "https://localhost:7693/mcp", 302, "invalid_target"},
        {"resource", "http://LOCALHOST:7693/mcp", 200, ""},
        {"resource", "http://a b", 200, ""},
        {"resource", "", 200, ""},
        // What a pending transaction keeps is bounded.
        {"state", std::string(1024, 's'), 200, ""},
        {"state", std::string(1025, 's'), 400, "invalid_request: state must be at most 1024 bytes"},
        {"scope", scopeNames(32, 30), 200, ""},
        {"scope", scopeNames(33, 2), 302, "invalid_scope"},
        {"scope", std::string(1025, 'a'), 302, "invalid_scope"},
        {"resource", std::string(4000, 'r'), 400,
         "invalid_request: Authorization request must be at most 4096 bytes"},
        {"client_id", std::string(60000, 'c'), 400,
         "invalid_request: Authorization request must be at most 4096 bytes"},
    };
    for (const auto& c : cases) {
        auto params = authorizeParams(id);
        // The parameter is removed before the new value is added, so the request holds it once or,
        // for a case without a value, not at all.
        std::erase_if(params, [&](const auto& p) { return p.first == c.name; });
        if (c.value) {
            params.emplace_back(c.name, *c.value);
        }
        auto response = authorize(params);
        EXPECT_EQ(response.status, c.status) << c.name << "=" << c.value.value_or("<none>");
        // The oversized client_id shows the order of the checks: its answer is about the size of
        // the request and not about an unknown client.
        if (c.status == 400) {
            EXPECT_EQ(response.body, c.answer);
            EXPECT_EQ(response.headers.get("Content-Type"), "text/plain;charset=UTF-8");
            EXPECT_EQ(response.headers.get("Access-Control-Allow-Origin"), "*");
        } else if (c.status == 302) {
            auto where = location(response);
            EXPECT_EQ(where.target, REDIRECT);
            // Comparing the whole map also proves that these redirects carry no error_description
            // and no code. The state comes back unchanged after decoding, and the next check looks
            // at its encoded form.
            EXPECT_EQ(where.params,
                      (std::map<std::string, std::string>{{"error", c.answer}, {"state", "st 1"}}))
                << c.name;
            EXPECT_NE(response.headers.get("Location")->find("state=st+1"), std::string::npos);
        } else {
            EXPECT_NE(response.body.find("<form method=\"post\""), std::string::npos);
        }
    }
    // Without "state" the error redirect has none.
    auto params = authorizeParams(id);
    std::erase_if(params,
                  [](const auto& p) { return p.first == "state" || p.first == "response_type"; });
    EXPECT_EQ(location(authorize(params)).params,
              (std::map<std::string, std::string>{{"error", "unsupported_response_type"}}));
}

TEST_F(McpOAuthServletTest, CodeFlowAndTokenExchange) {
    const std::string id = registerClient();
    auto page = authorize(authorizeParams(id));
    ASSERT_EQ(page.status, 200);
    const std::string transaction = transactionOf(page);
    // The lengths tell the two kinds of value apart: 32 characters for a transaction id, 43 for a
    // code or an access token.
    EXPECT_EQ(transaction.size(), 32u);
    EXPECT_NE(
        page.body.find("action=\"http://localhost:7693/oauth/provider/callback?transaction_id="),
        std::string::npos);

    auto approved = callback(transaction, {{"password", PASSWORD}, {"decision", "allow"}});
    ASSERT_EQ(approved.status, 302);
    EXPECT_FALSE(approved.headers.has("Access-Control-Allow-Origin"));
    auto where = location(approved);
    EXPECT_EQ(where.target, REDIRECT);
    EXPECT_EQ(where.params["state"], "st 1");
    const std::string code = where.params["code"];
    EXPECT_EQ(code.size(), 43u);
    // Approval consumes the transaction, so a repeated submission finds nothing and gets the same
    // answer as one that has timed out.
    auto again = callback(transaction, {{"password", PASSWORD}, {"decision", "allow"}});
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, "invalid_request: Authorization request expired");

    auto answer = token(tokenParams(id, code));
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto doc = json(answer);
    // Only the type and the token: the request named no scope, so the answer has none.
    EXPECT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc["token_type"], "Bearer");
    const std::string accessToken = doc["access_token"];
    EXPECT_EQ(accessToken.size(), 43u);
    EXPECT_TRUE(servlet().acceptsAccessToken(accessToken));
    EXPECT_FALSE(servlet().acceptsAccessToken(accessToken.substr(0, 42)));
    // Codes and tokens look alike but are kept apart, so a code cannot be used as an access token.
    EXPECT_FALSE(servlet().acceptsAccessToken(code));

    // A code works once. The second attempt gets the same text as a code that was never issued.
    auto reused = token(tokenParams(id, code));
    EXPECT_EQ(reused.status, 400);
    EXPECT_EQ(
        json(reused),
        mcp::Json::parse(
            R"({"error":"invalid_grant","error_description":"Authorization code is invalid or expired"})"));
}

TEST_F(McpOAuthServletTest, TokenRequestErrors) {
    const std::string id = registerClient();
    const std::string invalid = "Authorization code is invalid or expired";
    const std::string failed = "Authorization code validation failed";
    struct Case {
        std::string name;
        std::optional<std::string> value;
        std::string error;
        std::string description;
    };
    // Grant type and code are checked first, each with its own message. Once a code is found, a
    // wrong client, redirect URI or verifier gives one common answer that does not tell which of
    // them failed.
    const Case cases[] = {
        {"grant_type", std::nullopt, "unsupported_grant_type",
         "Only authorization_code is supported"},
        {"grant_type", "refresh_token", "unsupported_grant_type",
         "Only authorization_code is supported"},
        {"code", std::nullopt, "invalid_grant", "Authorization code is required"},
        {"code", " ", "invalid_grant", "Authorization code is required"},
        {"code", "never-issued", "invalid_grant", invalid},
        {"client_id", "other", "invalid_grant", failed},
        {"client_id", std::nullopt, "invalid_grant", failed},
        {"redirect_uri", "HTTP://127.0.0.1:53682/callback", "invalid_grant", failed},
        {"code_verifier", std::nullopt, "invalid_grant", failed},
        {"code_verifier", VERIFIER.substr(0, 42), "invalid_grant", failed},
        {"code_verifier", VERIFIER + "A", "invalid_grant", failed},
    };
    for (const auto& c : cases) {
        // Each case needs a new code, because a failed validation spends the one it was tried
        // with.
        const std::string code = approvedCode(id);
        auto params = tokenParams(id, code);
        std::erase_if(params, [&](const auto& p) { return p.first == c.name; });
        if (c.value) {
            params.emplace_back(c.name, *c.value);
        }
        auto response = token(params);
        EXPECT_EQ(response.status, 400) << c.name;
        EXPECT_EQ(json(response)["error"], c.error) << c.name;
        EXPECT_EQ(json(response)["error_description"], c.description) << c.name;
        // A failed validation uses the code up.
        if (c.description == failed) {
            // The retry has correct parameters throughout, so its refusal can only come from the
            // code having been used up.
            EXPECT_EQ(json(token(tokenParams(id, code)))["error_description"], invalid);
        }
    }
}

TEST_F(McpOAuthServletTest, TransactionsAndCodesExpire) {
    const std::string id = registerClient();
    auto open = [&] { return transactionOf(authorize(authorizeParams(id))); };
    std::string t = open();
    // Moves the fixture's clock instead of waiting. At exactly 600 seconds the transaction is
    // still valid, and one second later it is not.
    now += std::chrono::seconds(600);
    // The right password without a decision only shows the page again, so the transaction remains
    // open for the check after expiry.
    auto page = callback(t, {{"password", PASSWORD}});
    EXPECT_EQ(page.status, 200);  // exactly at expiry: still valid
    now += std::chrono::seconds(1);
    EXPECT_EQ(callback(t, {{"password", PASSWORD}, {"decision", "allow"}}).body,
              "invalid_request: Authorization request expired");
    // The late callback also removes the expired entry.
    EXPECT_EQ(servlet().pendingTransactionCount(), 0u);
    EXPECT_EQ(callback("", {}).body, "invalid_request: Missing authorization transaction");

    std::string code = approvedCode(id);
    // Codes live for 120 seconds: at 121 the first is refused, and at exactly 120 the second is
    // still exchanged.
    now += std::chrono::seconds(121);
    EXPECT_EQ(json(token(tokenParams(id, code)))["error_description"],
              "Authorization code is invalid or expired");
    code = approvedCode(id);
    now += std::chrono::seconds(120);
    EXPECT_EQ(token(tokenParams(id, code)).status, 200);
}

TEST_F(McpOAuthServletTest, PendingTablesAreBounded) {
    const std::string id = registerClient();
    // A single client can fill the table, since the limit counts transactions over all clients.
    // Each authorization request adds an entry, even if its page is never answered.
    for (std::size_t i = 0; i < McpOAuthServlet::MAX_PENDING_TRANSACTIONS; ++i) {
        ASSERT_EQ(authorize(authorizeParams(id)).status, 200);
    }
    auto refused = authorize(authorizeParams(id));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "temporarily_unavailable: Too many pending authorization requests");
    // Expired entries go when the next one is added.
    now += std::chrono::seconds(601);
    // Adding an entry clears out the expired ones first. Without that, a full table would go on
    // refusing requests, as nobody comes back for abandoned pages.
    EXPECT_EQ(authorize(authorizeParams(id)).status, 200);
    EXPECT_EQ(servlet().pendingTransactionCount(), 1u);
    approvedCode(id);
    EXPECT_EQ(servlet().codeCount(), 1u);
    now += std::chrono::seconds(121);
    // The first code is past its 120 seconds when the second is issued, so only the new one is
    // left.
    approvedCode(id);
    EXPECT_EQ(servlet().codeCount(), 1u);
}

TEST_F(McpOAuthServletTest, PendingTransactionsAreBoundedInBytes) {
    // The largest transactions one request can open: a long client name, state and scope.
    std::string name;
    for (int i = 0; i < 1000; ++i)
        name += "\xc3\xa4";
    const std::string id = registerClient(name);
    auto params = authorizeParams(id);
    // The default state has to go first, or the request would hold two.
    std::erase_if(params, [](const auto& p) { return p.first == "state"; });
    params.emplace_back("state", std::string(1024, 's'));
    params.emplace_back("scope", scopeNames(32, 30));
    std::size_t opened = 0;
    // Ends at the first refusal. The number is not fixed here because it depends on how much each
    // entry is charged beyond its texts; the checks below only put bounds on it.
    while (authorize(params).status == 200) {
        ++opened;
    }
    auto refused = authorize(params);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "temporarily_unavailable: Too many pending authorization requests");
    // Each holds about 5 KB: far fewer than the count limit fit, and their texts stay within
    // the budget.
    EXPECT_LT(opened, McpOAuthServlet::MAX_PENDING_TRANSACTIONS / 2);
    // Counts just the texts of a transaction: 2000 bytes of name, 1024 of state and 32 scopes of
    // 30, together 3984. It is a lower bound for the real charge, so it must fit the budget.
    EXPECT_LE(opened * (2000 + 1024 + 32 * 30), McpOAuthServlet::MAX_PENDING_BYTES);
    EXPECT_GT(opened, 1000u);
    // Finished transactions give their share back.
    now += std::chrono::seconds(601);
    // Had the expired entries been removed without returning their bytes, this request would still
    // be refused.
    EXPECT_EQ(authorize(params).status, 200);
    EXPECT_EQ(servlet().pendingTransactionCount(), 1u);
}

TEST_F(McpOAuthServletTest, ScopesReachThePageAndTheToken) {
    const std::string id = registerClient();
    auto params = authorizeParams(id);
    // Blanks and tabs both separate scopes, and the repeated "mcp" counts once. The names come out
    // sorted, which is why "extra" is first on the page and in the token answer.
    params.emplace_back("scope", "  mcp   extra\tmcp  ");
    auto page = authorize(params);
    EXPECT_NE(page.body.find("Requested access: extra, mcp</p>"), std::string::npos);
    auto redirect = callback(transactionOf(page), {{"password", PASSWORD}, {"decision", "allow"}});
    auto answer = json(token(tokenParams(id, location(redirect).params["code"])));
    EXPECT_EQ(answer["scope"], "extra mcp");
    EXPECT_EQ(McpOAuthServlet::parseScopes(std::string("  ")), std::set<std::string>{});
    EXPECT_EQ(McpOAuthServlet::parseScopes(std::nullopt), std::set<std::string>{});
}

TEST(VerifierTest, LengthAlphabetAndDigest) {
    // The challenge is the unpadded base64url form of the verifier's SHA-256 digest. The failing
    // cases that follow change one thing at a time: no verifier, a shortened challenge, 42
    // characters where 43 are the minimum, and a character outside the alphabet.
    EXPECT_TRUE(McpOAuthServlet::validVerifier(VERIFIER, CHALLENGE));
    EXPECT_FALSE(McpOAuthServlet::validVerifier(std::nullopt, CHALLENGE));
    EXPECT_FALSE(McpOAuthServlet::validVerifier(VERIFIER, CHALLENGE.substr(1)));
    EXPECT_FALSE(McpOAuthServlet::validVerifier(VERIFIER.substr(0, 42), CHALLENGE));
    std::string wrongChar = VERIFIER;
    wrongChar[5] = '+';
    EXPECT_FALSE(McpOAuthServlet::validVerifier(wrongChar, CHALLENGE));
    // The whole unreserved alphabet at both length bounds, against OpenSSL's digest.
    for (std::size_t n : {43u, 128u}) {
        std::string v;
        const std::string alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
        for (std::size_t i = 0; i < n; ++i)
            v += alphabet[i % alphabet.size()];
        // Length and alphabet are in order here; the refusal comes from the digest, since
        // CHALLENGE belongs to VERIFIER.
        EXPECT_FALSE(McpOAuthServlet::validVerifier(v, CHALLENGE));
    }
    EXPECT_FALSE(McpOAuthServlet::validVerifier(std::string(129, 'a'), CHALLENGE));
    // Tokens are unpadded base64url, so the length follows from the number of bytes: 24 bytes are
    // 192 bits or 32 characters, and 32 bytes are 256 bits, rounded up to 43.
    EXPECT_EQ(McpOAuthServlet::randomToken(24).size(), 32u);
    EXPECT_EQ(McpOAuthServlet::randomToken(32).size(), 43u);
    EXPECT_NE(McpOAuthServlet::randomToken(32), McpOAuthServlet::randomToken(32));
}

TEST_F(McpOAuthServletTest, RedirectAppendsToAnExistingQuery) {
    const std::string withQuery = "http://127.0.0.1:5/cb?keep=1";
    const std::string id = registerClient("q", withQuery);
    auto params = authorizeParams(id);
    for (auto& [k, v] : params) {
        if (k == "redirect_uri")
            v = withQuery;
        // An unsupported response type is the shortest way to a redirect, as it needs no consent
        // page.
        if (k == "response_type")
            v = "token";
    }
    // The URI already has a query, so the parameters are joined with "&"; a second "?" would
    // become part of the value of "keep".
    EXPECT_EQ(authorize(params).headers.get("Location"),
              withQuery + "&error=unsupported_response_type&state=st+1");
}

// Approves every transaction twice; remembers the callback URI and the first answer.
class TwiceApprovingProvider : public OAuthAuthorizationProvider {
  public:
    // Shows no page: it keeps the callback URI for the test and sets 204, which tells the test
    // that this provider was reached.
    void beginAuthorization(OAuthAuthorizationFlow& flow) override {
        callback = flow.callbackUri();
        flow.response().status = 204;
    }
    // The first answer is copied and the response cleared before the second approval, so that the
    // two results can be judged separately.
    void continueAuthorization(OAuthAuthorizationFlow& flow) override {
        flow.approve("first");
        first = flow.response();
        flow.response() = mcp::HttpResponse{};
        flow.approve("second");
    }
    std::string callback;
    mcp::HttpResponse first;
};

TEST_F(McpOAuthServletTest, ASecondApprovalOfOneTransactionIsRefused) {
    auto twice = std::make_shared<TwiceApprovingProvider>();
    // A local servlet is needed because the fixture's own uses the password provider.
    McpOAuthServlet servlet("/mcp", std::nullopt, twice, mapper, dir);
    mcp::HttpResponse response;
    servlet.service(
        request("POST", "/oauth/register", {}, R"({"redirect_uris":[")" + REDIRECT + R"("]})"),
        response);
    const std::string id = json(response)["client_id"];
    response = {};
    servlet.service(request("GET", "/oauth/authorize?" + formText(authorizeParams(id))), response);
    EXPECT_EQ(response.status, 204);
    const std::string prefix = "http://localhost:7693/oauth/provider/callback?transaction_id=";
    ASSERT_EQ(twice->callback.rfind(prefix, 0), 0u);
    response = {};
    // The request takes a path and not a full URL, so the part from "/oauth" on is cut out; the
    // prefix check above makes sure that it starts right after the host.
    servlet.service(request("GET", twice->callback.substr(twice->callback.find("/oauth"))),
                    response);
    EXPECT_EQ(twice->first.status, 302);
    EXPECT_EQ(location(twice->first).params["code"].size(), 43u);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, "invalid_request: Authorization request is no longer pending");
    // The refused approval must not have issued a second code.
    EXPECT_EQ(servlet.codeCount(), 1u);
}

}  // namespace
}  // namespace tarnwell::oauth
