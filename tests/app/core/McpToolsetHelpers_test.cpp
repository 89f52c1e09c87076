/*
 * Pins down how tool arguments are read from JSON and how results, schemas, log records and
 * failures are turned into text. Most tests build a small JSON object, pass it to one helper and
 * compare either the value or the exact message of the exception. Numeric conversion is covered by
 * two tables, one for fractions and strings and one for whole numbers at the edges of the 32-bit
 * and 64-bit ranges. The transport shown in log records is shared state, so the test that changes
 * it also puts it back.
 */
#include "app/core/McpToolsetHelpers.h"

#include <gtest/gtest.h>

#include "ssh/common/Exceptions.h"
#include "ssh/common/SshException.h"

namespace tarnwell::app {
namespace {

namespace H = McpToolsetHelpers;
using Json = mcp::Json;

// Returns the message of whatever standard exception the callable throws. The marker text stands
// for a normal return, so a missing exception shows up as a failed comparison with a readable
// value.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

TEST(McpToolsetHelpersTest, StringArg) {
    Json args = {{"blank", "   "}, {"null", nullptr}, {"n", 22},
                 {"b", true},      {"f", 2.5},        {"s", " keep "}};
    // Blank text is refused only for a required argument. An optional one comes back with its
    // spaces, and so does " keep " even when required, so nothing is trimmed.
    EXPECT_EQ(messageOf([&] { H::stringArg(args, "blank", true); }), "Blank argument: blank");
    EXPECT_EQ(H::stringArg(args, "blank", false), "   ");
    EXPECT_EQ(messageOf([&] { H::stringArg(args, "null", true); }),
              "Missing required argument: null");
    EXPECT_EQ(messageOf([&] { H::stringArg(args, "absent", true); }),
              "Missing required argument: absent");
    EXPECT_EQ(H::stringArg(args, "absent", false), std::nullopt);
    // Numbers and booleans are accepted where text is wanted and come back as their JSON spelling.
    EXPECT_EQ(H::stringArg(args, "n", true), "22");
    EXPECT_EQ(H::stringArg(args, "b", true), "true");
    EXPECT_EQ(H::stringArg(args, "f", true), "2.5");
    EXPECT_EQ(H::stringArg(args, "s", true), " keep ");
    EXPECT_THROW(H::stringArg(args, "blank", true), ssh::IllegalArgumentException);
}

TEST(McpToolsetHelpersTest, IntArgTable) {
    struct Case {
        // Each value is stored under "v" and read with the default 9, so an expected 9 means the
        // default was used, as for null and blank strings. Fractions are cut towards zero and then
        // clamped: -3.7 gives -3 and 3000000000.5 gives 2147483647. Strings must be a plain signed
        // integer, so "3.7", " 42" and "4e2" fail instead of being cut.
        Json value;
        std::optional<std::int32_t> expected;  // none: a number-format failure
    };
    const Case cases[] = {
        {3.7, 3},
        {-3.7, -3},
        {2147483647.9, 2147483647},
        {3000000000.5, 2147483647},
        {-3000000000.5, -2147483647 - 1},
        {"42", 42},
        {"+42", 42},
        {"-7", -7},
        {"", 9},
        {"   ", 9},
        {nullptr, 9},
        {"3.7", std::nullopt},
        {" 42", std::nullopt},
        {"4e2", std::nullopt},
        {"2147483648", std::nullopt},
        {true, std::nullopt},
    };
    for (const auto& c : cases) {
        Json args = {{"v", c.value}};
        if (c.expected) {
            EXPECT_EQ(H::intArg(args, "v", 9), *c.expected) << c.value.dump();
        } else {
            EXPECT_THROW(H::intArg(args, "v", 9), ssh::NumberFormatException) << c.value.dump();
        }
    }
    EXPECT_EQ(H::intArg(Json::object(), "v", 9), 9);
    // The same text would overflow 32 bits, so this shows that strings are parsed at the full
    // width of longArg.
    EXPECT_EQ(H::longArg({{"offset", "9000000000"}}, "offset", 0), 9000000000LL);
    EXPECT_EQ(messageOf([] { H::intArg({{"v", "x1"}}, "v", 0); }), "For input string: \"x1\"");
}

// A number without a fraction is taken as it is or refused, however it was written (the
// reader holds integers beyond 64 bits as doubles); only a fraction is cut and clamped.
TEST(McpToolsetHelpersTest, IntegersOutsideTheRangeAreRefused) {
    struct Wide {
        const char* json;
        std::optional<std::int32_t> asInt;  // none: refused as out of range
        std::optional<std::int64_t> asLong;
    };
    const Wide wide[] = {
        {"2147483647", 2147483647, 2147483647},
        {"-2147483648", -2147483647 - 1, -2147483648LL},
        {"2147483648", std::nullopt, 2147483648LL},
        {"-2147483649", std::nullopt, -2147483649LL},
        {"4294967297", std::nullopt, 4294967297LL},
        {"4294967297.0", std::nullopt, 4294967297LL},
        {"1e12", std::nullopt, 1000000000000LL},
        {"-1e18", std::nullopt, -1000000000000000000LL},
        {"9223372036854775807", std::nullopt, 9223372036854775807LL},
        {"-9223372036854775808", std::nullopt, -9223372036854775807LL - 1},
        {"9223372036854775808", std::nullopt, std::nullopt},   // 2^63, unsigned on the wire
        {"18446744073709551615", std::nullopt, std::nullopt},  // 2^64 - 1
        {"18446744073709555712", std::nullopt, std::nullopt},  // 2^64 + 2^12, a double
        {"-9223372036854777856", std::nullopt, std::nullopt},  // -2^63 - 2^11, a double
        {"1e19", std::nullopt, std::nullopt},
        {"-1e300", std::nullopt, std::nullopt},
    };
    for (const auto& w : wide) {
        // The text goes through the parser because the parser decides between signed, unsigned and
        // double storage. A C++ literal would fix that choice in advance and miss cases such as
        // 1e12, a whole number held as a double.
        Json args = Json::parse(std::string("{\"v\": ") + w.json + "}");
        if (w.asInt) {
            EXPECT_EQ(H::intArg(args, "v", 9), *w.asInt) << w.json;
        } else {
            EXPECT_EQ(messageOf([&] { H::intArg(args, "v", 9); }),
                      "Argument out of range: v must lie between -2147483648 and 2147483647")
                << w.json;
        }
        if (w.asLong) {
            EXPECT_EQ(H::longArg(args, "v", 9), *w.asLong) << w.json;
        } else {
            EXPECT_EQ(messageOf([&] { H::longArg(args, "v", 9); }),
                      "Argument out of range: v must lie between -9223372036854775808 and "
                      "9223372036854775807")
                << w.json;
        }
    }
    // Cut to 32 bits this value would become 4295013559 - 4294967296 = 46263, a believable port,
    // so it has to be refused rather than wrapped.
    EXPECT_THROW(H::intArg({{"port", 4295013559LL}}, "port", 22), ssh::IllegalArgumentException);
}

TEST(McpToolsetHelpersTest, BoolAndMapArg) {
    Json args = {{"T", "TRUE"}, {"yes", "yes"},       {"one", "1"},         {"n1", 1},
                 {"t", true},   {"opts", {{"a", 1}}}, {"text", "{\"a\":1}"}};
    EXPECT_TRUE(H::boolArg(args, "T", false));
    // A value that is present but is neither true nor the text "true" in any case reads as false,
    // even though the default here is true. The default applies only to the absent key below.
    EXPECT_FALSE(H::boolArg(args, "yes", true));
    EXPECT_FALSE(H::boolArg(args, "one", true));
    EXPECT_FALSE(H::boolArg(args, "n1", true));
    EXPECT_TRUE(H::boolArg(args, "t", false));
    EXPECT_TRUE(H::boolArg(args, "absent", true));
    EXPECT_EQ(H::mapArg(args, "opts"), (Json{{"a", 1}}));
    // An absent key gives an empty object, so callers can look up options without a null check.
    // Text that merely contains JSON is not parsed and fails.
    EXPECT_EQ(H::mapArg(args, "options"), Json::object());
    EXPECT_EQ(messageOf([&] { H::mapArg(args, "text"); }), "Argument must be an object: text");
}

TEST(McpToolsetHelpersTest, RedactionMasksAtAnyDepthKeepingOrder) {
    Json args = Json::parse(R"({
        "username": "u", "password": "p",
        "options": {"apiToken": "t", "keep": 1},
        "list": [{"secret": "s", "x": 2}, [{"PrivateKeyPath": "k"}], 3]
    })");
    Json masked = H::redacted(args);
    // Dumped text is compared so that key order counts too. Only the values are masked, inside
    // nested objects and arrays of arrays alike, and neighbours such as "keep" and "x" stay as
    // they were.
    EXPECT_EQ(masked.dump(), Json::parse(R"({
        "username": "u", "password": "<redacted>",
        "options": {"apiToken": "<redacted>", "keep": 1},
        "list": [{"secret": "<redacted>", "x": 2}, [{"PrivateKeyPath": "<redacted>"}], 3]
    })")
                                 .dump());
    for (const char* key : {"password", "privateKeyPath", "privateKeyPassphrase",
                            "keyboardInteractivePassword", "TOKEN"}) {
        EXPECT_TRUE(H::isSensitiveKey(key)) << key;
    }
    for (const char* key : {"username", "host", "port"}) {
        EXPECT_FALSE(H::isSensitiveKey(key)) << key;
    }
}

TEST(McpToolsetHelpersTest, DebugRecordNamesTransportAndNeverTheSecret) {
    // The transport flag outlives a single call, so it is set explicitly before each record and
    // left at false for the tests that follow.
    H::setStdioTransport(false);
    std::string record = H::debugRecord(
        "ssh_connect", {{"host", "h"}, {"password", "hunter2"}, {"privateKeyPassphrase", "pp"}});
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(record.rfind("[tarnwell-mcp][HTTP] tool request=ssh_connect arguments={", 0), 0u)
        << record;
    EXPECT_EQ(record.find("hunter2"), std::string::npos);
    // The value is so short that it is searched for with its JSON quotes, which keeps a longer
    // word containing it from failing the test.
    EXPECT_EQ(record.find("\"pp\""), std::string::npos);
    EXPECT_EQ(record.back(), '\n');
    H::setStdioTransport(true);
    EXPECT_EQ(H::debugRecord("x", Json::object()),
              "[tarnwell-mcp][STDIO] tool request=x arguments={}\n");
    H::setStdioTransport(false);
}

TEST(McpToolsetHelpersTest, ToolArgsOfARequestWithoutArguments) {
    mcp::CallToolRequest request;
    request.name = "socket_status";
    EXPECT_EQ(H::toolArgs(request), Json::object());
    request.arguments = Json{{"a", 1}};
    EXPECT_EQ(H::toolArgs(request), (Json{{"a", 1}}));
}

TEST(McpToolsetHelpersTest, ResultShapes) {
    auto ok = H::ok({{"b", 1}, {"a", 2}});
    EXPECT_FALSE(ok.isError);
    ASSERT_EQ(ok.content.size(), 1u);
    // The text form is indented by two spaces and the structured form is compact, but both keep
    // "b" before "a" as inserted.
    EXPECT_EQ(ok.content[0]["text"], "{\n  \"b\": 1,\n  \"a\": 2\n}");
    EXPECT_EQ(ok.structuredContent->dump(), R"({"b":1,"a":2})");
    auto err = H::error("boom");
    EXPECT_TRUE(err.isError);
    EXPECT_EQ(err.content[0]["text"], "boom");
    EXPECT_FALSE(err.structuredContent.has_value());
}

TEST(McpToolsetHelpersTest, SchemaConversion) {
    auto t = H::tool("n", "d", R"({"type": "object", "description": "dropped",
        "properties": {"a": {"type": "string", "default": "x"}}, "required": ["a"],
        "additionalProperties": "TRUE"})");
    EXPECT_EQ(t.name, "n");
    EXPECT_EQ(t.description, "d");
    // The top-level description is dropped, the default inside a property survives, and the text
    // "TRUE" becomes a real boolean.
    EXPECT_EQ(
        t.inputSchema.dump(),
        R"({"type":"object","properties":{"a":{"type":"string","default":"x"}},"required":["a"],"additionalProperties":true})");
    // Empty "properties" and "required" are filled in, whereas a missing "type" is not invented.
    EXPECT_EQ(H::jsonSchema("{}").dump(), R"({"properties":{},"required":[]})");
    EXPECT_EQ(messageOf([] { H::jsonSchema(R"({"required": "a"})"); }),
              "Schema field must be an array.");
    EXPECT_EQ(messageOf([] { H::jsonSchema(R"({"properties": []})"); }),
              "Schema field must be an object.");
    EXPECT_EQ(messageOf([] { H::jsonSchema(R"({"$defs": 1})"); }),
              "Schema field must be an object.");
    EXPECT_EQ(messageOf([] { H::jsonSchema("[]"); }), "Invalid tool schema JSON.");
    EXPECT_ANY_THROW(H::jsonSchema("{not json"));
}

TEST(McpToolsetHelpersTest, FailureMessagesSayWhatHappenedNeverNullOrAKindName) {
    // The generic parameter keeps the concrete exception type. A parameter of a base type would
    // slice the object, and the kind that failureMessage has to tell apart would be lost.
    auto ptr = [](auto e) { return std::make_exception_ptr(e); };
    const auto eof = ptr(ssh::EOFException());
    struct Case {
        const char* name;
        std::exception_ptr failure;
        std::string text;
    } cases[] = {
        {"its own message", ptr(ssh::IOException(std::string("disk full"))), "disk full"},
        {"a foreign failure", ptr(std::runtime_error("x")), "x"},
        {"no message anywhere: its kind's text", ptr(ssh::IOException()), "I/O error"},
        {"an end of data", eof, "Unexpected end of data"},
        // A wrapper raised without a text shows its cause's kind name as its message.
        {"a wrapper of a failure without text",
         ptr(ssh::SshException(std::nullopt, ssh::SshException::UNEXPECTED_TERMINATION, eof)),
         "Unexpected end of data"},
        {"a wrapper of a failure with text",
         ptr(ssh::SshException(std::nullopt, ssh::SshException::UNEXPECTED_TERMINATION,
                               ptr(ssh::IOException(std::string("cut short"))))),
         "cut short"},
        {"an empty message", ptr(ssh::IOException(std::string(), eof)), "Unexpected end of data"},
        {"an SSH error carried as an I/O error",
         ptr(ssh::SshIOException(ssh::SshException("gone", ssh::SshException::CONNECTION_CLOSED))),
         "gone"},
        {"a kind without a text of its own", ptr(std::bad_alloc()), "Out of memory"},
        {"an unknown kind", ptr(std::logic_error("")),
         "Unexpected failure without a description (std::logic_error)"},
    };
    for (const auto& c : cases) {
        // A non-empty message of the failure itself comes first, then that of its cause, then a
        // text for its kind. An IOException with an empty message around an end of data therefore
        // reads "Unexpected end of data", and a failure with none of these still names its type.
        EXPECT_EQ(H::failureMessage(c.failure), c.text) << c.name;
    }
}

}  // namespace
}  // namespace tarnwell::app
