// One tools/call over the Streamable HTTP transport in this process, from a plain client on
// loopback: on one kept-alive connection, and on a new connection per call (as clients of a
// server that closes after each answer must). The same trivial tool both ways, so the
// difference is the connection. Each answer is read whole and its status checked.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "mcp/McpServer.h"
#include "mcp/RawHttpClient.h"
#include "mcp/StreamableHttpServerTransport.h"

namespace {

using namespace tarnwell::mcp;
using tarnwell::testing::INITIALIZE_BODY;
using tarnwell::testing::mcpPost;
using tarnwell::testing::RawHttpClient;

struct Served {
    std::shared_ptr<StreamableHttpServerTransport> transport;
    std::unique_ptr<McpServer> server;

    Served() {
        HttpTransportOptions options;
        options.port = 0;
        transport = std::make_shared<StreamableHttpServerTransport>(options);
        ServerDescription d;
        d.serverInfo("bench", "1");
        d.tool({"get_version", "Versions", Json{{"type", "object"}}},
               [](ServerExchange&, const CallToolRequest&) {
                   return CallToolResult::text(R"({"currentVersion":"1.0.0"})");
               });
        server = std::make_unique<McpServer>(std::move(d), transport);
        server->start();
    }
    ~Served() { server->closeGracefully(std::chrono::seconds(2)); }

    int port() const { return transport->port(); }

    std::string session() const {
        RawHttpClient client(port());
        auto answer = client.exchange(mcpPost(INITIALIZE_BODY));
        return answer.header("Mcp-Session-Id").value_or("");
    }
};

Served& served() {
    static Served s;
    return s;
}

std::string callRequest(const std::string& session) {
    return mcpPost(
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_version","arguments":{}}})",
        "Mcp-Session-Id: " + session + "\r\n");
}

void BM_ToolCallKeptAlive(benchmark::State& state) {
    const std::string request = callRequest(served().session());
    RawHttpClient client(served().port());
    for (auto _ : state) {
        if (client.exchange(request).status != 200) {
            state.SkipWithError("no answer");
            break;
        }
    }
}
BENCHMARK(BM_ToolCallKeptAlive)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ToolCallNewConnection(benchmark::State& state) {
    const std::string request = callRequest(served().session());
    for (auto _ : state) {
        RawHttpClient client(served().port());
        if (client.exchange(request).status != 200) {
            state.SkipWithError("no answer");
            break;
        }
    }
}
BENCHMARK(BM_ToolCallNewConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 200 clients at once, each on its own kept-alive connection and session; the rate is
// calls per second of all of them together.
void BM_ToolCallsOf200Clients(benchmark::State& state) {
    constexpr int CLIENTS = 200;
    constexpr int CALLS_EACH = 50;
    std::vector<std::string> requests;
    for (int i = 0; i < CLIENTS; ++i)
        requests.push_back(callRequest(served().session()));
    std::int64_t calls = 0;
    for (auto _ : state) {
        std::atomic<int> failed{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < CLIENTS; ++i) {
            clients.emplace_back([&, i] {
                RawHttpClient client(served().port());
                for (int n = 0; n < CALLS_EACH; ++n) {
                    if (client.exchange(requests[i]).status != 200) {
                        failed.fetch_add(1);
                        return;
                    }
                }
            });
        }
        for (auto& t : clients)
            t.join();
        if (failed.load() > 0) {
            state.SkipWithError("a call failed");
            break;
        }
        calls += CLIENTS * CALLS_EACH;
    }
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ToolCallsOf200Clients)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
