// The running program against careless and hostile clients: each case is one kind of abuse;
// afterwards the server must still answer a normal initialize within a second and keep its
// resident memory bounded. Then slow clients beside a normal one, and many clients at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/runtime/ProgramFixture.h"
#include "mcp/Json.h"
#include "mcp/RawHttpClient.h"

namespace tarnwell::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mcp::Json;
using tarnwell::testing::INITIALIZE_BODY;
using tarnwell::testing::mcpPost;
using tarnwell::testing::RawAnswer;
using tarnwell::testing::RawHttpClient;

#if defined(__SANITIZE_ADDRESS__)
// Shadow memory and the quarantine of freed blocks count as resident too.
constexpr long RESIDENT_LIMIT_MIB = 1024;
#else
// The chunked flood below is also 200 MiB, so a server that kept that whole body in memory would
// break this limit.
constexpr long RESIDENT_LIMIT_MIB = 200;
#endif

// Each test starts its own program, over HTTP through serve() or over stdio by filling program_
// itself. The helpers open a new connection per call, so a connection that an abuse case has
// ruined can't affect the check that follows it.
class HostileClientTest : public testing::ProgramTest {
  protected:
    HostileClientTest() : ProgramTest("tw-hostile-") {}

    // Ended by its own exit hooks after SIGTERM, not by a crash.
    void ended(const testing::Outcome& outcome) override {
        // An exit after SIGTERM may be reported as 128 plus the signal number, 128 + 15 = 143 on
        // Linux, so both that and 0 count as an orderly end.
        EXPECT_TRUE(outcome.exitCode == 0 || outcome.exitCode == 128 + SIGTERM)
            << outcome.exitCode << "\n"
            << outcome.err.substr(0, 4000);
        // Some sanitizers print a report and let the program run on, so the exit code alone would
        // not show it.
        EXPECT_EQ(outcome.err.find("Sanitizer"), std::string::npos) << outcome.err;
    }

    void serve(std::map<std::string, std::string> env = {}) {
        // try_emplace keeps a directory the caller chose. Otherwise state goes under this test's
        // home and not into a directory shared with other runs.
        env.try_emplace("MCP_OAUTH_STATE_DIR", (home_ / "state").string());
        serveHttp({}, std::move(env));
    }

    // A normal client's initialize, answered within a second.
    ::testing::AssertionResult answersWithinASecond(const std::string& extraHeaders = "") {
        // The clock starts before the connection is opened, so a server slow to accept fails too,
        // even if the exchange itself stays within its limit.
        const auto before = std::chrono::steady_clock::now();
        RawHttpClient client(port_);
        const auto answer = client.exchange(mcpPost(INITIALIZE_BODY, extraHeaders), 1s);
        const auto took = std::chrono::steady_clock::now() - before;
        if (answer.status != 200 || took >= 1s) {
            return ::testing::AssertionFailure()
                   << "status " << answer.status << " after "
                   << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        }
        return ::testing::AssertionSuccess();
    }


    // Returns an empty string if no session id came back, so callers check for that first. The
    // connection closes on return, and later calls name the session by its id on connections of
    // their own.
    std::string newSession() {
        RawHttpClient client(port_);
        return client.exchange(mcpPost(INITIALIZE_BODY)).header("Mcp-Session-Id").value_or("");
    }

    // One tools/call on its own connection; the result object, or null without an answer.
    Json call(const std::string& session, const std::string& tool, const Json& arguments,
              std::chrono::milliseconds limit = 5s) {
        RawHttpClient client(port_);
        const Json request = {{"jsonrpc", "2.0"},
                              {"id", 7},
                              {"method", "tools/call"},
                              {"params", {{"name", tool}, {"arguments", arguments}}}};
        const auto answer = client.exchange(
            mcpPost(mcp::toJsonText(request), "Mcp-Session-Id: " + session + "\r\n"), limit);
        if (answer.status != 200)
            return nullptr;
        // With exceptions turned off, malformed JSON gives a discarded value, which fails
        // is_object() and ends up as null. A JSON-RPC error has no result and also gives null, but
        // a tool's own failure arrives inside a result and is returned as an object.
        const Json reply = Json::parse(answer.body, nullptr, false);
        return reply.is_object() && reply.contains("result") ? reply["result"] : Json();
    }
};

// Sends `head`, then as much of `flood` as the server takes, from a second thread, and reads
// the answer meanwhile.
RawAnswer flood(int port, const std::string& head, const std::function<std::string()>& piece,
                std::size_t limitBytes) {
    // Declared before the thread, which uses it by reference; the join below must come before this
    // function returns.
    RawHttpClient client(port);
    client.send(head);
    std::atomic<bool> stop{false};
    // The server may answer and stop reading long before the flood is over. Sending and reading on
    // one thread could then block in send with the answer unread.
    std::thread sender([&] {
        // The piece is built once and sent again and again, so a 200 MiB flood costs the test only
        // about 64 KiB. The total may overshoot limitBytes by less than one piece.
        const std::string bytes = piece();
        for (std::size_t sent = 0; sent < limitBytes && !stop.load(); sent += bytes.size()) {
            if (!client.send(bytes))
                return;
        }
    });
    const auto answer = client.read(15s);
    // The order matters: the flag stops further pieces, the shutdown releases a send blocked on a
    // full socket, and only then can the join be sure to return. Joining first could hang on a
    // server that no longer reads.
    stop.store(true);
    client.shutdownWrite();
    sender.join();
    return answer;
}

// Each line in `headers` must bring its own CRLF, as the one added here ends the header block. No
// Content-Length is worked out, so a case can give a wrong one, or pass an empty body and stream
// it afterwards.
std::string post(const std::string& headers, const std::string& body) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, "
           "text/event-stream\r\n" +
           headers + "\r\n" + body;
}

// The brackets balance, so the message is valid JSON and only its depth is unusual: 50000 levels
// make 100000 bracket bytes.
std::string deepMessage(std::size_t levels) {
    return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"x":)" +
           std::string(levels, '[') + std::string(levels, ']') + "}}";
}

TEST_F(HostileClientTest, EachAbuseIsRefusedAndTheServerGoesOn) {
    serve();
    const std::string session = newSession();
    ASSERT_FALSE(session.empty());
    std::string emptyObjects = "[{}";
    // Grows by three bytes per object up to 16773120 bytes, which is 5591040 objects. With the
    // closing bracket the body stays just below 16 MiB, so it is small as text but large once
    // every object is built in memory.
    while (emptyObjects.size() < (16u << 20) - 4096)
        emptyObjects += ",{}";
    emptyObjects += "]";
    const std::string deep = deepMessage(50000);
    struct Case {
        const char* name;
        std::function<RawAnswer()> run;
        int status;
        const char* bodyHas;
    };
    // A local copy lets the lambdas capture the port by value instead of holding on to the
    // fixture.
    const int port = port_;
    // Wraps a finished request as a case. The request text is built with the table, but the
    // connection is opened only when the case runs, after the earlier ones have been checked.
    auto exchange = [port](std::string request) {
        return [port, request] {
            RawHttpClient client(port);
            return client.exchange(request, 15s);
        };
    };
    const std::string length = "Content-Length: " + std::to_string(std::strlen(INITIALIZE_BODY)) +
                               "\r\nContent-Type: application/json\r\n";
    const Case cases[] = {
        {"nested 50000 deep, no session",
         exchange(post("Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(deep.size()) + "\r\n",
                       deep)),
         400, "-32600"},
        {"gzip body inflating far beyond the limit",
         [port] {
             // The announced length, 1048576, equals the flood's limit of 1 << 20, so 16 pieces of
             // 65536 bytes fill the body exactly.
             return flood(
                 port,
                 post("Content-Encoding: gzip\r\nContent-Length: 1048576\r\n"
                      "Content-Type: application/json\r\n",
                      ""),
                 [] { return std::string(65536, '\x1f'); }, 1 << 20);
         },
         415, ""},
        {"200 MiB in chunks",
         [port] {
             // Chunk sizes are hexadecimal: 10000 is 65536, the number of spaces that follow. No
             // total length is announced, so the server can find the body too large only by
             // counting as it reads, and no final zero-length chunk is ever sent.
             return flood(
                 port, post("Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n", ""),
                 [] { return "10000\r\n" + std::string(65536, ' ') + "\r\n"; }, 200u << 20);
         },
         413, ""},
        {"4000000 header lines",
         [port] {
             // post() is not used here because it would end the header block, which has to stay
             // open for the flood.
             return flood(
                 port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                 [] {
                     // Each line is 8 bytes, so a piece holds 4096 * 8 = 32768 bytes and 977
                     // pieces reach the limit of 32000000.
                     std::string lines;
                     for (int i = 0; i < 4096; ++i)
                         lines += "X-A: b\r\n";
                     return lines;
                 },
                 4000000u * 8);
         },
         431, ""},
        {"negative length", exchange(post("Content-Length: -5\r\n", "")), 400, ""},
        {"non-numeric length", exchange(post("Content-Length: ten\r\n", "")), 400, ""},
        {"16 MiB of empty objects",
         exchange(post("Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(emptyObjects.size()) + "\r\n",
                       emptyObjects)),
         400, "-32600"},
        {"host hiding a NUL",
         exchange("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1%00.evil.com\r\n" + length + "\r\n" +
                  INITIALIZE_BODY),
         403, ""},
        {"host after a bracket",
         exchange("POST /mcp HTTP/1.1\r\nHost: [::1]evil.com\r\n" + length + "\r\n" +
                  INITIALIZE_BODY),
         403, ""},
        {"media type named in a parameter",
         exchange(post("Content-Type: text/plain; a=application/json\r\nContent-Length: " +
                           std::to_string(std::strlen(INITIALIZE_BODY)) + "\r\n",
                       INITIALIZE_BODY)),
         415, ""},
        {"initialize in an existing session",
         exchange(post(length + "Mcp-Session-Id: " + session + "\r\n", INITIALIZE_BODY)), 400, ""},
        {"half-closed after the request",
         [port] {
             // Closing the sending side after a complete request is legal in TCP, so the server
             // must not take the end of input for a client that has gone.
             RawHttpClient client(port);
             client.send(mcpPost(INITIALIZE_BODY));
             client.shutdownWrite();
             return client.read();
         },
         200, "serverInfo"},
    };
    // The checks are EXPECTs, so one failing case doesn't hide the rest. Health and memory are
    // checked after each case, which ties any damage to the abuse that caused it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RawAnswer answer = c.run();
        EXPECT_EQ(answer.status, c.status) << answer.head;
        EXPECT_NE(answer.body.find(c.bodyHas), std::string::npos) << answer.body.substr(0, 300);
        EXPECT_TRUE(answersWithinASecond());
        EXPECT_LT(residentMiB(), RESIDENT_LIMIT_MIB);
    }
}

TEST_F(HostileClientTest, SessionsKeepOnlyWhatTheServerUsesOfTheClientCapabilities) {
    serve();
    // The blob is 16 MiB halved, 8388608 bytes, and the server has to accept it. Twelve such
    // sessions send 96 MiB of blobs, followed by a single memory check.
    const std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","clientInfo":{"name":"big","version":"1"},"capabilities":{"experimental":{"blob":")" +
        std::string(16u << 20 >> 1, 'x') + R"("},"roots":{"listChanged":true}}}})";
    for (int i = 0; i < 12; ++i) {
        RawHttpClient client(port_);
        ASSERT_EQ(client.exchange(mcpPost(body), 15s).status, 200) << i;
    }
    EXPECT_LT(residentMiB(), RESIDENT_LIMIT_MIB);
    EXPECT_TRUE(answersWithinASecond());
}

TEST_F(HostileClientTest, StdioRefusesDeepNestingBeforeInitialize) {
    program_ = std::make_unique<testing::Program>(std::vector<std::string>{},
                                                  std::map<std::string, std::string>{}, home_);
    // On stdio a newline ends a message. The server has to consume this whole line while refusing
    // it, or the initialize below would be read as part of it.
    program_->write(deepMessage(50000) + "\n");
    const Json refused = Json::parse(program_->readLine(), nullptr, false);
    EXPECT_EQ(refused["error"]["code"], -32600);
    program_->write(std::string(INITIALIZE_BODY) + "\n");
    EXPECT_NE(program_->readLine().find("serverInfo"), std::string::npos);
    program_->closeInput();
    const auto outcome = program_->finish();
    program_.reset();
    // Closing the input is a normal end, so the exit code must be 0; the SIGTERM code that ended()
    // also accepts won't do.
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
}

// A listening socket of the test's own on 127.0.0.1; its port.
int listenLocally(int& fd) {
    // Close-on-exec keeps the listener out of a program started afterwards, so the test alone
    // holds it open.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the kernel picks a free one and getsockname below
    // reads it back. A return of 0 means the bind or listen failed.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
        return 0;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

TEST_F(HostileClientTest, StdioEndsWhenItsClientLeavesDuringALongCall) {
    int listener = -1;
    const int port = listenLocally(listener);
    ASSERT_GT(port, 0);
    program_ = std::make_unique<testing::Program>(std::vector<std::string>{},
                                                  std::map<std::string, std::string>{}, home_);
    auto request = [](int id, const std::string& tool, const Json& arguments) {
        return mcp::toJsonText(Json{{"jsonrpc", "2.0"},
                                    {"id", id},
                                    {"method", "tools/call"},
                                    {"params", {{"name", tool}, {"arguments", arguments}}}}) +
               "\n";
    };
    program_->write(std::string(INITIALIZE_BODY) + "\n");
    ASSERT_NE(program_->readLine().find("serverInfo"), std::string::npos);
    // Nobody accepts on the listener: the kernel completes the connection from the backlog. The
    // open therefore succeeds, but no data ever arrives and the read that follows has to wait.
    program_->write(request(2, "socket_open", {{"host", "127.0.0.1"}, {"port", port}}));
    const Json opened = Json::parse(program_->readLine(), nullptr, false);
    const std::string handle = opened["result"]["structuredContent"]["socketHandle"];
    program_->write(request(3, "socket_read", {{"socketHandle", handle}, {"waitMs", 600000}}));
    // Other calls are answered while that one waits.
    program_->write(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
                    "\n");
    // This is the next line out, so the ping must overtake the read sent before it, which may wait
    // ten minutes.
    EXPECT_NE(program_->readLine(2s).find("\"id\":4"), std::string::npos);
    const auto before = std::chrono::steady_clock::now();
    program_->closeInput();
    // The 20 s limit leaves room for a late exit, which the 5 s check below then reports as such.
    // An exit in that time shows that the ten-minute read was cut short.
    const auto outcome = program_->finish(20s);
    program_.reset();
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    ::close(listener);
}

TEST_F(HostileClientTest, TokensAreComparedAsSentNeverDecoded) {
    serve({{"MCP_TOKEN", "s3cret-%41token"}});
    struct Case {
        const char* presented;
        int status;
    };
    // %41 decodes to A and %2D to a hyphen. Decoding the configured token would let the second
    // case in, and decoding both sides the third, so only the exact text may give 200.
    const Case cases[] = {
        {"s3cret-%41token", 200},
        {"s3cret-Atoken", 401},
        {"s3cret%2D%41token", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.presented);
        RawHttpClient client(port_);
        const auto answer = client.exchange(
            mcpPost(INITIALIZE_BODY, std::string("Authorization: Bearer ") + c.presented + "\r\n"));
        EXPECT_EQ(answer.status, c.status);
    }
}

TEST_F(HostileClientTest, CallsWaitingOnASocketCannotFreezeTheServer) {
    serve();
    const std::string session = newSession();
    int listener = -1;
    const int port = listenLocally(listener);
    ASSERT_GT(port, 0);
    const Json opened = call(session, "socket_open", {{"host", "127.0.0.1"}, {"port", port}});
    ASSERT_TRUE(opened.is_object()) << opened;
    const std::string handle = opened["structuredContent"]["socketHandle"];

    // The test expects 32 reads to wait on the handle and the other 260 - 32 = 228 to be refused
    // at once.
    constexpr int READERS = 260;
    std::atomic<int> answered{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < READERS; ++i) {
        readers.emplace_back([&] {
            // 2147483647 ms is nearly 25 days, so a waiting read can't end by its own timeout
            // during the test.
            const Json r = call(session, "socket_read",
                                {{"socketHandle", handle}, {"waitMs", 2147483647}}, 60s);
            // A refusal is a tool result too, so it counts in both totals and `answered` must
            // reach all 260.
            if (r.is_object())
                answered.fetch_add(1);
            if (r.is_object() && mcp::toJsonText(r).find("already waiting") != std::string::npos)
                refused.fetch_add(1);
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (refused.load() < READERS - 32 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // From here to the joins only EXPECT is used: an ASSERT would return early and destroy running
    // threads, which ends the whole test process.
    EXPECT_EQ(refused.load(), READERS - 32);
    EXPECT_TRUE(answersWithinASecond());
    const auto before = std::chrono::steady_clock::now();
    // Goes out on a connection of its own and must be answered within a second while 32 calls are
    // still waiting.
    const Json closed = call(session, "socket_close", {{"socketHandle", handle}}, 1s);
    EXPECT_TRUE(closed.is_object());
    for (auto& t : readers)
        t.join();
    // Closing the handle woke every call blocked on it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_EQ(answered.load(), READERS);
    ::close(listener);
}

TEST_F(HostileClientTest, SlowClientsBesideANormalOne) {
    serve();
    std::vector<std::unique_ptr<RawHttpClient>> slow;
    for (int i = 0; i < 300; ++i)
        slow.push_back(std::make_unique<RawHttpClient>(port_));
    const std::string head = mcpPost(INITIALIZE_BODY);
    for (std::size_t second = 0; second < 4; ++second) {
        // Each of the 300 connections gets one more byte per round. After four rounds none has
        // sent a full request, yet the normal client must have been served every time.
        for (auto& s : slow)
            s->send(head.substr(second, 1));
        EXPECT_TRUE(answersWithinASecond()) << second;
        std::this_thread::sleep_for(1s);
    }
}

TEST_F(HostileClientTest, TwoHundredClientsCallAtOnceWithoutAnError) {
    serve();
    constexpr int CLIENTS = 200;
    // Fixed before the threads start, so all clients stop at the same moment and a slow initialize
    // uses up part of the ten seconds. A call already under way may run past it.
    const auto end = std::chrono::steady_clock::now() + 10s;
    std::atomic<int> calls{0};
    std::atomic<int> errors{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.emplace_back([&] {
            // One connection serves the initialize and every later call of this client, so the
            // server must keep it open between requests.
            RawHttpClient client(port_);
            const auto init = client.exchange(mcpPost(INITIALIZE_BODY), 10s);
            const std::string session = init.header("Mcp-Session-Id").value_or("");
            if (init.status != 200 || session.empty()) {
                errors.fetch_add(1);
                return;
            }
            const std::string request = mcpPost(
                R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_version","arguments":{}}})",
                "Mcp-Session-Id: " + session + "\r\n");
            while (std::chrono::steady_clock::now() < end) {
                const auto answer = client.exchange(request, 10s);
                // A failed call can still come with status 200: a tool failure carries isError and
                // a JSON-RPC error has no result, so the body is checked as well. A client stops
                // at its first error and adds at most one to the count.
                if (answer.status != 200 ||
                    answer.body.find("\"isError\":true") != std::string::npos ||
                    answer.body.find("\"result\"") == std::string::npos) {
                    errors.fetch_add(1);
                    return;
                }
                calls.fetch_add(1);
            }
        });
    }
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(errors.load(), 0);
    // More than 200 calls means over one per client on average, so the test can't pass on sessions
    // that were merely opened.
    EXPECT_GT(calls.load(), CLIENTS);
    EXPECT_LT(residentMiB(), RESIDENT_LIMIT_MIB);
}

}  // namespace
}  // namespace tarnwell::app
