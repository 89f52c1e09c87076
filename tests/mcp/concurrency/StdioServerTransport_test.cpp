// Concurrency of the stdio transport: closes racing the end of input and each
// other, an owner that closes the transport from its own close callback, and many answers
// written at once by the workers and the writer thread.
#include "mcp/StdioServerTransport.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <map>
#include <string>
#include <latch>
#include <thread>
#include <vector>

#include "mcp/McpServer.h"

namespace tarnwell::mcp {
namespace {

using namespace std::chrono_literals;

struct Fds {
    int in[2];
    int out[2];
    Fds() {
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    }
    ~Fds() {
        for (int fd : {in[0], in[1], out[0], out[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
};

ServerDescription description() {
    ServerDescription d;
    d.serverInfo("stdio-concurrency", "1");
    return d;
}

TEST(StdioConcurrencyTest, ClosesRaceTheEndOfInput) {
    for (int round = 0; round < 20; ++round) {
        Fds fds;
        std::atomic<int> closed{0};
        StdioTransportOptions options;
        options.inputFd = fds.in[0];
        options.outputFd = fds.out[1];
        options.onClosed = [&] { closed.fetch_add(1); };
        auto transport = std::make_shared<StdioServerTransport>(options);
        McpServer server(description(), transport);
        server.start();
        std::latch go(3);
        std::thread eof([&] {
            go.arrive_and_wait();
            ::close(fds.in[1]);
            fds.in[1] = -1;
        });
        std::thread a([&] {
            go.arrive_and_wait();
            server.closeGracefully(2s);
        });
        std::thread b([&] {
            go.arrive_and_wait();
            server.close();
        });
        eof.join();
        a.join();
        b.join();
        EXPECT_TRUE(transport->awaitClosed(2s));
        EXPECT_EQ(closed.load(), 1);
    }
}

TEST(StdioConcurrencyTest, TheOwnerMayCloseFromTheCloseCallback) {
    Fds fds;
    std::shared_ptr<StdioServerTransport> transport;
    std::atomic<bool> called{false};
    StdioTransportOptions options;
    options.inputFd = fds.in[0];
    options.outputFd = fds.out[1];
    options.onClosed = [&] {
        transport->closeGracefully(1s);  // runs on the reader thread itself
        called.store(true);
    };
    transport = std::make_shared<StdioServerTransport>(options);
    McpServer server(description(), transport);
    server.start();
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                             "\n";
    ASSERT_EQ(::write(fds.in[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
    ::close(fds.in[1]);
    fds.in[1] = -1;
    EXPECT_TRUE(transport->awaitClosed(5s));
    EXPECT_TRUE(called.load());
    char reply[256];
    const ssize_t n = ::read(fds.out[0], reply, sizeof reply);
    ASSERT_GT(n, 0);
    EXPECT_EQ(Json::parse(std::string(reply, static_cast<std::size_t>(n)))["id"], 1);
}

// Answers race each other out: workers write their own while others queue behind them, and the
// reader's replies and the session's notifications go through the writer thread. Every
// message must come out exactly once, whole and on its own line, with each call's
// notification before its answer, whatever the sizes. The output is read only once all input
// is in, and then slowly, so the first writer blocks on a full pipe while the rest pile up:
// with answers only, that writer is a worker.
TEST(StdioConcurrencyTest, ConcurrentAnswersComeOutWholeAndOnce) {
    struct Case {
        const char* name;
        bool mixed;  // each call also notifies, and some requests are refused on the reader
    };
    for (const Case& c : {Case{"answers only", false}, Case{"mixed", true}}) {
        SCOPED_TRACE(c.name);
        Fds fds;
        StdioTransportOptions options;
        options.inputFd = fds.in[0];
        options.outputFd = fds.out[1];
        auto transport = std::make_shared<StdioServerTransport>(options);
        ServerDescription d = description();
        d.tool({"pad", "Answers with n bytes", Json{{"type", "object"}}},
               [&c](ServerExchange& exchange, const CallToolRequest& r) {
                   if (c.mixed) {
                       exchange.session().notify(
                           "notifications/message",
                           Json{{"level", "info"}, {"data", r.arguments->at("id")}});
                   }
                   return CallToolResult::text(std::string(r.arguments->at("n").get<std::size_t>(), 'x'));
               });
        McpServer server(std::move(d), transport);
        server.start();

        constexpr int CALLS = 500;
        // Under the output's queue limit all together, so the input is read to its end while
        // nothing reads the output.
        const std::size_t sizes[] = {0, 10, 3000, 20000, 70000};
        const int refused = c.mixed ? (CALLS + 6) / 7 : 0;
        std::thread sender([&] {
            std::string input =
                R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})"
                "\n";
            for (int id = 0; id < CALLS; ++id) {
                const Json arguments{{"n", sizes[id % 5]}, {"id", id}};
                input += toJsonText(jsonRpcRequest(
                             id, "tools/call", Json{{"name", "pad"}, {"arguments", arguments}})) +
                         "\n";
                if (c.mixed && id % 7 == 0)
                    input += R"({"jsonrpc":"2.0","id":"bad"})"
                             "\n";
            }
            std::string_view rest = input;
            while (!rest.empty()) {
                const ssize_t n = ::write(fds.in[1], rest.data(), rest.size());
                if (n <= 0)
                    return;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
        });
        sender.join();

        std::map<int, int> answers;
        std::map<int, bool> notified;
        int refusals = 0;
        bool initialized = false;
        bool ordered = true;
        std::string buffer;
        const int expected = 1 + CALLS * (c.mixed ? 2 : 1) + refused;
        int lines = 0;
        while (lines < expected) {
            pollfd fd{fds.out[0], POLLIN, 0};
            ASSERT_GT(::poll(&fd, 1, 10000), 0) << lines << " of " << expected << " lines";
            char chunk[4096];  // a slow reader: the pipe stays full while answers pile up
            const ssize_t n = ::read(fds.out[0], chunk, sizeof chunk);
            ASSERT_GT(n, 0);
            buffer.append(chunk, static_cast<std::size_t>(n));
            for (auto newline = buffer.find('\n'); newline != std::string::npos;
                 newline = buffer.find('\n')) {
                const Json message = Json::parse(buffer.substr(0, newline));
                buffer.erase(0, newline + 1);
                ++lines;
                if (message.value("method", "") == "notifications/message") {
                    notified[message["params"]["data"].get<int>()] = true;
                } else if (message["id"] == "init") {
                    initialized = message.contains("result");
                } else if (message["id"] == "bad") {
                    refusals += message.contains("error") ? 1 : 0;
                } else {
                    const int id = message["id"].get<int>();
                    ++answers[id];
                    ordered = ordered && (!c.mixed || notified[id]);
                    EXPECT_EQ(message["result"]["content"][0]["text"].get<std::string>().size(),
                              sizes[id % 5])
                        << id;
                }
            }
        }
        EXPECT_TRUE(buffer.empty());
        EXPECT_TRUE(initialized);
        EXPECT_TRUE(ordered) << "an answer came out before its notification";
        EXPECT_EQ(refusals, refused);
        ASSERT_EQ(answers.size(), static_cast<std::size_t>(CALLS));
        for (const auto& [id, count] : answers)
            EXPECT_EQ(count, 1) << id;
        server.close();
    }
}

}  // namespace
}  // namespace tarnwell::mcp
