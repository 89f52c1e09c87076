#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwell::mcp {

// Every JSON value of the library keeps the order of its members as they were
// inserted or parsed: tool arguments reach handlers in the order the client sent them.
using Json = nlohmann::ordered_json;

// Writes a value as JSON text; invalid UTF-8 in strings is replaced by U+FFFD,
// so writing never throws. indent < 0 gives the compact single-line form.
std::string toJsonText(const Json& value, int indent = -1);
// The length of toJsonText(value), counted without building the text.
std::size_t jsonTextSize(const Json& value, int indent = -1);

}  // namespace tarnwell::mcp
