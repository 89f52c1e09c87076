#include "mcp/StreamableHttpServerTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <httplib.h>

#include "mcp/McpServer.h"

namespace tarnwell::mcp {
namespace {

using namespace std::chrono_literals;

const char* INIT =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})";

ServerDescription smallDescription() {
    ServerDescription d;
    d.serverInfo("http-test", "1");
    d.tool({"hello", "Says hello", Json{{"type", "object"}}},
           [](ServerExchange&, const CallToolRequest&) { return CallToolResult::text("hello"); });
    return d;
}

struct Served {
    std::shared_ptr<StreamableHttpServerTransport> transport;
    std::unique_ptr<McpServer> server;

    explicit Served(HttpTransportOptions options,
                    const std::function<void(StreamableHttpServerTransport&)>& configure = {}) {
        options.port = 0;
        transport = std::make_shared<StreamableHttpServerTransport>(options);
        if (configure)
            configure(*transport);
        server = std::make_unique<McpServer>(smallDescription(), transport);
        server->start();
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", transport->port());
        c.set_read_timeout(5, 0);
        return c;
    }
};

httplib::Headers jsonHeaders(const std::string& session = "") {
    httplib::Headers h{{"Accept", "application/json, text/event-stream"}};
    if (!session.empty())
        h.emplace("Mcp-Session-Id", session);
    return h;
}

TEST(StreamableHttpTransportTest, NormalizesTheEndpoint) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "/mcp"},     {"   ", "/mcp"},    {"mcp", "/mcp"},
        {"/mcp", "/mcp"}, {"/api/", "/api/"}, {"a/b", "/a/b"},
    };
    for (const auto& [given, normal] : cases) {
        EXPECT_EQ(StreamableHttpServerTransport::normalizeEndpoint(given), normal) << given;
    }
}

TEST(StreamableHttpTransportTest, APortInUseMakesStartFail) {
    Served first({});
    HttpTransportOptions options;
    options.port = first.transport->port();
    auto second = std::make_shared<StreamableHttpServerTransport>(options);
    McpServer server(smallDescription(), second);
    EXPECT_THROW(server.start(), std::runtime_error);
    EXPECT_TRUE(second->awaitStopped(10ms));
    // The first goes on serving.
    auto res = first.client().Post("/mcp", jsonHeaders(), INIT, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST(StreamableHttpTransportTest, FiltersGuardTheEndpointAndMountsSitBesideIt) {
    std::atomic<int> filtered{0};
    HttpTransportOptions options;
    options.endpoint = "/api/";
    Served served(options, [&](StreamableHttpServerTransport& t) {
        t.addEndpointFilter([&](const HttpRequest& req, HttpResponse& res) {
            filtered.fetch_add(1);
            if (req.headers.get("Authorization") == "Bearer ok")
                return FilterResult::Continue;
            res.status = 401;
            res.setContent("Unauthorized", "text/plain");
            return FilterResult::Handled;
        });
        t.mount("/oauth/*", [](const HttpRequest& req, HttpResponse& res) {
            res.setContent("oauth " + req.method + " " + req.path, "text/plain");
        });
        t.mount("/exact", [](const HttpRequest&, HttpResponse& res) {
            res.setContent("exact", "text/plain");
        });
    });
    auto c = served.client();
    auto denied = c.Post("/api/", jsonHeaders(), INIT, "application/json");
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 401);
    auto headers = jsonHeaders();
    headers.emplace("Authorization", "Bearer ok");
    for (const char* path : {"/api", "/api/", "/api/below/deeper"}) {
        auto res = c.Post(path, headers, INIT, "application/json");
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_TRUE(res->has_header("Mcp-Session-Id")) << path;
    }
    const std::pair<const char*, const char*> mounted[] = {
        {"/oauth", "oauth GET /oauth"},
        {"/oauth/token", "oauth GET /oauth/token"},
        {"/exact", "exact"}};
    for (const auto& [path, body] : mounted) {
        auto res = c.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_EQ(res->body, body);
    }
    const int before = filtered.load();
    for (const char* path : {"/exact/x", "/oauthx", "/apix", "/"}) {
        auto res = c.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
    }
    EXPECT_EQ(filtered.load(), before);  // only the endpoint is behind the filter
}

TEST(StreamableHttpTransportTest, HostCheckCanBeSwitchedOff) {
    for (bool protect : {true, false}) {
        HttpTransportOptions options;
        options.dnsRebindingProtection = protect;
        Served served(options);
        auto headers = jsonHeaders();
        headers.emplace("Origin", "http://evil.example.com");
        auto res = served.client().Post("/mcp", headers, INIT, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, protect ? 403 : 200);
    }
}

TEST(StreamableHttpTransportTest, MethodsAndMediaTypesAreChecked) {
    Served served({});
    auto c = served.client();
    auto put = c.Put("/mcp", jsonHeaders(), INIT, "application/json");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 405);
    auto text = c.Post("/mcp", jsonHeaders(), INIT, "text/plain");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->status, 415);
    auto xml =
        c.Post("/mcp", httplib::Headers{{"Accept", "application/xml"}}, INIT, "application/json");
    ASSERT_TRUE(xml);
    EXPECT_EQ(xml->status, 406);
    auto options = c.Options("/mcp");
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 204);
}

TEST(StreamableHttpTransportTest, GracefulCloseEndsOpenStreamsInTime) {
    Served served({});
    auto c = served.client();
    auto init = c.Post("/mcp", jsonHeaders(), INIT, "application/json");
    ASSERT_TRUE(init);
    const std::string session = init->get_header_value("Mcp-Session-Id");
    std::promise<void> opened;
    std::atomic<bool> signalled{false};
    auto streaming = std::async(std::launch::async, [&] {
        auto stream = served.client();
        auto headers = jsonHeaders(session);
        headers.emplace("Accept", "text/event-stream");
        return stream.Get("/mcp", headers, [&](const char*, size_t) {
            if (!signalled.exchange(true))
                opened.set_value();
            return true;
        });
    });
    ASSERT_EQ(opened.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(served.transport->sessionCount(), 1u);
    const auto before = std::chrono::steady_clock::now();
    served.server->closeGracefully(5s);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    ASSERT_EQ(streaming.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(served.transport->awaitStopped(0ms));
    EXPECT_EQ(served.transport->sessionCount(), 0u);
}

}  // namespace
}  // namespace tarnwell::mcp
