// Concurrency of the Streamable HTTP transport: handlers of one session side by side,
// many sessions at once, open streams beside requests, server requests over a stream.
#include "mcp/StreamableHttpServerTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "mcp/RawHttpClient.h"

#include "mcp/McpServer.h"

// libcpp-httplib is not instrumented: its function-local statics (the end-of-chunks marker
// among them) have initialisation guards ThreadSanitizer cannot see, so their first uses from
// two workers look like races inside the library.
extern "C" const char* __tsan_default_suppressions() {
    // ThreadSanitizer looks this function up by name, hence the C linkage; each line of the string
    // is one suppression.
    return "race:httplib::detail::send_socket\nrace:libcpp-httplib.so\n";
}

namespace tarnwell::mcp {
namespace {

using namespace std::chrono_literals;

const char* INIT =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})";

std::string callBody(int id, const std::string& tool) {
    return toJsonText(
        jsonRpcRequest(id, "tools/call", Json{{"name", tool}, {"arguments", Json::object()}}));
}

class HttpConcurrencyTest : public ::testing::Test {
  protected:
    void serve(HttpTransportOptions options = {}) {
        // Port 0 lets the system pick a free port, whatever the caller's options say; the clients
        // read the real one back through transport_->port().
        options.port = 0;
        transport_ = std::make_shared<StreamableHttpServerTransport>(options);
        ServerDescription d;
        d.serverInfo("concurrency", "1").requestTimeout(5s);
        d.tool({"meet", "Waits for a second caller", Json{{"type", "object"}}},
               [this](ServerExchange&, const CallToolRequest&) {
                   std::unique_lock lock(mutex_);
                   ++arrived_;
                   cv_.notify_all();
                   // Waiting releases mutex_, which lets the second handler in. If the handlers of
                   // a session ran one after the other, the first would time out with arrived_ at
                   // 1 and answer "alone". arrived_ is not reset, so a third call in the same test
                   // would return "met" at once.
                   const bool met = cv_.wait_for(lock, 5s, [&] { return arrived_ >= 2; });
                   return CallToolResult::text(met ? "met" : "alone");
               });
        d.tool(
            {"hello", "Says hello", Json{{"type", "object"}}},
            [](ServerExchange&, const CallToolRequest&) { return CallToolResult::text("hello"); });
        d.tool({"pings", "Pings the client", Json{{"type", "object"}}},
               [](ServerExchange& exchange, const CallToolRequest&) {
                   exchange.ping();
                   return CallToolResult::text("pong");
               });
        server_ = std::make_unique<McpServer>(std::move(d), transport_);
        server_->start();
    }

    // Builds a new client for each call, so helpers running on several threads don't share a
    // connection.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", transport_->port());
        c.set_read_timeout(10, 0);
        return c;
    }

    // Without a session the header is left out altogether, as initialize() needs: it has no id to
    // send yet.
    static httplib::Headers headers(const std::string& session = "") {
        httplib::Headers h{{"Accept", "application/json, text/event-stream"}};
        if (!session.empty())
            h.emplace("Mcp-Session-Id", session);
        return h;
    }

    std::string initialize() {
        auto res = client().Post("/mcp", headers(), INIT, "application/json");
        EXPECT_TRUE(res && res->status == 200);
        return res ? res->get_header_value("Mcp-Session-Id") : "";
    }

    // Failures come back as values, not exceptions: a missing response as a string, any status but
    // 200 as a number, so a 404 yields the Json number 404. A 200 must carry one plain JSON body,
    // since the text is parsed whole.
    Json post(const std::string& session, const std::string& body) {
        auto res = client().Post("/mcp", headers(session), body, "application/json");
        if (!res)
            return Json("no response");
        if (res->status != 200)
            return Json(res->status);
        return Json::parse(res->body);
    }

    // A GET stream read on its own thread; events() returns the SSE data lines so far.
    struct Stream {
        std::promise<int> opened;
        // A promise can be set only once, and both the response handler and the end of the request
        // try to; whoever exchanges this to true first sets it.
        std::atomic<bool> signalled{false};
        std::mutex mutex;
        std::condition_variable cv;
        std::string text;
        // Declared last so that it is destroyed first: the future of std::async blocks until the
        // reader thread has finished, and that thread still uses the members above. Destroying a
        // Stream therefore waits for its GET to end.
        std::future<httplib::Result> done;

        // Searches everything received so far, so text that arrived before the call counts, and so
        // does a needle split over two chunks.
        bool waitFor(const std::string& needle, std::chrono::milliseconds timeout) {
            std::unique_lock lock(mutex);
            return cv.wait_for(lock, timeout,
                               [&] { return text.find(needle) != std::string::npos; });
        }
    };

    std::unique_ptr<Stream> openStream(const std::string& session) {
        auto stream = std::make_unique<Stream>();
        // The thread gets a raw pointer to the heap object, which stays valid when the unique_ptr
        // is moved to the caller. The session and port are copied because the thread outlives this
        // function.
        Stream* s = stream.get();
        const int port = transport_->port();
        s->done = std::async(std::launch::async, [s, session, port] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(10, 0);
            httplib::Headers h{{"Accept", "text/event-stream"}, {"Mcp-Session-Id", session}};
            auto result = c.Get(
                "/mcp", h,
                [s](const httplib::Response& res) {
                    // Runs when the headers are in and before any body, so a test learns the
                    // status while the GET is still open.
                    if (!s->signalled.exchange(true))
                        s->opened.set_value(res.status);
                    return true;
                },
                [s](const char* data, size_t n) {
                    {
                        std::lock_guard lock(s->mutex);
                        s->text.append(data, n);
                    }
                    s->cv.notify_all();
                    return true;
                });
            // Reached with signalled still false when no headers arrived, as on a refused
            // connection; without this, a test waiting on opened would learn nothing until its
            // timeout.
            if (!s->signalled.exchange(true))
                s->opened.set_value(result ? result->status : -1);
            return result;
        });
        return stream;
    }

    std::shared_ptr<StreamableHttpServerTransport> transport_;
    std::unique_ptr<McpServer> server_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int arrived_ = 0;
};

TEST_F(HttpConcurrencyTest, HandlersOfOneSessionRunSideBySide) {
    serve();
    const std::string session = initialize();
    // Each post blocks until its answer is in, so the two calls need a thread each to overlap.
    auto first = std::async(std::launch::async, [&] { return post(session, callBody(2, "meet")); });
    auto second =
        std::async(std::launch::async, [&] { return post(session, callBody(3, "meet")); });
    EXPECT_EQ(first.get()["result"]["content"][0]["text"], "met");
    EXPECT_EQ(second.get()["result"]["content"][0]["text"], "met");
}

TEST_F(HttpConcurrencyTest, ManySessionsAtOnce) {
    serve();
    constexpr int N = 12;
    std::latch go(N);
    std::vector<std::future<bool>> clients;
    for (int i = 0; i < N; ++i) {
        clients.push_back(std::async(std::launch::async, [&] {
            go.arrive_and_wait();
            const std::string session = initialize();
            const Json answer = post(session, callBody(2, "hello"));
            auto del = client().Delete("/mcp", headers(session));
            return answer["result"]["content"][0]["text"] == "hello" && del && del->status == 200;
        }));
    }
    for (auto& c : clients)
        EXPECT_TRUE(c.get());
    // Each client deleted its own session, so none may be left.
    EXPECT_EQ(transport_->sessionCount(), 0u);
}

TEST_F(HttpConcurrencyTest, OpenStreamsCannotStarveRequests) {
    HttpTransportOptions options;
    options.minWorkers = 2;
    options.maxWorkers = 6;  // at most 4 open GET streams
    serve(options);
    std::vector<std::string> sessions;
    std::vector<std::unique_ptr<Stream>> streams;
    for (int i = 0; i < 4; ++i) {
        sessions.push_back(initialize());
        streams.push_back(openStream(sessions.back()));
        auto opened = streams.back()->opened.get_future();
        ASSERT_EQ(opened.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(opened.get(), 200);
    }
    // The four streams are still open while these posts run, one on each stream's session.
    for (const auto& s : sessions) {
        EXPECT_EQ(post(s, callBody(2, "hello"))["result"]["content"][0]["text"], "hello");
    }
    const std::string extra = initialize();
    auto refused = openStream(extra);
    auto status = refused->opened.get_future();
    ASSERT_EQ(status.wait_for(5s), std::future_status::ready);
    // The fifth session initialises normally; only its stream is turned away.
    EXPECT_EQ(status.get(), 503);
    const auto before = std::chrono::steady_clock::now();
    server_->closeGracefully(5s);
    // Well under the 5s allowed, so the close has to end the open streams itself and not sit out
    // its time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    for (auto& s : streams)
        EXPECT_EQ(s->done.wait_for(5s), std::future_status::ready);
}

TEST_F(HttpConcurrencyTest, ServerRequestsTravelOverTheGetStream) {
    serve();
    const std::string session = initialize();
    auto stream = openStream(session);
    auto opened = stream->opened.get_future();
    ASSERT_EQ(opened.wait_for(5s), std::future_status::ready);
    // The status arrives ahead of the body, so this waits for the first bytes of the stream itself
    // before a tool is called that depends on it.
    ASSERT_TRUE(stream->waitFor(": stream open", 5s));
    // Runs on its own thread because the ping has to be answered from here while the call is still
    // pending.
    auto call = std::async(std::launch::async, [&] { return post(session, callBody(2, "pings")); });
    ASSERT_TRUE(stream->waitFor("\"method\":\"ping\"", 5s));
    Json ping;
    {
        // The reader thread may still be appending to text, so it is searched and cut under the
        // lock.
        std::lock_guard lock(stream->mutex);
        const auto at = stream->text.find("data: {");
        const auto end = stream->text.find('\n', at);
        // Skips the 6 characters of "data: " but keeps the brace, and stops before the newline:
        // with at 20 and end 70, it takes 44 characters from position 26.
        ping = Json::parse(stream->text.substr(at + 6, end - at - 6));
    }
    // The result carries the id of the server's ping, which ties it to that request. Being a
    // response, it gets a bare 202 and no JSON-RPC answer.
    auto answered =
        client().Post("/mcp", headers(session),
                      toJsonText(jsonRpcResult(ping["id"], Json::object())), "application/json");
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 202);
    EXPECT_EQ(call.get()["result"]["content"][0]["text"], "pong");
    server_->closeGracefully(3s);  // ends the stream before its reader goes away
    EXPECT_EQ(stream->done.wait_for(5s), std::future_status::ready);
}

TEST_F(HttpConcurrencyTest, CloseFromSeveralThreadsAtOnce) {
    serve();
    initialize();
    std::latch go(3);
    std::vector<std::thread> closers;
    for (int i = 0; i < 3; ++i) {
        closers.emplace_back([&] {
            go.arrive_and_wait();
            server_->closeGracefully(3s);
        });
    }
    for (auto& t : closers)
        t.join();
    // A zero timeout leaves no time to wait: the transport must already have stopped when the
    // closers return.
    EXPECT_TRUE(transport_->awaitStopped(0ms));
}

TEST_F(HttpConcurrencyTest, AnswersOnKeptAliveConnectionsRaceTheClose) {
    serve();
    const std::string session = initialize();
    const std::string request =
        tarnwell::testing::mcpPost(callBody(2, "hello"), "Mcp-Session-Id: " + session + "\r\n");
    std::atomic<int> answered{0};
    std::latch started(16);
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back([&] {
            // Made once per thread, outside the loop, so that successive exchanges go over the
            // same client.
            tarnwell::testing::RawHttpClient client(transport_->port());
            started.count_down();
            // Until the close ends the connection: every answer is whole or absent.
            while (true) {
                const auto answer = client.exchange(request, 2s);
                if (answer.status != 200)
                    break;
                // A call that meets the close is answered whole, with the session's end.
                if (answer.body.find("the session has ended") != std::string::npos)
                    break;
                EXPECT_NE(answer.body.find("hello"), std::string::npos) << answer.head << "\n\n"
                                                                        << answer.body;
                answered.fetch_add(1);
            }
        });
    }
    started.wait();
    // Lets calls flow for a while, so that the close lands among them and some have been answered
    // before it.
    std::this_thread::sleep_for(50ms);
    server_->closeGracefully(3s);
    for (auto& t : clients)
        t.join();
    // Guards against a vacuous pass: if every client had broken off at its first exchange, the
    // checks in the loop would have proved nothing.
    EXPECT_GT(answered.load(), 0);
    EXPECT_TRUE(transport_->awaitStopped(0ms));
}

}  // namespace
}  // namespace tarnwell::mcp
