/*
 * Checks both directions of the JSON-RPC text layer: text parsed into messages or ready-made error
 * responses, and values written back as exact text. Parsing yields a list of entries, and the
 * tests expect an entry to carry either a message or an error response, so bad input comes back as
 * data and not as an exception. A batch gives one entry per element, while input that breaks a
 * size limit collapses into a single error entry. The small text builders in the middle produce
 * input that sits exactly on those limits or far beyond them.
 */
#include "mcp/JsonRpc.h"

#include <gtest/gtest.h>

#include "mcp/McpError.h"

namespace tarnwell::mcp {
namespace {

using Kind = JsonRpcMessage::Kind;

// One input and its expected outcome. When kind is set, errorCode and errorId are not read, so
// those rows fill them with 0 and null.
struct SingleCase {
    const char* text;
    std::optional<Kind> kind;  // set when a message is expected
    int errorCode;             // else the error response's code
    Json errorId;              // and its id
};

TEST(JsonRpcTest, ClassifiesSingleMessages) {
    // An error echoes the id only when the id itself is usable: a bad method with id 3 answers
    // with 3, but ids 1.5 and {} answer with null. Null params pass where a string is refused, and
    // a null id is accepted on an error response. An empty array counts as one invalid request,
    // not as an empty batch.
    const SingleCase cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Kind::Request, 0, nullptr},
        {R"({"jsonrpc":"2.0","id":"a","method":"x","params":{}})", Kind::Request, 0, nullptr},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Kind::Notification, 0,
         nullptr},
        {R"({"jsonrpc":"2.0","id":5,"result":{}})", Kind::Response, 0, nullptr},
        {R"({"jsonrpc":"2.0","id":5,"error":{"code":1,"message":"m"}})", Kind::Response, 0,
         nullptr},
        {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"m"}})", Kind::Response, 0,
         nullptr},
        {R"({"jsonrpc":"2.0","id":1,"method":"x","params":null})", Kind::Request, 0, nullptr},
        {"", std::nullopt, error_code::PARSE_ERROR, nullptr},
        {"{\"jsonrpc\":\"2.0\",", std::nullopt, error_code::PARSE_ERROR, nullptr},
        {"\"\xff\"", std::nullopt, error_code::PARSE_ERROR, nullptr},
        {"[]", std::nullopt, error_code::INVALID_REQUEST, nullptr},
        {"42", std::nullopt, error_code::INVALID_REQUEST, nullptr},
        {R"({"id":3,"method":"ping"})", std::nullopt, error_code::INVALID_REQUEST, 3},
        {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", std::nullopt, error_code::INVALID_REQUEST,
         3},
        {R"({"jsonrpc":"2.0","id":3,"method":7})", std::nullopt, error_code::INVALID_REQUEST, 3},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", std::nullopt, error_code::INVALID_REQUEST,
         nullptr},
        {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", std::nullopt, error_code::INVALID_REQUEST,
         nullptr},
        {R"({"jsonrpc":"2.0","id":4,"method":"x","params":"s"})", std::nullopt,
         error_code::INVALID_REQUEST, 4},
        {R"({"jsonrpc":"2.0","id":4})", std::nullopt, error_code::INVALID_REQUEST, 4},
        {R"({"jsonrpc":"2.0","id":4,"result":1,"error":{}})", std::nullopt,
         error_code::INVALID_REQUEST, 4},
        {R"({"jsonrpc":"2.0","result":1})", std::nullopt, error_code::INVALID_REQUEST, nullptr},
        {R"({"jsonrpc":"2.0","id":4,"error":"bad"})", std::nullopt, error_code::INVALID_REQUEST, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const JsonRpcInput input = parseJsonRpc(c.text);
        EXPECT_FALSE(input.isBatch);
        ASSERT_EQ(input.entries.size(), 1u);
        const auto& entry = input.entries[0];
        if (c.kind) {
            // Asserted, not just expected, because the next line dereferences it.
            ASSERT_TRUE(entry.message);
            EXPECT_EQ(entry.message->kind, *c.kind);
        } else {
            ASSERT_TRUE(entry.errorResponse);
            EXPECT_EQ((*entry.errorResponse)["error"]["code"], c.errorCode);
            EXPECT_EQ((*entry.errorResponse)["id"], c.errorId);
            EXPECT_EQ((*entry.errorResponse)["jsonrpc"], "2.0");
        }
    }
}

TEST(JsonRpcTest, KeepsParamsInOrderAndTheIdAsSent) {
    const auto input =
        parseJsonRpc(R"({"jsonrpc":"2.0","id":"x-1","method":"m","params":{"z":1,"a":2}})");
    // A reference into input, so the parse result has to stay in a named variable for as long as m
    // is used.
    const auto& m = *input.entries[0].message;
    EXPECT_EQ(m.id, "x-1");
    EXPECT_EQ(m.method, "m");
    // "z" was sent before "a"; a container that sorts its keys would put "a" first.
    EXPECT_EQ(m.params.begin().key(), "z");
}

TEST(JsonRpcTest, BatchEntriesAreClassifiedOneByOne) {
    const auto input = parseJsonRpc(
        R"([{"jsonrpc":"2.0","id":1,"method":"ping"},7,{"jsonrpc":"2.0","method":"n"}])");
    ASSERT_TRUE(input.isBatch);
    ASSERT_EQ(input.entries.size(), 3u);
    EXPECT_EQ(input.entries[0].message->kind, Kind::Request);
    // The bare 7 gets its own error in its own position, and the entries on both sides of it still
    // parse.
    EXPECT_EQ((*input.entries[1].errorResponse)["error"]["code"], error_code::INVALID_REQUEST);
    EXPECT_EQ(input.entries[2].message->kind, Kind::Notification);
}

TEST(JsonRpcTest, EveryPrefixOfAMessageIsAnErrorNeverAThrow) {
    const std::string text =
        R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"n","arguments":{"a":[1,2.5,"é"]}}})";
    // Only the last brace closes the outer object, so every shorter prefix is incomplete,
    // including the empty one and the one that cuts the two-byte é in half.
    for (std::size_t n = 0; n < text.size(); ++n) {
        const auto input = parseJsonRpc(std::string_view(text).substr(0, n));
        ASSERT_EQ(input.entries.size(), 1u) << n;
        EXPECT_TRUE(input.entries[0].errorResponse) << n;
    }
    EXPECT_TRUE(parseJsonRpc(text).entries[0].message);
}

// The message object and params are the first two levels, so nested(128) adds 126 arrays. levels
// must be at least 2, or the unsigned subtraction wraps. With levels 3, inner sits inside a single
// array.
std::string nested(std::size_t levels, const std::string& inner = "1") {
    return R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":)" + std::string(levels - 2, '[') +
           inner + std::string(levels - 2, ']') + "}}";
}

std::string batchOf(std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i)
        text += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","method":"n"})";
    return text + "]";
}

// The message around the n zeros holds six more values: the outer object, the version, the id, the
// method, params and the array. Keys are not counted, so n = 999994 makes exactly 1000000.
std::string manyValues(std::size_t n) {
    std::string values;
    values.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i)
        values += i ? ",0" : "0";
    return R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":[)" + values + "]}}";
}

std::string nestedObjects(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i)
        text += R"({"a":)";
    return text + "1" + std::string(levels, '}');
}

// Stays just under bytes: the loop stops while there is still room for the closing bracket. For 16
// MiB that is 5592404 objects in 16777213 bytes.
std::string emptyObjects(std::size_t bytes) {
    std::string text = "[{}";
    text.reserve(bytes);
    while (text.size() + 4 < bytes)
        text += ",{}";
    return text + "]";
}

TEST(JsonRpcTest, DepthBatchLengthAndValueCountAreBoundedWhileParsing) {
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
    };
    // Depth, batch length and value count are each tried at the last accepted size and one past
    // it. The empty objects appear twice because at top level they also exceed the batch length,
    // while inside params only the value count can stop them.
    const Case cases[] = {
        {"128 levels", nested(128), true},
        {"129 levels", nested(129), false},
        {"50000 levels", nested(50000), false},
        {"50000 objects deep", nested(3, nestedObjects(50000)), false},
        {"a batch of 1000", batchOf(1000), true},
        {"a batch of 1001", batchOf(1001), false},
        {"1000000 values", manyValues(1000000 - 6), true},
        {"1000001 values", manyValues(1000000 - 5), false},
        {"16 MiB of empty objects", emptyObjects(16 << 20), false},
        {"16 MiB of empty objects in params", nested(3, emptyObjects(16 << 20)), false},
    };
    for (const auto& c : cases) {
        // Traces the name, since the text itself can run to megabytes.
        SCOPED_TRACE(c.name);
        const JsonRpcInput input = parseJsonRpc(c.text);
        ASSERT_FALSE(input.entries.empty());
        const auto& entry = input.entries.front();
        if (c.accepted) {
            EXPECT_TRUE(entry.message);
        } else {
            // Even an overlong batch is answered as a single request, with one error for the whole
            // input.
            EXPECT_FALSE(input.isBatch);
            ASSERT_EQ(input.entries.size(), 1u);
            ASSERT_TRUE(entry.errorResponse);
            EXPECT_EQ((*entry.errorResponse)["error"]["code"], error_code::INVALID_REQUEST);
            // Null although the nested and many-value texts carry id 1 ahead of the part that
            // breaks the limit.
            EXPECT_EQ((*entry.errorResponse)["id"], nullptr);
        }
    }
}

TEST(JsonRpcTest, BuildersWriteTheProtocolShapes) {
    EXPECT_EQ(toJsonText(jsonRpcResult(1, Json::object())),
              R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_EQ(toJsonText(jsonRpcError("a", -32601, "nope")),
              R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"nope"}})");
    EXPECT_EQ(
        toJsonText(jsonRpcError(nullptr, -1, "m", Json{{"uri", "u"}})),
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-1,"message":"m","data":{"uri":"u"}}})");
    // Without params the member is left out altogether, not written as null.
    EXPECT_EQ(toJsonText(jsonRpcRequest(2, "ping")), R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    EXPECT_EQ(toJsonText(jsonRpcNotification("n", Json{{"k", 1}})),
              R"({"jsonrpc":"2.0","method":"n","params":{"k":1}})");
}

TEST(JsonRpcTest, WritingInvalidUtf8ReplacesItInsteadOfThrowing) {
    const Json value = std::string("ok\xff\xfe");
    // Each of the two bad bytes becomes its own U+FFFD, three bytes long in UTF-8.
    EXPECT_EQ(toJsonText(value), "\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace tarnwell::mcp
