#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::ssh {

// File-name and size helpers shared by the rolling log file and the size settings of the stack.
class IOUtils {
  public:
    IOUtils() = delete;

    // A size text as a byte count: decimal digits alone, or digits directly followed by a unit
    // (case-insensitive): K/KB, M/MB, G/GB, T/TB, P/PB (powers of 1000) or KIB, MIB, GIB, TIB,
    // PIB (powers of 1024). "20MB" is 20000000. Anything else, and a value beyond the signed
    // 64-bit range, throws IllegalArgumentException "Invalid input <text>".
    static int64_t fromByteSize(std::string_view text);

    // The text after the last "." of `name`, or nothing when it has no ".".
    static std::optional<std::string> getFilenameExtension(std::string_view name);
    // The text before the last "." of `name`, or the whole name when it has no ".".
    static std::string getFilenameWithoutExtension(std::string_view name);

    // The most a settings file (logging properties, SSH settings) may hold.
    static constexpr std::size_t MAX_SETTINGS_FILE = 1 << 20;

    // Appends the whole content of `file` to `out` without ever waiting for it: the file is
    // opened non-blocking and judged by its descriptor. Returns why it is refused, "<file> is not
    // a regular file" or "<file> is larger than <maxBytes> bytes", leaving `out` as it was; nothing
    // when it was read. Throws IOException "<file>: <reason>" when it cannot be opened or read;
    // what was read before a read error stays in `out`.
    static std::optional<std::string> readFile(const std::filesystem::path& file, std::string& out,
                                               std::size_t maxBytes = MAX_SETTINGS_FILE);

    // The path of rolled file `index` of `file`: "base.N.ext" (or "base.N" without extension)
    // in the same folder.
    static std::filesystem::path rolledFile(const std::filesystem::path& file, int index);

    // Shifts `file` and its rolled files one place on: the rolled file numbered `maxFiles` is
    // deleted, each lower one moves up by one, and `file` becomes rolled file 1. Requires
    // maxFiles >= 1. Throws IOException "Failed to delete rolling log file <name>" or
    // "Faield to rename rolling log file to <name>"; renames done before a failure stay done.
    static void rollover(const std::filesystem::path& file, int maxFiles);
};

}  // namespace tarnwell::ssh
