/*
 * Runs a real McpServer over two pipes inside the test process and checks framing, size limits,
 * closing and back-pressure from the client's side. A test calls start once, writes lines with
 * send and takes answers with readLine or readMessage, which share one buffer of bytes already
 * read. The hold tool blocks its worker until release is called, so a test can fill the workers,
 * look at the counters under holdMutex_ and then let the calls finish. Tests that need another
 * limit hand start a callback that edits the options before the transport is built.
 */
#include "mcp/StdioServerTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/ExactlySizedTool.h"
#include "mcp/McpServer.h"
#include "mcp/ServerProtocol.h"

namespace tarnwell::mcp {
namespace {

using namespace std::chrono_literals;

// Carries no line ending, so the tests add their own: "\r\n" in the first one, "\n" in the others
// that send it.
const char* INIT =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})";

// Owns both ends of a pipe. A closed end is set to -1, so a test can close one early to stand for
// end of input or a lost reader, and the destructor does not close a descriptor number that has
// been reused since.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0)
            ::close(read);
        read = -1;
    }
    void closeWrite() {
        if (write >= 0)
            ::close(write);
        write = -1;
    }
};

// A server over two pipes: the test writes requests into `in` and reads `out`.
class StdioTransportTest : public ::testing::Test {
  protected:
    // The configure callback runs after the descriptors and the size limit are set and may
    // override them. onClosed is set after it, so the callback cannot take away the count in
    // closedCalls_.
    void start(std::size_t maxMessageBytes = 16777216,
               const std::function<void(StdioTransportOptions&)>& configure = {}) {
        StdioTransportOptions options;
        options.inputFd = in_.read;
        options.outputFd = out_.write;
        options.maxMessageBytes = maxMessageBytes;
        if (configure)
            configure(options);
        options.onClosed = [this] { closedCalls_.fetch_add(1); };
        transport_ = std::make_shared<StdioServerTransport>(options);
        ServerDescription d;
        d.serverInfo("stdio-test", "1");
        d.tool({"echo", "Echo", Json{{"type", "object"}}},
               [](ServerExchange&, const CallToolRequest& r) {
                   return CallToolResult::text(toJsonText(r.arguments.value_or(Json())));
               });
        d.tool({"hold", "Runs until released", Json{{"type", "object"}}},
               [this](ServerExchange&, const CallToolRequest&) {
                   // The count goes up before the notification, which is what awaitHolding waits
                   // for. Waiting gives up the mutex, so several calls can be in here at once, and
                   // peakHolding_ keeps the largest number seen together.
                   std::unique_lock lock(holdMutex_);
                   const int now = ++holding_;
                   peakHolding_ = std::max(peakHolding_, now);
                   holdCv_.notify_all();
                   // The 10 s cap keeps a test that never releases from hanging, and the answer
                   // "held" tells that case apart. released_ is not reset, so a call that starts
                   // after release passes straight through.
                   const bool released = holdCv_.wait_for(lock, 10s, [&] { return released_; });
                   --holding_;
                   return CallToolResult::text(released ? "released" : "held");
               });
        exactly::addTool(d);
        server_ = std::make_unique<McpServer>(std::move(d), transport_);
        server_->start();
    }

    static std::string call(int id, const char* tool) {
        return toJsonText(jsonRpcRequest(id, "tools/call", Json{{"name", tool}})) + "\n";
    }
    // Returns false after 5 s instead of blocking, so callers assert on it before they rely on the
    // workers being occupied.
    bool awaitHolding(int n) {
        std::unique_lock lock(holdMutex_);
        return holdCv_.wait_for(lock, 5s, [&] { return holding_ >= n; });
    }
    void release() {
        std::lock_guard lock(holdMutex_);
        released_ = true;
        holdCv_.notify_all();
    }
    // Handlers still in hold use the mutex and counters of this fixture, so they are let go before
    // its members are destroyed, even when a test stopped early on a failed assertion.
    void TearDown() override { release(); }

    // A write to a pipe may take only part of the text, hence the loop. It blocks while the pipe
    // is full, so a message larger than the pipe gets through only if the server reads at the same
    // time.
    void send(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::write(in_.write, text.data(), text.size());
            ASSERT_GT(n, 0);
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // The next line of output, waiting at most 5 s.
    std::string readLine() {
        // Marks how much of buffer_ is known to hold no newline. An answer of 8 MiB arrives in at
        // least 128 reads of up to 64 KiB, and searching from the start after each would scan the
        // same bytes again and again.
        std::size_t searched = 0;
        while (true) {
            const auto newline = buffer_.find('\n', searched);
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                // One read can bring several answers, so whatever follows the newline stays in
                // buffer_ for the next call.
                buffer_.erase(0, newline + 1);
                return line;
            }
            searched = buffer_.size();
            pollfd fd{out_.read, POLLIN, 0};
            // The time-out applies to each wait for more bytes, so a long line that keeps arriving
            // is not cut off. The bracketed markers returned on failure are not JSON and cannot
            // pass for an answer.
            if (::poll(&fd, 1, 5000) <= 0)
                return "<timeout>";
            char chunk[65536];
            const ssize_t n = ::read(out_.read, chunk, sizeof chunk);
            if (n <= 0)
                return "<eof>";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    Json readMessage() { return Json::parse(readLine()); }

    // Members are destroyed in reverse order: first the server, then the transport, and the pipes
    // and counters last. The descriptors and the state used by the handlers and onClosed thus
    // outlive the fixture's hold on the server.
    Pipe in_;
    Pipe out_;
    std::string buffer_;
    std::atomic<int> closedCalls_{0};
    std::mutex holdMutex_;
    std::condition_variable holdCv_;
    // holding_, peakHolding_ and released_ are guarded by holdMutex_, as handlers on several
    // workers change them.
    int holding_ = 0;
    int peakHolding_ = 0;
    bool released_ = false;
    std::shared_ptr<StdioServerTransport> transport_;
    std::unique_ptr<McpServer> server_;
};

TEST_F(StdioTransportTest, AnswersNewlineDelimitedMessages) {
    start();
    // The "\r" is tolerated, and the empty and the blank line get no answer: the message after the
    // initialize result is already the one for the ping.
    send(std::string(INIT) + "\r\n\n   \n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n");
    EXPECT_EQ(readMessage()["result"]["serverInfo"]["name"], "stdio-test");
    EXPECT_EQ(readMessage(), Json::parse(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
    // -32700 is the JSON-RPC parse error. The ping that follows shows that a malformed line does
    // not end the session.
    send("not json\n");
    EXPECT_EQ(readMessage()["error"]["code"], -32700);
    // A message split across writes.
    send(R"({"jsonrpc":"2.0","id":3,)");
    send(R"("method":"ping"})"
         "\n");
    EXPECT_EQ(readMessage()["id"], 3);
}

TEST_F(StdioTransportTest, RefusesOversizedMessagesAndGoesOn) {
    start(1000);
    send(std::string(INIT) + "\n");
    readMessage();
    // Oversized lines in one write, split over many writes, and exactly at the limit.
    const std::string big =
        R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":{"p":")" +
        std::string(5000, 'x') + "\"}}}";
    send(big + "\n");
    const Json refused = readMessage();
    EXPECT_EQ(refused["error"]["code"], -32600);
    EXPECT_EQ(refused["id"], 9);
    // Pieces of 997 bytes stay just under the limit of 1000, so the first one alone is acceptable
    // and the second crosses it. The message has 5092 bytes and takes six writes, yet must be
    // refused once, not once per piece.
    for (std::size_t i = 0; i < big.size(); i += 997)
        send(std::string_view(big).substr(i, 997));
    send("\n");
    EXPECT_EQ(readMessage()["error"]["code"], -32600);
    std::string fits = R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{"p":")";
    // The opening text has 55 bytes and the closing quote and braces 3, which leaves 942 for the
    // filler and makes 1000 in all. The newline sent after it does not count towards the limit.
    fits += std::string(1000 - fits.size() - 3, 'y') + "\"}}";
    ASSERT_EQ(fits.size(), 1000u);
    send(fits + "\n");
    EXPECT_EQ(readMessage(), Json::parse(R"({"jsonrpc":"2.0","id":4,"result":{}})"));
    EXPECT_EQ(closedCalls_.load(), 0);
}

// The refusal names the request's top-level id wherever the message holds it (the SDK client
// writes it last), so the caller is answered instead of waiting out its own time-out.
TEST_F(StdioTransportTest, ARefusalOverTheLimitCarriesTheRequestsId) {
    start(1000);
    send(std::string(INIT) + "\n");
    readMessage();
    const std::string filler(5000, 'x');
    struct Case {
        std::string line;
        Json id;
    };
    // The second and third cases hide decoys, ids nested in params and an id inside a string
    // value, and the real id has escapes or spaces around it. The cases with nullptr have no
    // usable top-level id: it is nested, inside a batch array, an object, a fraction, or the key
    // merely begins with "id".
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"p":")" + filler + "\"}}", 9},
        {R"({"method":"tools/call","params":{"id":1,"p":")" + filler +
             R"(","q":{"id":2}},"jsonrpc":"2.0","id":"last \"one\"\\"})",
         "last \"one\"\\"},
        {R"({"p":"{\"id\":4,)" + filler + R"(", "id" : -5 })", -5},
        {R"({"method":"x","params":{"id":3,"p":")" + filler + "\"}}", nullptr},
        {R"([{"jsonrpc":"2.0","id":6,"method":"ping","params":{"p":")" + filler + "\"}}]", nullptr},
        {R"({"id":{"n":7},"p":")" + filler + "\"}", nullptr},
        {R"({"id":7.5,"p":")" + filler + "\"}", nullptr},
        {R"({"idx":8,"p":")" + filler + "\"}", nullptr},
    };
    for (const auto& c : cases) {
        // Whole, and split over writes that cross the limit mid-message.
        send(c.line + "\n");
        for (std::size_t i = 0; i < c.line.size(); i += 997)
            send(std::string_view(c.line).substr(i, 997));
        send("\n");
        // Each line was sent twice, so two refusals are due. Reading both before the next case
        // keeps the answers matched to their line.
        for (int i = 0; i < 2; ++i) {
            const Json refused = readMessage();
            EXPECT_EQ(refused["error"]["code"], -32600) << c.line.substr(0, 60);
            EXPECT_EQ(refused["id"], c.id) << c.line.substr(0, 60);
        }
    }
    send(R"({"jsonrpc":"2.0","id":10,"method":"ping"})"
         "\n");
    EXPECT_EQ(readMessage(), Json::parse(R"({"jsonrpc":"2.0","id":10,"result":{}})"));
}

TEST_F(StdioTransportTest, ARequestOf17MiBIsAnsweredWithItsId) {
    start();
    send(std::string(INIT) + "\n");
    readMessage();
    // The filler alone is 17825792 bytes, above the default limit of 16777216. send can return
    // only because the transport goes on draining the line after the limit is passed.
    const Json request = {
        {"method", "tools/call"},
        {"params", {{"name", "echo"}, {"arguments", {{"p", std::string(17 << 20, 'x')}}}}},
        {"jsonrpc", "2.0"},
        {"id", 7}};
    send(toJsonText(request) + "\n");
    const Json refused = readMessage();
    EXPECT_EQ(refused["id"], 7);
    EXPECT_EQ(refused["error"]["message"], "Invalid Request: message exceeds 16777216 bytes");
}

TEST_F(StdioTransportTest, AnAnswerAtTheLimitGoesOutWholeAndOneByteMoreIsRefused) {
    start();
    send(std::string(INIT) + "\n");
    readMessage();
    const std::size_t limit = ServerProtocol::MAX_TOOL_RESULT_MESSAGE_BYTES;
    send(toJsonText(exactly::call(2, limit)) + "\n" + toJsonText(exactly::call(3, limit + 1)) +
         "\n");
    // The calls run on workers: their answers may come in either order.
    for (int i = 0; i < 2; ++i) {
        // The raw line is kept because the limit counts the bytes as sent, without the newline
        // that readLine removes. Parsing and printing the answer again might give another length.
        const std::string line = readLine();
        const Json answer = Json::parse(line);
        if (answer["id"] == 2) {
            EXPECT_EQ(line.size(), limit);
            EXPECT_EQ(answer["result"]["isError"], false);
        } else {
            EXPECT_EQ(answer["id"], 3);
            EXPECT_EQ(answer["result"]["isError"], true);
            const std::string text = answer["result"]["content"][0]["text"];
            EXPECT_NE(text.find("(8388609 bytes as sent) exceeds the limit of 8388608 bytes"),
                      std::string::npos)
                << text;
        }
    }
}

TEST_F(StdioTransportTest, EndOfInputClosesTheSessionAfterTheLastAnswer) {
    start();
    // The last request is ended by the end of input alone and must still be answered before the
    // transport closes.
    send(std::string(INIT) + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})");  // no newline
    in_.closeWrite();
    EXPECT_EQ(readMessage()["id"], 1);
    EXPECT_EQ(readMessage()["id"], 2);
    EXPECT_TRUE(transport_->awaitClosed(5s));
    EXPECT_EQ(closedCalls_.load(), 1);
    // A close after the session has ended by itself must not report the closing a second time.
    server_->closeGracefully(1s);
    EXPECT_EQ(closedCalls_.load(), 1);
}

TEST_F(StdioTransportTest, GracefulCloseWakesAReaderWaitingForInput) {
    start();
    send(std::string(INIT) + "\n");
    readMessage();
    const auto before = std::chrono::steady_clock::now();
    // The write end of the input stays open, so the reader gets neither data nor end of file and
    // has to be woken. Finishing within 1 s shows that the grace period of 5 s was not simply
    // waited out.
    server_->closeGracefully(5s);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_TRUE(transport_->closed());
    EXPECT_EQ(closedCalls_.load(), 1);
    server_->closeGracefully(1s);  // again: nothing more happens
    EXPECT_EQ(closedCalls_.load(), 1);
}

TEST_F(StdioTransportTest, AVanishedReaderOfTheOutputEndsTheSession) {
    start();
    // With its read end closed, the output pipe takes no more data, so the attempt to answer the
    // initialize is what reveals the loss.
    out_.closeRead();
    send(std::string(INIT) + "\n");
    EXPECT_TRUE(transport_->awaitClosed(5s));
    EXPECT_EQ(closedCalls_.load(), 1);
}

TEST_F(StdioTransportTest, ALongCallHoldsUpNeitherTheReaderNorOtherCalls) {
    start();
    send(std::string(INIT) + "\n" + call(2, "hold"));
    EXPECT_EQ(readMessage()["id"], 1);
    ASSERT_TRUE(awaitHolding(1));
    send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
         "\n" +
         call(4, "echo"));
    std::vector<Json> answers = {readMessage(), readMessage()};
    // The ping and the echo call may be answered in either order, so they are sorted by id. That
    // both arrive while call 2 is still held is the point of the test.
    std::sort(answers.begin(), answers.end(),
              [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
    EXPECT_EQ(answers[0]["id"], 3);
    EXPECT_EQ(answers[1]["id"], 4);
    release();
    EXPECT_EQ(readMessage()["result"]["content"][0]["text"], "released");
}

TEST_F(StdioTransportTest, TheEndOfInputDoesNotWaitForARunningCall) {
    start();
    send(std::string(INIT) + "\n" + call(2, "hold"));
    EXPECT_EQ(readMessage()["id"], 1);
    ASSERT_TRUE(awaitHolding(1));
    const auto before = std::chrono::steady_clock::now();
    in_.closeWrite();
    EXPECT_TRUE(transport_->awaitClosed(5s));
    // Nobody releases the hold call here, and it would run for 10 s, so closing within 3 s proves
    // that the transport did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_EQ(closedCalls_.load(), 1);
}

TEST_F(StdioTransportTest, ReadingPausesWhileTooManyCallsRun) {
    start(16777216, [](StdioTransportOptions& o) { o.maxRequestsInFlight = 2; });
    send(std::string(INIT) + "\n");
    readMessage();
    // Five calls, ids 2 to 6, compete for two places. All five are answered after the release, so
    // pausing delays calls but loses none.
    for (int id = 2; id < 7; ++id)
        send(call(id, "hold"));
    ASSERT_TRUE(awaitHolding(2));
    std::this_thread::sleep_for(200ms);  // a third would have started by now
    release();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(readMessage()["result"]["content"][0]["text"], "released");
    std::lock_guard lock(holdMutex_);
    EXPECT_EQ(peakHolding_, 2);
}

// With every worker busy, a few short calls are still read and wait for a worker (a quarter of
// the limit, 2 of 8 here, the last of which pauses reading), so that a worker that ends its call
// takes the next at once; a long one pauses reading at once. Whether reading went on shows in a
// malformed line behind them: the reader answers it at once.
struct WaitingCase {
    // The name becomes part of the test's name, which may hold only letters, digits and
    // underscores. padding is the number of bytes added to the arguments, and readOn says whether
    // the malformed line should be answered while all workers are held.
    const char* name;
    int waiting;
    std::size_t padding;
    bool readOn;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WaitingCase.
void PrintTo(const WaitingCase& c, std::ostream* os) {
    *os << c.name;
}

class StdioWaitingRoomTest : public StdioTransportTest,
                             public ::testing::WithParamInterface<WaitingCase> {};

TEST_P(StdioWaitingRoomTest, ShortCallsWaitForAWorkerPastTheRunningLimit) {
    const auto& c = GetParam();
    start(16777216, [](StdioTransportOptions& o) { o.maxRequestsInFlight = 8; });
    send(std::string(INIT) + "\n");
    readMessage();
    for (int id = 2; id < 10; ++id)
        send(call(id, "hold"));
    ASSERT_TRUE(awaitHolding(8));
    for (int i = 0; i < c.waiting; ++i) {
        Json params{{"name", "hold"}, {"arguments", {{"pad", std::string(c.padding, 'x')}}}};
        send(toJsonText(jsonRpcRequest(100 + i, "tools/call", params)) + "\n");
    }
    send("{\n");
    pollfd fd{out_.read, POLLIN, 0};
    // An expected answer gets up to 5 s, so a slow machine does not fail the test. Expected
    // silence can only be watched for a while, here 300 ms.
    const bool answered = ::poll(&fd, 1, c.readOn ? 5000 : 300) == 1;
    EXPECT_EQ(answered, c.readOn);
    if (answered) {
        EXPECT_EQ(readMessage()["error"]["code"], -32700);
    }
    release();
    int released = 0;
    int refused = 0;
    // If the malformed line was not answered before the release, its error is still to come. With
    // two waiting calls that makes 8 + 2 + 1 = 11 messages, 10 released and 1 refused; with one
    // short call it makes 9, all released.
    for (int i = 0; i < 8 + c.waiting + (answered ? 0 : 1); ++i) {
        const Json m = readMessage();
        if (m.contains("error"))
            ++refused;
        else if (m["result"]["content"][0]["text"] == "released")
            ++released;
    }
    EXPECT_EQ(released, 8 + c.waiting);
    EXPECT_EQ(refused, answered ? 0 : 1);
    std::lock_guard lock(holdMutex_);
    EXPECT_EQ(peakHolding_, 8);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StdioWaitingRoomTest,
    ::testing::Values(WaitingCase{"AShortCallWaitsAndReadingGoesOn", 1, 0, true},
                      WaitingCase{"TwoFillTheWaitingRoom", 2, 0, false},
                      WaitingCase{"ALongCallWaitsForAWorkerUnread", 1, 70000, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StdioTransportTest, ReadingPausesWhileTheOutputIsNotTaken) {
    start(16777216, [](StdioTransportOptions& o) { o.maxQueuedOutputBytes = 4096; });
    // Only the test's end becomes non-blocking, since the two ends of a pipe have separate status
    // flags. A full input pipe then shows as EAGAIN instead of blocking the test.
    ASSERT_EQ(::fcntl(in_.write, F_SETFL, O_NONBLOCK), 0);
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                             "\n";
    // Nobody reads the answers: once the output pipe and the queue are full, the server
    // stops reading, and the input pipe fills up in turn.
    std::size_t sent = 0;
    bool blocked = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!blocked && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::write(in_.write, ping.data(), ping.size());
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN) {
            // One EAGAIN may only mean that the server is briefly behind. The pipe counts as
            // blocked when it is still full 100 ms later.
            std::this_thread::sleep_for(100ms);
            blocked = ::write(in_.write, ping.data(), ping.size()) < 0 && errno == EAGAIN;
        }
    }
    EXPECT_TRUE(blocked);
    // Both pipes and the queue of 4096 bytes hold far less than 16 MiB, so reaching that amount
    // would mean that the server goes on reading without a bound.
    EXPECT_LT(sent, 16u << 20);
    EXPECT_EQ(readMessage()["id"], 1);  // taking the output lets it go on
}

TEST(StdioTransportLifecycleTest, CloseBeforeStartAndStartWithoutProtocol) {
    StdioServerTransport unstarted;
    // No McpServer has attached a protocol to this transport, so start refuses with a logic_error.
    // Closing it afterwards must still work and leave it closed.
    EXPECT_THROW(unstarted.start(), std::logic_error);
    unstarted.closeGracefully(100ms);
    EXPECT_TRUE(unstarted.closed());
}

}  // namespace
}  // namespace tarnwell::mcp
