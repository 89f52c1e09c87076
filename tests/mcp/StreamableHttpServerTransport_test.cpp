/*
 * Starts real servers on loopback ports and checks routing, sessions, limits and deadlines by the
 * responses that clients receive. Served builds the transport, lets a test add filters and mounts,
 * and then starts an McpServer on it, so the port is known once it is constructed. Ordinary
 * requests go through httplib, while malformed, partial or slow ones are written byte for byte
 * with RawHttpClient. Most checks begin with an initialize request, whose Mcp-Session-Id header
 * the later requests of that session must carry.
 */
#include "mcp/StreamableHttpServerTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <httplib.h>

#include "mcp/RawHttpClient.h"

#include "mcp/ExactlySizedTool.h"
#include "mcp/McpServer.h"
#include "mcp/ServerProtocol.h"

namespace tarnwell::mcp {
namespace {

using namespace std::chrono_literals;

const char* INIT =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})";

// Builds a new description for each server, with one plain tool and the one from exactly::addTool,
// which the size limit test calls.
ServerDescription smallDescription() {
    ServerDescription d;
    d.serverInfo("http-test", "1");
    d.tool({"hello", "Says hello", Json{{"type", "object"}}},
           [](ServerExchange&, const CallToolRequest&) { return CallToolResult::text("hello"); });
    exactly::addTool(d);
    return d;
}

// Keeps a shared pointer to the transport beside the server, so tests can ask for the port and the
// session count directly. The server is declared last and therefore destroyed first.
struct Served {
    std::shared_ptr<StreamableHttpServerTransport> transport;
    std::unique_ptr<McpServer> server;

    explicit Served(HttpTransportOptions options,
                    const std::function<void(StreamableHttpServerTransport&)>& configure = {}) {
        // Port 0 lets the system choose a free port, so tests can run side by side. It overrides
        // whatever port the caller's options held.
        options.port = 0;
        transport = std::make_shared<StreamableHttpServerTransport>(options);
        // Runs before the start, so filters and mounts are in place before the first request can
        // arrive.
        if (configure)
            configure(*transport);
        server = std::make_unique<McpServer>(smallDescription(), transport);
        server->start();
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", transport->port());
        // Bounds each read at 5 s, so a server that does not answer fails the test instead of
        // hanging it.
        c.set_read_timeout(5, 0);
        return c;
    }
};

// Accepts both answer forms, a JSON body and an event stream. An empty session leaves the session
// header out, as an initialize request needs.
httplib::Headers jsonHeaders(const std::string& session = "") {
    httplib::Headers h{{"Accept", "application/json, text/event-stream"}};
    if (!session.empty())
        h.emplace("Mcp-Session-Id", session);
    return h;
}

TEST(StreamableHttpTransportTest, NormalizesTheEndpoint) {
    // Blank input falls back to the default and a missing leading slash is added, but a trailing
    // slash is kept: "/api/" does not become "/api".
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
    // The failed start leaves nothing running, so waiting for the stop succeeds at once.
    EXPECT_TRUE(second->awaitStopped(10ms));
    // The first goes on serving.
    auto res = first.client().Post("/mcp", jsonHeaders(), INIT, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST(StreamableHttpTransportTest, APortOutsideSixteenBitsIsRefusedNotWrapped) {
    // The resolver would bind 70000 as 4464 and 65536 as a free port.
    for (int port : {65536, 70000, -1}) {
        // 70000 - 65536 is 4464, a valid port nobody asked for, and 65536 wraps to 0, which means
        // any free port. The exact message shows that the range check refused the number, not a
        // later failure to bind.
        HttpTransportOptions options;
        options.port = port;
        auto transport = std::make_shared<StreamableHttpServerTransport>(options);
        McpServer server(smallDescription(), transport);
        try {
            server.start();
            ADD_FAILURE() << port << " was bound as " << transport->port();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "port " + std::to_string(port) + " is outside the range 0-65535");
        }
    }
}

TEST(StreamableHttpTransportTest, FiltersGuardTheEndpointAndMountsSitBesideIt) {
    std::atomic<int> filtered{0};
    HttpTransportOptions options;
    options.endpoint = "/api/";
    Served served(options, [&](StreamableHttpServerTransport& t) {
        // Continue passes the request on to the endpoint, while Handled ends it with the response
        // that the filter has filled in. The counter shows later which paths reach the filter at
        // all.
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
    // The endpoint configured as "/api/" answers with and without the trailing slash and also for
    // paths below it.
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
    // Matching goes by whole path segments: "/oauthx" and "/apix" merely share leading letters
    // with a route, and "/exact", having no wildcard, does not take "/exact/x".
    for (const char* path : {"/exact/x", "/oauthx", "/apix", "/"}) {
        auto res = c.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
    }
    EXPECT_EQ(filtered.load(), before);  // only the endpoint is behind the filter
}

TEST(StreamableHttpTransportTest, HostCheckCanBeSwitchedOff) {
    // The same request with a foreign Origin is sent both ways, so the option alone accounts for
    // the change from 403 to 200.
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
    // Each request has one thing wrong: the method gives 405, the type of the body 415 and the
    // type asked for 406. OPTIONS is answered with 204 and needs neither a body nor a session.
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

// The answer that starts a session is the same message whether it goes out as the body or as
// the one event of a stream, and either way names the new session.
TEST(StreamableHttpTransportTest, AnInitializeIsAnsweredAsABodyOrAsOneEvent) {
    Served served({});
    auto c = served.client();
    auto json = c.Post("/mcp", jsonHeaders(), INIT, "application/json");
    ASSERT_TRUE(json);
    ASSERT_EQ(json->status, 200);
    EXPECT_EQ(json->get_header_value("Content-Type"), "application/json");
    EXPECT_FALSE(json->get_header_value("Mcp-Session-Id").empty());
    const Json reply = Json::parse(json->body);
    EXPECT_EQ(reply["id"], 1);
    EXPECT_EQ(reply["result"]["serverInfo"]["name"], "http-test");

    auto event = c.Post("/mcp", httplib::Headers{{"Accept", "text/event-stream"}}, INIT,
                        "application/json");
    ASSERT_TRUE(event);
    ASSERT_EQ(event->status, 200);
    EXPECT_EQ(event->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(event->get_header_value("Cache-Control"), "no-cache");
    EXPECT_FALSE(event->get_header_value("Mcp-Session-Id").empty());
    EXPECT_NE(event->get_header_value("Mcp-Session-Id"), json->get_header_value("Mcp-Session-Id"));
    // The whole stream is compared, so a second event or other framing would fail. The two bodies
    // can match byte for byte because the session id, which differs, travels only in the header.
    EXPECT_EQ(event->body, "event: message\ndata: " + json->body + "\n\n");
}

TEST(StreamableHttpTransportTest, AnAnswerAtTheLimitGoesOutWholeAndOneByteMoreIsRefused) {
    Served served({});
    auto c = served.client();
    auto init = c.Post("/mcp", jsonHeaders(), INIT, "application/json");
    ASSERT_TRUE(init);
    const std::string session = init->get_header_value("Mcp-Session-Id");
    const std::size_t limit = ServerProtocol::MAX_TOOL_RESULT_MESSAGE_BYTES;
    // As a JSON body and as the one event of a stream: the message itself is what counts.
    for (const bool sse : {false, true}) {
        auto headers = jsonHeaders(session);
        if (sse)
            headers = {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", session}};
        for (const std::size_t bytes : {limit, limit + 1}) {
            auto answer =
                c.Post("/mcp", headers, toJsonText(exactly::call(2, bytes)), "application/json");
            ASSERT_TRUE(answer);
            ASSERT_EQ(answer->status, 200);
            std::string message = answer->body;
            if (sse) {
                // Takes the framing off after checking it: the text before the message and the two
                // newlines that end the event. What remains is measured and parsed just like a
                // plain body.
                const std::string head = "event: message\ndata: ";
                ASSERT_EQ(message.substr(0, head.size()), head);
                ASSERT_EQ(message.substr(message.size() - 2), "\n\n");
                message = message.substr(head.size(), message.size() - head.size() - 2);
            }
            const Json reply = Json::parse(message);
            EXPECT_EQ(reply["result"]["isError"], bytes > limit) << sse;
            if (bytes == limit) {
                EXPECT_EQ(message.size(), limit) << sse;
            } else {
                EXPECT_NE(reply["result"]["content"][0]["text"].get<std::string>().find(
                              "(8388609 bytes as sent) exceeds the limit of 8388608 bytes"),
                          std::string::npos);
            }
        }
    }
}

TEST(StreamableHttpTransportTest, GracefulCloseEndsOpenStreamsInTime) {
    Served served({});
    auto c = served.client();
    auto init = c.Post("/mcp", jsonHeaders(), INIT, "application/json");
    ASSERT_TRUE(init);
    const std::string session = init->get_header_value("Mcp-Session-Id");
    std::promise<void> opened;
    // The receiver can run many times for one stream, but a promise may be set only once and would
    // throw on the second try.
    std::atomic<bool> signalled{false};
    auto streaming = std::async(std::launch::async, [&] {
        auto stream = served.client();
        auto headers = jsonHeaders(session);
        // httplib's headers are a multimap, so this adds a second Accept field instead of
        // replacing the one from jsonHeaders.
        headers.emplace("Accept", "text/event-stream");
        return stream.Get("/mcp", headers, [&](const char*, size_t) {
            if (!signalled.exchange(true))
                opened.set_value();
            return true;
        });
    });
    // Waits for the first bytes of the stream, so the close below meets a stream that is really
    // open.
    ASSERT_EQ(opened.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(served.transport->sessionCount(), 1u);
    const auto before = std::chrono::steady_clock::now();
    served.server->closeGracefully(5s);
    // An open stream has no end of its own, so the close has to end it. Staying under 3 s shows
    // that it did not use up the grace period of 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    ASSERT_EQ(streaming.wait_for(5s), std::future_status::ready);
    // A wait of 0 ms succeeds only if the transport had already stopped when closeGracefully
    // returned.
    EXPECT_TRUE(served.transport->awaitStopped(0ms));
    EXPECT_EQ(served.transport->sessionCount(), 0u);
}

using tarnwell::testing::INITIALIZE_BODY;
using tarnwell::testing::mcpPost;
using tarnwell::testing::RawHttpClient;

// Encodes blanks as an HTTP chunked body. Only full chunks are written, so a total that is no
// multiple of chunk is rounded up. For 2 MiB in chunks of 65536 bytes it writes 32 chunks, each
// headed by the hexadecimal size 10000, and then the empty chunk that ends the body.
std::string chunked(std::size_t total, std::size_t chunk) {
    std::string out;
    char size[20];
    for (std::size_t sent = 0; sent < total; sent += chunk) {
        std::snprintf(size, sizeof size, "%zx\r\n", chunk);
        out += size + std::string(chunk, ' ') + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Each line in head has to bring its own "\r\n", as only the blank line after the head is added
// here. Nothing else is filled in, so a case states its own length, even a false one, and many go
// without Accept or Content-Type.
std::string withHead(const std::string& head, const std::string& body = INITIALIZE_BODY) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + head + "\r\n" + body;
}

std::string lengthOf(const std::string& body = INITIALIZE_BODY) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n";
}

TEST(StreamableHttpLimitsTest, HeadsBodiesAndHeaderValuesAreCheckedAsSent) {
    HttpTransportOptions options;
    options.maxBodyBytes = 1 << 20;
    Served served(options);
    std::string manyFields;
    // With Host and Content-Length the request has 103 fields, while its head stays small, so it
    // is refused for the number of fields and not for their size.
    for (int i = 0; i < 101; ++i)
        manyFields += "X-F" + std::to_string(i) + ": v\r\n";
    // About 100 KB of nested arrays, well within the body limit of 1 MiB, so the depth is what
    // gets it refused.
    const std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" +
                             std::string(50000, '[') + std::string(50000, ']') + "}";
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // The declared length of 2097152 comes with no body, so the 413 has to follow from the header
    // alone; in the chunked case the size shows only as the data arrives. Hosts and origins are
    // compared as a whole: text after "[::1]" or "localhost" is refused, while upper case and a
    // port are accepted.
    const Case cases[] = {
        {"gzip body", withHead("Content-Encoding: gzip\r\n" + lengthOf()), 415},
        {"identity encoding", withHead("Content-Encoding: identity\r\n" + lengthOf()), 200},
        {"negative length", withHead("Content-Length: -1\r\n"), 400},
        {"non-numeric length", withHead("Content-Length: 12abc\r\n"), 400},
        {"length beyond the limit", withHead("Content-Length: 2097152\r\n", ""), 413},
        {"chunks beyond the limit",
         withHead("Transfer-Encoding: chunked\r\n", chunked(2 << 20, 65536)), 413},
        {"chunks within the limit",
         withHead(
             "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n",
             "5a\r\n" + std::string(INITIALIZE_BODY).substr(0, 90) + "\r\n" +
                 [] {
                     // The first chunk is announced as 5a, which is hexadecimal for its 90 bytes.
                     // The second holds the rest of the body, so its size is worked out here and
                     // stays right if the body changes.
                     const std::string rest = std::string(INITIALIZE_BODY).substr(90);
                     char size[20];
                     std::snprintf(size, sizeof size, "%zx\r\n", rest.size());
                     return size + rest + "\r\n0\r\n\r\n";
                 }()),
         200},
        {"101 header fields", withHead(manyFields + lengthOf()), 431},
        {"70 KiB of head", withHead("X-Big: " + std::string(70000, 'a') + "\r\n" + lengthOf()),
         431},
        {"media type in a parameter",
         withHead("Content-Type: text/plain; x=application/json\r\n" + lengthOf()), 415},
        {"media type with a suffix", withHead("Content-Type: application/jsonx\r\n" + lengthOf()),
         415},
        {"media type with charset",
         withHead("Content-Type: Application/JSON; charset=utf-8\r\n" + lengthOf()), 200},
        {"host with a NUL escape",
         "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1%00.evil.com\r\n" + lengthOf() + "\r\n" +
             INITIALIZE_BODY,
         403},
        {"host after a bracket",
         "POST /mcp HTTP/1.1\r\nHost: [::1]evil.com\r\n" + lengthOf() + "\r\n" + INITIALIZE_BODY,
         403},
        {"host with a port",
         "POST /mcp HTTP/1.1\r\nHost: LOCALHOST:8080\r\n" + lengthOf() + "\r\n" + INITIALIZE_BODY,
         200},
        {"origin under another name",
         withHead("Origin: http://localhost.evil.com\r\n" + lengthOf()), 403},
        {"loopback origin", withHead("Origin: http://[::1]:3000\r\n" + lengthOf()), 200},
        {"initialize naming a session", withHead("Mcp-Session-Id: abc\r\n" + lengthOf()), 400},
        {"50000 levels deep", withHead(lengthOf(deep), deep), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own connection, because a refused request can leave unread bytes
        // behind or have its connection closed.
        RawHttpClient client(served.transport->port());
        ASSERT_TRUE(client.connected());
        client.send(c.request);
        const auto answer = client.read();
        EXPECT_EQ(answer.status, c.status);
        // The status 400 is shared with other cases. The JSON-RPC code -32600 in the body shows
        // that the deep message was refused as an invalid request.
        if (c.status == 400 && std::string(c.name).find("deep") != std::string::npos) {
            EXPECT_NE(answer.body.find("-32600"), std::string::npos) << answer.body;
        }
    }
}

TEST(StreamableHttpLimitsTest, DeadlinesEndSlowAndIdleConnections) {
    HttpTransportOptions options;
    // All three deadlines are short, so each block below can run into one of them within its wait
    // of 2 s.
    options.headTimeout = 300ms;
    options.bodyTimeout = 300ms;
    options.idleTimeout = 300ms;
    Served served(options);
    const int port = served.transport->port();
    {
        RawHttpClient silent(port);
        EXPECT_TRUE(silent.closedByPeer(2s));
    }
    {
        RawHttpClient trickle(port);
        const std::string request = mcpPost(INITIALIZE_BODY);
        bool cut = false;
        // A byte every 50 ms keeps each gap far below 300 ms. A time-out renewed by every byte
        // would therefore not fire, so the deadline must cover the head as a whole. The loop ends
        // early once a send fails.
        for (std::size_t i = 0; i < 40 && !cut; ++i) {
            cut = !trickle.send(request.substr(i, 1));
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(trickle.closedByPeer(2s));
    }
    {
        RawHttpClient shortBody(port);
        // Announces 100 bytes but sends 10, so the server is left waiting for the rest of the
        // body.
        shortBody.send(withHead("Content-Length: 100\r\n", "{\"jsonrpc\""));
        EXPECT_TRUE(shortBody.closedByPeer(2s));
    }
    {
        RawHttpClient keptAlive(port);
        EXPECT_EQ(keptAlive.exchange(mcpPost(INITIALIZE_BODY)).status, 200);
        EXPECT_EQ(keptAlive.exchange(mcpPost(INITIALIZE_BODY)).status, 200);  // same connection
        EXPECT_TRUE(keptAlive.closedByPeer(2s));                              // then idle
    }
    {
        // A client that half-closes after its request still gets its answer.
        RawHttpClient halfClosed(port);
        halfClosed.send(mcpPost(INITIALIZE_BODY));
        halfClosed.shutdownWrite();
        EXPECT_EQ(halfClosed.read().status, 200);
    }
}

TEST(StreamableHttpLimitsTest, ConnectionsAndSessionsAreCapped) {
    HttpTransportOptions options;
    options.maxConnections = 3;
    options.maxSessions = 2;
    Served served(options);
    const int port = served.transport->port();
    {
        RawHttpClient client(port);
        EXPECT_EQ(client.exchange(mcpPost(INITIALIZE_BODY)).status, 200);
        EXPECT_EQ(client.exchange(mcpPost(INITIALIZE_BODY)).status, 200);
        // All three requests use one connection, so the 503 comes from the limit of two sessions
        // and not from the limit on connections.
        const auto refused = client.exchange(mcpPost(INITIALIZE_BODY));
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(served.transport->sessionCount(), 2u);
    }
    {
        // Three idle keep-alive connections: a fourth closes the one idle longest.
        std::vector<std::unique_ptr<RawHttpClient>> idle;
        for (int i = 0; i < 3; ++i) {
            idle.push_back(std::make_unique<RawHttpClient>(port));
            // Both sessions are still taken from the block above, so this uses OPTIONS, which is
            // answered without one.
            EXPECT_EQ(
                idle.back()->exchange("OPTIONS /mcp HTTP/1.1\r\nHost: localhost\r\n\r\n").status,
                204);
            // Spaces the connections apart, so that the first is clearly the one idle longest.
            std::this_thread::sleep_for(20ms);
        }
        RawHttpClient fourth(port);
        EXPECT_EQ(fourth.exchange("OPTIONS /mcp HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 204);
        EXPECT_TRUE(idle.front()->closedByPeer(2s));
    }
    // Gives the server time to notice that the connections of the block above are closed, as they
    // would otherwise still count towards the limit of three.
    std::this_thread::sleep_for(100ms);
    {
        // Three connections in the middle of a head: none idle, so a fourth is refused.
        std::vector<std::unique_ptr<RawHttpClient>> busy;
        for (int i = 0; i < 3; ++i) {
            busy.push_back(std::make_unique<RawHttpClient>(port));
            busy.back()->send("POST /mcp HTTP/1.1\r\n");
        }
        // The partial heads must have been read by now, or the server could still take one of
        // these connections for an idle one and close it in favour of the fourth.
        std::this_thread::sleep_for(100ms);
        RawHttpClient fourth(port);
        // The fourth client sends nothing: the refusal comes on connecting, before any request.
        EXPECT_EQ(fourth.read().status, 503);
    }
}

TEST(StreamableHttpLimitsTest, SlowClientsDoNotHoldUpANormalOne) {
    Served served({});
    const int port = served.transport->port();
    // Opens 300 connections that each hold an unfinished request line. Every round adds one more
    // byte to each, so the server has to handle input from all of them just before the normal
    // client connects.
    std::vector<std::unique_ptr<RawHttpClient>> slow;
    for (int i = 0; i < 300; ++i) {
        slow.push_back(std::make_unique<RawHttpClient>(port));
        slow.back()->send("P");
    }
    for (int round = 0; round < 3; ++round) {
        for (auto& s : slow)
            s->send("O");
        // The clock starts before the connection is made, so a delay in accepting it counts as
        // well as one in answering.
        const auto before = std::chrono::steady_clock::now();
        RawHttpClient normal(port);
        EXPECT_EQ(normal.exchange(mcpPost(INITIALIZE_BODY), 1s).status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    }
}

}  // namespace
}  // namespace tarnwell::mcp
