/*
 * Drives the protocol layer in process, with no network. The fixture describes a small server,
 * builds a ServerProtocol from it and opens sessions; call() passes a message through JSON text
 * and parsing into handle() and returns the reply, or null if there is none. Most tests start from
 * ready(), which has done the initialize step that other requests need. Messages from the server
 * to the client go to the sink given to session(), so the tests of server requests install their
 * own. Several tests use one session from two threads.
 */
#include "mcp/ServerProtocol.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "mcp/ExactlySizedTool.h"
#include "mcp/McpError.h"

namespace tarnwell::mcp {
namespace {

Json request(int id, const std::string& method, Json params = nullptr) {
    return jsonRpcRequest(id, method, std::move(params));
}

// A complete set of initialize params in which the revision alone varies.
Json initParams(const std::string& version) {
    return Json{{"protocolVersion", version},
                {"capabilities", Json::object()},
                {"clientInfo", {{"name", "test"}, {"version", "1"}}}};
}

// GoogleTest makes a new fixture object for each test, so no session or protocol state carries
// over.
class ServerProtocolTest : public ::testing::Test {
  protected:
    ServerProtocolTest() : protocol_(describe()) {}

    // The nine tools are counted in the batch test and named in order in the listing test, so
    // adding, removing or moving one means changing both.
    static ServerDescription describe() {
        ServerDescription d;
        // The short request timeout keeps the test of an unanswered ping to about 200 ms.
        d.serverInfo("unit", "9.9")
            .instructions("Use it.")
            .requestTimeout(std::chrono::milliseconds(200));
        d.tool({"first", "First tool",
                Json::parse(
                    R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})")},
               [](ServerExchange&, const CallToolRequest& r) {
                   // Using arguments without a check rests on the schema above: n is required and
                   // an integer, so a call that lacks it is refused before the handler runs.
                   return CallToolResult::text(std::to_string(r.arguments->at("n").get<int>() * 2));
               });
        d.tool({"probe", "Reports its arguments", Json{{"type", "object"}}},
               [](ServerExchange&, const CallToolRequest& r) {
                   CallToolResult result;
                   // Absent arguments are shown as null, so present is what tells the two states
                   // apart.
                   result.structuredContent = Json{{"present", r.arguments.has_value()},
                                                   {"arguments", r.arguments.value_or(Json())}};
                   return result;
               });
        d.tool({"fails", "Throws", Json{{"type", "object"}}},
               [](ServerExchange&, const CallToolRequest&) -> CallToolResult {
                   throw std::runtime_error("Blank argument: host");
               });
        d.tool({"refuses", "Throws McpError", Json{{"type", "object"}}},
               [](ServerExchange&, const CallToolRequest&) -> CallToolResult {
                   throw McpError(error_code::INVALID_PARAMS, "no", Json{{"why", "test"}});
               });
        // An int is not a std::exception, so it gets past handlers that catch by that type and
        // needs a catch-all.
        d.tool({"odd", "Throws a non-exception", Json{{"type", "object"}}},
               [](ServerExchange&, const CallToolRequest&) -> CallToolResult { throw 42; });
        d.tool({"pings", "Pings the client", Json{{"type", "object"}}},
               [](ServerExchange& exchange, const CallToolRequest&) {
                   // Holds up the tool call until the client answers or the request timeout
                   // passes, which then throws out of the handler.
                   exchange.ping();
                   return CallToolResult::text("pong");
               });
        // A result of n bytes of text, carried twice (text and structured content).
        d.tool({"sized", "Answers with n bytes", Json{{"type", "object"}}},
               [](ServerExchange&, const CallToolRequest& r) {
                   // Repeats the first character of c, or x by default. The character sets how
                   // many bytes each one takes once escaped as JSON.
                   std::string body(r.arguments->at("n").get<std::size_t>(),
                                    r.arguments->value("c", "x")[0]);
                   CallToolResult result = CallToolResult::text(body);
                   result.structuredContent = Json{{"body", body}};
                   return result;
               });
        exactly::addTool(d);
        // Waits until its call is cancelled (at most 5 s).
        d.tool({"waits", "Waits for cancellation", Json{{"type", "object"}}},
               [](ServerExchange&, const CallToolRequest&) {
                   auto cancellation = CallCancellation::current();
                   // The time limit makes a lost cancellation end as a wrong text rather than a
                   // hanging test.
                   const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                   while (cancellation && !cancellation->cancelled() &&
                          std::chrono::steady_clock::now() < until) {
                       std::this_thread::sleep_for(std::chrono::milliseconds(5));
                   }
                   return CallToolResult::text(cancellation && cancellation->cancelled()
                                                   ? "cancelled"
                                                   : "not cancelled");
               });
        d.resource({"mem://a", "a", "Resource a", "text/plain"}, [](ServerExchange&,
                                                                    const ReadResourceRequest& r) {
            return ReadResourceResult{{ResourceContents::ofText(r.uri, "text/plain", "A")}};
        });
        return d;
    }

    // Opens a new session on every call, though the id is the same. Without a sink there is
    // nowhere to deliver server messages.
    std::shared_ptr<McpSession> session(MessageSink sink = nullptr) {
        return protocol_.newSession("s1", std::move(sink));
    }

    Json call(const std::shared_ptr<McpSession>& s, const Json& message) {
        // Going through text gives the protocol what a parsed wire message would give it, not the
        // Json value the test built. A notification has no reply and comes back as null.
        auto reply = protocol_.handle(s, parseJsonRpc(toJsonText(message)));
        return reply.value_or(Json());
    }

    // Does the initialize request but sends no notifications/initialized; the tests show that
    // tools are served without it.
    std::shared_ptr<McpSession> ready(const std::string& version = "2025-11-25") {
        auto s = session();
        EXPECT_TRUE(call(s, request(0, "initialize", initParams(version))).contains("result"));
        return s;
    }

    ServerProtocol protocol_;
};

TEST_F(ServerProtocolTest, RefusesRequestsBeforeInitializeButAnswersPing) {
    auto s = session();
    // The unknown method is refused with the same code as the known ones, so the session's state
    // is checked before the method is looked up.
    for (const char* method :
         {"tools/list", "tools/call", "resources/list", "resources/read", "nope"}) {
        const Json reply = call(s, request(1, method, Json::object()));
        EXPECT_EQ(reply["error"]["code"], error_code::INVALID_REQUEST) << method;
        EXPECT_EQ(reply["id"], 1);
    }
    EXPECT_EQ(call(s, request(2, "ping")), jsonRpcResult(2, Json::object()));
}

TEST_F(ServerProtocolTest, NegotiatesTheRevision) {
    // A known revision is echoed back; an unknown or empty one is answered with 2025-11-25 instead
    // of an error, leaving the client to decide.
    const std::pair<std::string, std::string> cases[] = {
        {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
        {"2024-11-05", "2024-11-05"}, {"2099-01-01", "2025-11-25"}, {"", "2025-11-25"},
    };
    for (const auto& [asked, answered] : cases) {
        // A new session for each case, because a session accepts initialize once.
        auto s = session();
        const Json reply = call(s, request(1, "initialize", initParams(asked)));
        EXPECT_EQ(reply["result"]["protocolVersion"], answered) << asked;
        // The session keeps the revision that was answered, not the one asked for; the batch rule
        // depends on it.
        EXPECT_EQ(s->protocolVersion(), answered);
    }
    const Json result = protocol_.initializeResult("2025-11-25");
    EXPECT_EQ(result["serverInfo"], (Json{{"name", "unit"}, {"version", "9.9"}}));
    EXPECT_EQ(result["instructions"], "Use it.");
    EXPECT_TRUE(result["capabilities"].contains("tools"));
    EXPECT_TRUE(result["capabilities"].contains("resources"));
}

TEST_F(ServerProtocolTest, RefusesBadAndRepeatedInitialize) {
    auto s = session();
    EXPECT_EQ(call(s, request(1, "initialize"))["error"]["code"], error_code::INVALID_PARAMS);
    EXPECT_EQ(call(s, request(1, "initialize", Json{{"protocolVersion", 5}}))["error"]["code"],
              error_code::INVALID_PARAMS);
    // A refused initialize leaves the session as it was, so the client may try again on it, as the
    // next line does.
    EXPECT_FALSE(s->ready());
    EXPECT_TRUE(call(s, request(2, "initialize", initParams("2025-06-18"))).contains("result"));
    EXPECT_EQ(call(s, request(3, "initialize", initParams("2025-06-18")))["error"]["code"],
              error_code::INVALID_REQUEST);
    EXPECT_FALSE(call(s, jsonRpcNotification("notifications/initialized")).is_object());
    // Separate from ready(): the accepted request makes the session ready, and the client's
    // notification sets this flag.
    EXPECT_TRUE(s->clientInitialized());
    EXPECT_EQ(s->clientInfo()["name"], "test");
}

TEST_F(ServerProtocolTest, BatchesOnlyOn20250326) {
    // Three messages but two answers, since the notification in the middle gets none.
    const Json batch = Json::array(
        {request(1, "ping"), jsonRpcNotification("notifications/x"), request(2, "tools/list")});
    auto old = ready("2025-03-26");
    const Json answered = call(old, batch);
    ASSERT_TRUE(answered.is_array());
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(answered[0]["id"], 1);
    EXPECT_EQ(answered[1]["result"]["tools"].size(), 9u);
    // A batch of notifications alone gives no reply at all, not an empty array.
    EXPECT_FALSE(protocol_.handleText(old, R"([{"jsonrpc":"2.0","method":"n"}])").has_value());
    const Json withInit =
        call(old, Json::array({request(3, "initialize", initParams("2025-03-26"))}));
    // The error sits inside an array: the batch is accepted and the initialize in it is refused.
    EXPECT_EQ(withInit[0]["error"]["code"], error_code::INVALID_REQUEST);

    // Here the batch is refused as a whole, with one error whose id is null because no single
    // request's id would fit.
    for (const char* version : {"2025-11-25", "2025-06-18", "2024-11-05"}) {
        auto s = ready(version);
        const Json refused = call(s, batch);
        EXPECT_EQ(refused["error"]["code"], error_code::INVALID_REQUEST) << version;
        EXPECT_TRUE(refused["id"].is_null());
    }
    // Before initialize no revision has been agreed, so batches are refused then too.
    EXPECT_EQ(call(session(), batch)["error"]["code"], error_code::INVALID_REQUEST);
}

TEST_F(ServerProtocolTest, ListsToolsAndResourcesInRegistrationOrder) {
    auto s = ready();
    const Json tools = call(s, request(1, "tools/list"))["result"]["tools"];
    std::vector<std::string> names;
    for (const auto& t : tools)
        names.push_back(t["name"]);
    // This order is not alphabetical, so a sorted container behind the list would fail here.
    EXPECT_EQ(names, (std::vector<std::string>{"first", "probe", "fails", "refuses", "odd", "pings",
                                               "sized", "exactly", "waits"}));
    EXPECT_EQ(tools[0]["inputSchema"]["required"], Json::array({"n"}));
    EXPECT_EQ(tools[0]["description"], "First tool");
    const Json resources = call(s, request(2, "resources/list"))["result"]["resources"];
    EXPECT_EQ(
        resources,
        Json::parse(
            R"([{"uri":"mem://a","name":"a","description":"Resource a","mimeType":"text/plain"}])"));
    // Having no templates is answered with an empty list, whereas prompts are not served and their
    // method is unknown.
    EXPECT_EQ(call(s, request(3, "resources/templates/list"))["result"],
              Json::parse(R"({"resourceTemplates":[]})"));
    EXPECT_EQ(call(s, request(4, "prompts/list"))["error"]["code"], error_code::METHOD_NOT_FOUND);
}

TEST_F(ServerProtocolTest, CallsToolsAfterCheckingTheirArguments) {
    auto s = ready();
    auto callTool = [&](Json params) {
        return call(s, request(1, "tools/call", std::move(params)));
    };
    // The handler doubles n, so 21 gives the text 42.
    EXPECT_EQ(callTool(Json{{"name", "first"},
                            {"arguments", {{"n", 21}}}})["result"]["content"][0]["text"],
              "42");
    const Json invalid = callTool(Json{{"name", "first"}, {"arguments", {{"n", "x"}}}})["result"];
    // Arguments that break the schema give a normal result marked isError, not a JSON-RPC error.
    EXPECT_EQ(invalid["isError"], true);
    EXPECT_EQ(invalid["content"][0]["text"],
              "Tool (first) input validation failed: $.n: string found, integer expected");
    // Missing arguments are checked as if they were an empty object, so the message names the
    // missing property.
    const Json missing = callTool(Json{{"name", "first"}})["result"];
    EXPECT_EQ(missing["content"][0]["text"],
              "Tool (first) input validation failed: $: required property 'n' not found");

    // An unknown tool, a missing name and arguments that are no object are faults of the request
    // itself, so these do give JSON-RPC errors.
    EXPECT_EQ(callTool(Json{{"name", "nope"}})["error"]["code"], error_code::INVALID_PARAMS);
    EXPECT_EQ(callTool(Json::object())["error"]["code"], error_code::INVALID_PARAMS);
    EXPECT_EQ(callTool(Json{{"name", "probe"}, {"arguments", Json::array()}})["error"]["code"],
              error_code::INVALID_PARAMS);
}

TEST_F(ServerProtocolTest, TellsAbsentArgumentsFromAnEmptyObject) {
    auto s = ready();
    auto probe = [&](const char* params) {
        return call(
            s, jsonRpcRequest(1, "tools/call", Json::parse(params)))["result"]["structuredContent"];
    };
    EXPECT_EQ(probe(R"({"name":"probe"})")["present"], false);
    // An explicit null counts as absent, while an empty object below reaches the handler as
    // present.
    EXPECT_EQ(probe(R"({"name":"probe","arguments":null})")["present"], false);
    EXPECT_EQ(probe(R"({"name":"probe","arguments":{}})")["present"], true);
    const Json ordered =
        probe(R"({"name":"probe","arguments":{"z":1,"a":{"y":2,"b":3}}})")["arguments"];
    // Compared as text because the order of keys matters: z must stay ahead of a, and y ahead of
    // b, as the client sent them.
    EXPECT_EQ(toJsonText(ordered), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST_F(ServerProtocolTest, HandlerFailuresBecomeErrorResponses) {
    auto s = ready();
    const Json failed = call(s, request(5, "tools/call", Json{{"name", "fails"}}));
    EXPECT_EQ(failed["id"], 5);
    EXPECT_EQ(failed["error"]["code"], error_code::INTERNAL_ERROR);
    // The text of a plain exception reaches the client unchanged, so it is part of what a tool
    // shows to the outside.
    EXPECT_EQ(failed["error"]["message"], "Blank argument: host");
    const Json refused = call(s, request(6, "tools/call", Json{{"name", "refuses"}}));
    // An McpError keeps its own code, message and data instead of becoming an internal error.
    EXPECT_EQ(refused["error"],
              Json::parse(R"({"code":-32602,"message":"no","data":{"why":"test"}})"));
    const Json odd = call(s, request(7, "tools/call", Json{{"name", "odd"}}));
    EXPECT_EQ(odd["error"]["code"], error_code::INTERNAL_ERROR);
    // The session goes on.
    EXPECT_EQ(call(s, request(8, "ping"))["result"], Json::object());
}

TEST_F(ServerProtocolTest, NoToolResultMessageExceedsTheLimit) {
    auto s = ready();
    const std::size_t limit = ServerProtocol::MAX_TOOL_RESULT_MESSAGE_BYTES;
    // The limit is 8388608 bytes and the text is carried twice. Row one has 2 * 4194104 = 8388208
    // bytes, leaving 400 for the rest of the message; row two has 8388628, already over. In row
    // three 2097152 newlines take two bytes each in both copies, which makes exactly 8388608 and
    // leaves no room for the rest. In row four 645277 control characters take 12 bytes each,
    // 7743324 in all.
    struct Case {
        std::size_t n;
        const char* c;
        bool fits;
    } cases[] = {
        {limit / 2 - 200, "x", true},    // twice, just under the limit
        {limit / 2 + 10, "x", false},    // twice, just over
        {limit / 4, "\n", false},       // escaping doubles it
        {limit / 13, "\x01", true},     // six bytes each, twice
    };
    for (const auto& c : cases) {
        const Json message = request(
            3, "tools/call", Json{{"name", "sized"}, {"arguments", {{"n", c.n}, {"c", c.c}}}});
        // The same answer whether it is handed out as a value or as the text to send.
        const auto sent = protocol_.handleToText(s, parseJsonRpc(toJsonText(message)));
        ASSERT_TRUE(sent);
        EXPECT_LE(sent->size(), limit) << c.n;
        // Both ways of getting the answer must decide alike, so the same checks run on each.
        for (const Json& reply : {call(s, message), Json::parse(*sent)}) {
            EXPECT_LE(toJsonText(reply).size(), limit) << c.n;
            EXPECT_EQ(reply["id"], 3);
            // An answer without isError counts as a success.
            EXPECT_EQ(reply["result"].value("isError", false), !c.fits) << c.n;
            if (!c.fits) {
                const std::string text = reply["result"]["content"][0]["text"];
                // The replacement names the tool and the limit, and keeps the request's id, so the
                // client can match it and ask for less.
                EXPECT_NE(text.find("The result of sized ("), std::string::npos) << text;
                EXPECT_NE(text.find("exceeds the limit of 8388608 bytes"), std::string::npos)
                    << text;
            }
        }
    }
    // The computed size must equal the real text's length, escapes included: \x01 becomes six
    // bytes and the newline two.
    EXPECT_EQ(jsonTextSize(Json{{"a", "\x01\n"}, {"b", {1, 2}}}),
              toJsonText(Json{{"a", "\x01\n"}, {"b", {1, 2}}}).size());
    // The two must also agree on a byte that is not valid UTF-8 and when the second argument is
    // given.
    EXPECT_EQ(jsonTextSize(Json{{"a", "\xff"}}, 2), toJsonText(Json{{"a", "\xff"}}, 2).size());
}

TEST_F(ServerProtocolTest, TheLimitIsDecidedOnTheAnswerAsSent) {
    auto s = ready();
    const std::size_t limit = ServerProtocol::MAX_TOOL_RESULT_MESSAGE_BYTES;
    // Exactly at the limit the answer goes out as it is; one byte more and it is replaced.
    const auto atLimit =
        protocol_.handleToText(s, parseJsonRpc(toJsonText(exactly::call(3, limit))));
    ASSERT_TRUE(atLimit);
    // The exact size is checked first; otherwise a tool that came out a byte short would make the
    // boundary look tested when it was not.
    EXPECT_EQ(atLimit->size(), limit);
    EXPECT_EQ(Json::parse(*atLimit)["result"]["isError"], false);
    // The id is part of the message as sent, and 40000 takes four bytes more than 4. The reported
    // size must be 8388609 for both, which shows that the whole message is measured and not just
    // the result.
    for (int id : {4, 40000}) {
        const auto over =
            protocol_.handleToText(s, parseJsonRpc(toJsonText(exactly::call(id, limit + 1))));
        ASSERT_TRUE(over);
        const Json reply = Json::parse(*over);
        EXPECT_EQ(reply["id"], id);
        EXPECT_EQ(reply["result"]["isError"], true);
        EXPECT_EQ(reply["result"]["content"][0]["text"],
                  "The result of exactly (8388609 bytes as sent) exceeds the limit of 8388608 "
                  "bytes (8 MiB) for one message; ask for fewer bytes.");
    }
}

TEST_F(ServerProtocolTest, CancelledNotificationReachesTheRunningCall) {
    auto s = ready();
    // Ids may be numbers or strings, and a cancellation must match either kind.
    for (Json id : {Json(41), Json("call-41")}) {
        // The call does not return until the tool ends, so it runs on its own thread while this
        // one sends the notification.
        auto reply = std::async(std::launch::async, [&] {
            return call(s, jsonRpcRequest(id, "tools/call", Json{{"name", "waits"}}));
        });
        // Until the call has begun, the notification finds nothing to cancel: repeat it.
        while (reply.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            call(s, jsonRpcNotification("notifications/cancelled",
                                        Json{{"requestId", id}, {"reason", "user"}}));
        }
        EXPECT_EQ(reply.get()["result"]["content"][0]["text"], "cancelled");
    }
    // Another call's id cancels nothing; closing the session cancels every running call.
    auto other = std::async(std::launch::async, [&] {
        return call(s, request(42, "tools/call", Json{{"name", "waits"}}));
    });
    call(s, jsonRpcNotification("notifications/cancelled", Json{{"requestId", 7}}));
    // The tool looks at its cancellation about every 5 ms, so 100 ms is ample time for a wrongly
    // matched id to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A timeout here means that the call is still running.
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    s->close();
    // The running call still returns its answer after the session is closed.
    EXPECT_EQ(other.get()["result"]["content"][0]["text"], "cancelled");
}

TEST_F(ServerProtocolTest, ReadsResourcesByTheUriAsSent) {
    auto s = ready();
    const Json read = call(s, request(1, "resources/read", Json{{"uri", "mem://a"}}));
    EXPECT_EQ(
        read["result"],
        Json::parse(R"({"contents":[{"uri":"mem://a","mimeType":"text/plain","text":"A"}]})"));
    const Json unknown = call(s, request(2, "resources/read", Json{{"uri", "mem://A"}}));
    EXPECT_EQ(unknown["error"]["code"], error_code::RESOURCE_NOT_FOUND);
    EXPECT_EQ(unknown["error"]["data"]["uri"], "mem://A");
    EXPECT_EQ(call(s, request(3, "resources/read", Json::object()))["error"]["code"],
              error_code::INVALID_PARAMS);
}

TEST_F(ServerProtocolTest, ServerRequestsWaitForTheClientsAnswerOrTimeOut) {
    // The client answers every ping of ours through the same protocol, from another thread.
    std::shared_ptr<McpSession> s;
    std::vector<std::thread> answers;
    bool answer = true;
    s = session([&](const Json& message) {
        if (!answer)
            return true;
        // The id is copied into the thread's own lambda, since the message reference may no longer
        // be valid once the sink has returned.
        answers.emplace_back([&, id = message["id"]] {
            protocol_.handle(s, parseJsonRpc(toJsonText(jsonRpcResult(id, Json::object()))));
        });
        return true;
    });
    call(s, request(0, "initialize", initParams("2025-11-25")));
    EXPECT_EQ(
        call(s, request(1, "tools/call", Json{{"name", "pings"}}))["result"]["content"][0]["text"],
        "pong");
    // From here the sink still reports the message as delivered but nobody answers, so the ping
    // waits out the 200 ms.
    answer = false;
    const Json timedOut = call(s, request(2, "tools/call", Json{{"name", "pings"}}));
    // The timeout keeps its own code on the way out of the handler and is not turned into
    // INTERNAL_ERROR.
    EXPECT_EQ(timedOut["error"]["code"], -32001);
    // Destroying a thread that has not been joined ends the process, and these threads also use s.
    for (auto& t : answers)
        t.join();
    // A response nobody waits for is dropped.
    EXPECT_FALSE(s->completeRequest(999, Json{{"result", Json::object()}}));
}

TEST_F(ServerProtocolTest, ClosingASessionFailsItsWaitingRequests) {
    // A promise can be set once, so the sink can take a single message; a second would throw
    // std::future_error.
    std::promise<void> sent;
    auto s = session([&](const Json&) {
        sent.set_value();
        return true;
    });
    // Closing has to come from another thread, because request() blocks this one until it is
    // answered or fails.
    std::thread closer([&] {
        sent.get_future().wait();  // the request is registered and waiting
        s->close();
    });
    // Closing the session must wake the waiting request with an error.
    EXPECT_THROW(s->request("ping"), McpError);
    closer.join();
    EXPECT_TRUE(s->closed());
    // A closed session refuses at once. If the message reached the sink again, the promise would
    // throw something other than McpError and this check would fail.
    EXPECT_THROW(s->request("ping"), McpError);
}

}  // namespace
}  // namespace tarnwell::mcp
