#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::oauth::form {

// application/x-www-form-urlencoded in UTF-8: letters, digits and ".-*_" stay, a space becomes
// "+", every other byte "%XX" (upper-case hex).
std::string encode(std::string_view text);

// The reverse: "+" is a space, "%XX" a byte; a "%" not followed by two hex digits stays as it is.
std::string decode(std::string_view text);

// The name/value pairs of a form-encoded text in their order; a pair without "=" has an empty
// value, empty pairs are skipped.
std::vector<std::pair<std::string, std::string>> parse(std::string_view text);

// The first value of a name among parsed pairs.
std::optional<std::string> first(const std::vector<std::pair<std::string, std::string>>& pairs,
                                 std::string_view name);

}  // namespace tarnwell::oauth::form
