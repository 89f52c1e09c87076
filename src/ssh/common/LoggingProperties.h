#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::ssh {

// The reader of the logging properties file: the key-value text of Java-style properties files.
//
// Bytes are ISO-8859-1; keys and values come back as UTF-8. Lines end at LF, CR or CR LF. Blank
// lines and lines whose first non-blank character is "#" or "!" are skipped (blank: space, tab,
// form feed). A key runs to the first unescaped "=", ":" or blank; the value is the rest after
// the separator and the blanks around it (trailing blanks are kept). A line ending in an odd
// number of backslashes continues on the next line, whose leading blanks are dropped. Escapes in
// keys and values: \t \n \r \f, \uXXXX (UTF-16 code units, surrogate pairs joined), and a
// backslash before any other character stands for that character. A later key replaces an
// earlier one.
class LoggingProperties {
  public:
    using Table = std::map<std::string, std::string, std::less<>>;

    LoggingProperties() = delete;

    // Parses `text` into `table`. A malformed \u escape throws IllegalArgumentException
    // "Malformed \uxxxx encoding."; the entries before it stay in `table`.
    static void parse(std::string_view text, Table& table);
    static Table parse(std::string_view text);

    // Reads and parses `file`, as IOUtils::readFile reads it: returns why it is refused (not a
    // regular file, larger than 1 MiB), leaving `table` as it was. Throws IOException when it
    // cannot be read (the entries read before a failure stay in `table`), IllegalArgumentException
    // as parse.
    static std::optional<std::string> read(const std::filesystem::path& file, Table& table);
};

}  // namespace tarnwell::ssh
