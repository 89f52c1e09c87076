#pragma once

#include <string>
#include <string_view>

namespace tarnwell::ssh::shelltext {

// The canonical name of a character set given by its name or an alias, letter case ignored
// ("utf8" -> "UTF-8", "latin1" -> "ISO-8859-1"); IllegalArgumentException
// "Unsupported character set: <name>" for one this program cannot convert, including an empty
// or malformed name.
std::string canonicalCharset(std::string_view name);

// 16 random bytes from the cryptographic generator as 32 lower-case hexadecimal digits.
std::string randomTag();

// The text without leading and trailing characters of code 32 or less.
std::string_view trimControl(std::string_view text);

}  // namespace tarnwell::ssh::shelltext
