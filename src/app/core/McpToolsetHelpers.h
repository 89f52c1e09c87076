#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/Json.h"
#include "mcp/Types.h"

namespace tarnwell::app {

// The argument readers, result builders, schema conversion and request-debug record that every
// tool stands on. Free of per-call state; the two flags are written once at tool registration,
// before any call, and only read afterwards.
//
// Reader failures are `ssh::IllegalArgumentException` ("Missing required argument: <name>",
// "Blank argument: <name>", "Argument must be an object: <name>", "Argument out of range: ...")
// and `ssh::NumberFormatException` for an integer text that does not parse. They are never
// turned into error results here.
namespace McpToolsetHelpers {

using Json = mcp::Json;

inline constexpr std::string_view REDACTED = "<redacted>";

void setDebugRequests(bool on);
bool debugRequests();
void setStdioTransport(bool on);
bool stdioTransport();

// The argument as text (numbers and booleans in their text form), or none when absent or null
// and not required. A required argument must be present and not blank; nothing is trimmed.
std::optional<std::string> stringArg(const Json& args, std::string_view name, bool required);
// A JSON number without a fraction as it is; outside the result's range it throws
// `ssh::IllegalArgumentException` "Argument out of range: <name> must lie between <min> and
// <max>". A fraction is truncated toward zero and clamped. Other values are parsed from their
// text form ("+42" yes, " 42" no); absent, null or blank text gives the default.
std::int32_t intArg(const Json& args, std::string_view name, std::int32_t defaultValue);
std::int64_t longArg(const Json& args, std::string_view name, std::int64_t defaultValue);
// A JSON boolean as it is; anything else true exactly when its text is "true" ignoring case.
bool boolArg(const Json& args, std::string_view name, bool defaultValue);
// The nested object; empty when absent or null.
Json mapArg(const Json& args, std::string_view name);

// The text form of a value as the readers see it.
std::string textForm(const Json& value);

// Pretty-printed JSON text.
std::string asJson(const Json& value);
// Success: one text block with asJson of the object, the object as structured content.
mcp::CallToolResult ok(const Json& result);
// The same, moving the result into the structured content: a large result is never copied.
mcp::CallToolResult ok(Json&& result);
// As ok(result), with what the client is told to do instead when the result is too large to
// send (the server then answers with an error result naming the limit and this advice).
mcp::CallToolResult ok(Json&& result, std::string adviceIfTooLarge);
// Error: one text block with the message, the error flag set.
mcp::CallToolResult error(const std::string& message);

// A tool descriptor from its schema text; keeps "type", "properties", "required",
// "additionalProperties", "$defs" and "definitions". Throws `ssh::IllegalArgumentException`
// "Schema field must be an object.", "Schema field must be an array." or
// "Invalid tool schema JSON."; text that is not JSON throws the reader's failure.
mcp::Tool tool(std::string name, std::string description, std::string_view schemaJson);
Json jsonSchema(std::string_view schemaJson);

// The call's arguments (an empty object when it has none); writes the debug record first when
// request debugging is on.
Json toolArgs(const mcp::CallToolRequest& request);

// A copy with the value of every sensitive key replaced by "<redacted>", nested objects and
// objects inside arrays (at any depth) masked the same way.
Json redacted(const Json& args);
// Whether the key, in ASCII lower case, contains "password", "passphrase", "token", "secret" or
// "privatekey".
bool isSensitiveKey(std::string_view key);

// "[tarnwell-mcp][STDIO|HTTP] tool request=<name> arguments=<masked pretty JSON>".
std::string debugRecord(std::string_view toolName, const Json& args);

// The message of a failure as tools report it: its own, else the first of its causes' that says
// something (a wrapper raised without a text shows its cause's kind name, never that), else a
// short text for its kind ("Unexpected end of data"). Never empty, never "null".
std::string failureMessage(const std::exception_ptr& failure);

}  // namespace McpToolsetHelpers

}  // namespace tarnwell::app
