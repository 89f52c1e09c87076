#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::ssh {

// The process-wide property map. Seeded at first use with user.home (HOME), user.dir (the
// working directory), user.name, os.name, os.arch and os.version (uname); "-D" arguments are
// applied by parseArguments before any thread starts. Reads and writes are thread-safe;
// components that read a property once keep the first value they saw, so tests set
// properties before the first read or run the behaviour in a child process.
namespace Properties {

// The value of key, or none.
std::optional<std::string> get(std::string_view key);
// The value of key, or the default.
std::string get(std::string_view key, std::string_view defaultValue);
// Whether the key is set.
bool contains(std::string_view key);
// Whether the value of key is "true" in any letter case; absent or any other value is false.
bool isTrue(std::string_view key);
void set(std::string_view key, std::string_view value);
void remove(std::string_view key);
// A copy of every property, sorted by name.
std::map<std::string, std::string> snapshot();

// Takes every argument that begins with "-D" out of args; "-D" name "=" value sets the
// property (a name without "=" is set to ""), an empty name sets nothing. Returns the remaining
// arguments in order.
std::vector<std::string> parseArguments(const std::vector<std::string>& args);

}  // namespace Properties

}  // namespace tarnwell::ssh
