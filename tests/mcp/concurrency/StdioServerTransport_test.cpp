// Concurrency of the stdio transport: closes racing the end of input and each
// other, and an owner that closes the transport from its own close callback.
#include "mcp/StdioServerTransport.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace tarnwell::mcp
