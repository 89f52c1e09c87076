#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwell::mcp {

// Every JSON value of the library keeps the order of its members as they were
// inserted or parsed: tool arguments reach handlers in the order the client sent them.
using Json = nlohmann::ordered_json;

// Writes a value as JSON text; invalid UTF-8 in strings is replaced by U+FFFD,
// so writing never throws. indent < 0 gives the compact single-line form.
//
// The text is byte for byte what nlohmann's dump(indent, ' ', false, replace) writes; the
// writer is our own because that one escapes strings a byte at a time, which is most of the
// cost of a large result (runs that need no escaping are copied whole here).
std::string toJsonText(const Json& value, int indent = -1);
// As toJsonText, appended to out.
void appendJsonText(std::string& out, const Json& value, int indent = -1);
// Appends text as a JSON string, quotes included, escaped as toJsonText escapes strings.
void appendJsonString(std::string& out, std::string_view text);
// The length of toJsonText(value), counted without building the text.
std::size_t jsonTextSize(const Json& value, int indent = -1);

}  // namespace tarnwell::mcp
