#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::device {

// Member reads of service replies, where a reply may be an empty document (null) or any JSON.
namespace DeviceJson {

// Whether the document is an object with that member.
bool has(const nlohmann::json& doc, std::string_view name);
// The member's text: its string, the text of a number or boolean, "" for null or a container;
// absent when the document has no such member.
std::optional<std::string> text(const nlohmann::json& doc, std::string_view name);
// The member's text, "" when absent.
std::string textOrEmpty(const nlohmann::json& doc, std::string_view name);
// The member as a 64-bit integer when it is a number (fractions cut) or a decimal text; absent
// otherwise.
std::optional<std::int64_t> integer(const nlohmann::json& doc, std::string_view name);
// Overwrites every string in the document (tokens in replies).
void wipe(nlohmann::json& doc) noexcept;

}  // namespace DeviceJson

}  // namespace tarnwell::device
