#pragma once

#include <string>
#include <vector>

#include "mcp/Json.h"

namespace tarnwell::mcp {

// Checks a value against the JSON-Schema subset that tool input schemas use:
// "type" (a name or a list of names; "integer" accepts only numbers without a
// fraction, "number" every number), "properties", "required", "enum", "const",
// "minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum" (numbers),
// "minLength"/"maxLength", "minItems"/"maxItems", "items" (one schema for every
// element, or a list of positional schemas), nested object schemas and
// "additionalProperties" (false, or a schema for undeclared members; absent or true
// lets undeclared members pass). Other keywords ("default", "description", ...)
// are ignored. A schema that is not an object (or is true) accepts everything;
// false accepts nothing.
//
// Returns one message per violation, each prefixed with the JSON path of the
// offending value ("$", "$.port", "$.items[2]"), in the order of the schema.
// Empty means valid. Never throws; nesting deeper than 64 levels is reported as a
// violation instead of being followed.
std::vector<std::string> validateJsonSchema(const Json& schema, const Json& value);

// The text that follows "input validation failed: ": the violations joined by ", ".
std::string describeViolations(const std::vector<std::string>& violations);

}  // namespace tarnwell::mcp
