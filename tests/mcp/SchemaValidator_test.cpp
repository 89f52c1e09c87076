/*
 * Runs the JSON Schema validator on pairs of schema and value and compares the full list of
 * violation messages, each starting with a path such as $.tags[1]. A table covers the keywords,
 * and separate tests cover the joining of messages and the limit on nesting. The messages are
 * compared word for word, so a change of wording in the validator must be repeated here.
 */
#include "mcp/SchemaValidator.h"

#include <gtest/gtest.h>

namespace tarnwell::mcp {
namespace {

struct Case {
    const char* schema;
    const char* value;
    // Expected messages in the order reported; empty means the value is valid.
    std::vector<std::string> violations;
};

TEST(SchemaValidatorTest, ChecksTheSubsetToolSchemasUse) {
    // Shared by most rows. Unknown properties are allowed at the top level but refused inside
    // opts, and host alone is required.
    const char* object = R"({"type":"object","properties":{
        "host":{"type":"string"},"port":{"type":"integer","minimum":1,"maximum":65535,"default":22},
        "ratio":{"type":"number","exclusiveMinimum":0},"mode":{"type":"string","enum":["a","b"]},
        "flag":{"type":"boolean"},"tags":{"type":"array","items":{"type":"string"},"maxItems":2},
        "opts":{"type":"object","properties":{"depth":{"type":"integer"}},"additionalProperties":false},
        "any":{}},"required":["host"]})";
    // The less obvious rows: 22.0 counts as an integer but 2.5 does not. 18446744073709551615 is
    // the largest unsigned 64-bit value and must break the maximum, not wrap round to -1 and break
    // the minimum. A wrong type ends the checks on that value, so mode 1 gives no enum message.
    // Lengths count characters, not bytes: "é" is two bytes in UTF-8 yet too short for minLength
    // 2. Elements beyond a tuple's items go unchecked, and an unknown type name accepts the value.
    const Case cases[] = {
        {object, R"({"host":"h"})", {}},
        {object,
         R"({"host":"h","port":22,"ratio":0.5,"mode":"a","flag":true,"tags":["x"],
                    "opts":{"depth":3},"any":null,"undeclared":1})",
         {}},
        {object, R"({})", {"$: required property 'host' not found"}},
        {object, R"({"host":null})", {"$.host: null found, string expected"}},
        {object, R"({"host":"h","port":"22"})", {"$.port: string found, integer expected"}},
        {object, R"({"host":"h","port":2.5})", {"$.port: number found, integer expected"}},
        {object, R"({"host":"h","port":22.0})", {}},
        {object, R"({"host":"h","port":0})", {"$.port: must have a minimum value of 1"}},
        {object, R"({"host":"h","port":65536})", {"$.port: must have a maximum value of 65535"}},
        {object,
         R"({"host":"h","port":18446744073709551615})",
         {"$.port: must have a maximum value of 65535"}},
        {object,
         R"({"host":"h","ratio":0})",
         {"$.ratio: must have an exclusive minimum value of 0"}},
        {object, R"({"host":"h","ratio":1})", {}},
        {object,
         R"({"host":"h","mode":"c"})",
         {R"($.mode: does not have a value in the enumeration ["a","b"])"}},
        {object, R"({"host":"h","flag":"true"})", {"$.flag: string found, boolean expected"}},
        {object, R"({"host":"h","tags":["x",1]})", {"$.tags[1]: integer found, string expected"}},
        {object, R"({"host":"h","tags":["x","y","z"]})", {"$.tags: must have at most 2 items"}},
        {object,
         R"({"host":"h","opts":{"depth":"d","other":1}})",
         {"$.opts.depth: string found, integer expected",
          "$.opts.other: is not defined in the schema and the schema does not allow additional "
          "properties"}},
        {object,
         R"({"port":-1,"mode":1})",
         {"$: required property 'host' not found", "$.port: must have a minimum value of 1",
          R"($.mode: integer found, string expected)"}},
        {object, R"([])", {"$: array found, object expected"}},
        {R"({"type":["string","null"]})", "null", {}},
        {R"({"type":["string","null"]})", "3", {"$: integer found, string, null expected"}},
        {R"({"type":"object","additionalProperties":{"type":"integer"}})",
         R"({"a":1,"b":"x"})",
         {"$.b: string found, integer expected"}},
        {R"({"items":[{"type":"string"},{"type":"integer"}]})",
         R"(["a","b",true])",
         {"$[1]: string found, integer expected"}},
        {R"({"type":"string","minLength":2,"maxLength":3})",
         "\"é\"",
         {"$: must be at least 2 characters long"}},
        {R"({"type":"string","minLength":2,"maxLength":3})", "\"éèê\"", {}},
        {R"({"const":"x"})", "\"y\"", {R"($: must be the constant value "x")"}},
        {"true", R"({"a":1})", {}},
        {"false", "1", {"$: is not allowed by the schema"}},
        {R"({"type":"no-such-type"})", "1", {}},
    };
    for (const auto& c : cases) {
        // All rows share one EXPECT_EQ, so the trace is what tells which one failed.
        SCOPED_TRACE(std::string(c.schema) + " / " + c.value);
        EXPECT_EQ(validateJsonSchema(Json::parse(c.schema), Json::parse(c.value)), c.violations);
    }
}

TEST(SchemaValidatorTest, DescribesViolationsInOrder) {
    EXPECT_EQ(describeViolations({"$: a", "$.b: c"}), "$: a, $.b: c");
    // No violations give an empty string, without a stray separator.
    EXPECT_EQ(describeViolations({}), "");
}

TEST(SchemaValidatorTest, DeepNestingIsReportedNotFollowed) {
    Json schema = {{"type", "object"}};
    Json value = Json::object();
    // Schema and value gain one level together, so the value fits its schema all the way down and
    // the depth is the sole thing to report.
    for (int i = 0; i < 200; ++i) {
        schema = Json{{"type", "object"}, {"properties", {{"n", schema}}}};
        value = Json{{"n", value}};
    }
    const auto violations = validateJsonSchema(schema, value);
    // One message for the whole value: the validator stops at its depth limit and does not report
    // again on the way back up.
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_NE(violations[0].find("nested too deeply"), std::string::npos);
}

}  // namespace
}  // namespace tarnwell::mcp
