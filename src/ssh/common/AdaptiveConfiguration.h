#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::ssh {

// ASCII case-insensitive ordering for setting keys and section patterns.
struct CaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};

// The settings store of the SSH stack: the settings file ("ssh.cfg" in the working directory,
// or the file named by the process property "tarnwell.configName") of "key value" lines, with
// optional "match <pattern>" sections, backed by the process property "tarnwell.<key>" and by
// the caller's default.
//
// File: UTF-8 lines; a line whose first word begins with "#" is a comment ("#" later on a line
// is part of the value); keys and section patterns compare ignoring case, values are kept as
// written; a later line replaces an earlier one of the same key. The global lines of
// "HostKey", "User", "Port", "ListenAddress" and "VirtualMount" (exact case) are collected as
// lists (getMultipleValues) and never returned by the single-value lookups.
//
// Lookup of a key with match values: for each value in order, the first section (in pattern
// order, ignoring case) whose pattern matches the whole value and holds the key, else the
// process property "<value>.<key>"; then the global lines; then "tarnwell.<key>" (case-
// sensitive); then the default. Section patterns are ECMAScript regular expressions (std::regex)
// matched against the whole value. Only section results are cached.
//
// Loaded once, at creation; thread-safe for lookups.
class AdaptiveConfiguration {
  public:
    // The instance for the file named by "tarnwell.configName" (default "ssh.cfg"), created and
    // loaded at the first request for that name. A file that is not a regular file or holds more
    // than 1 MiB is logged (WARN) and skipped, as if missing. On a file that cannot be read it
    // logs "Failed to initialize AdaptiveConfiguration for <file>" at ERROR and throws
    // IllegalStateException with the I/O error as cause; a malformed line throws the
    // IllegalArgumentException of the parser unchanged. Nothing is kept after a failure, so the
    // next request tries again.
    static AdaptiveConfiguration& getConfiguration();
    // The same for an explicit file (relative to the working directory unless absolute).
    static AdaptiveConfiguration& getConfiguration(const std::filesystem::path& file);

    // An instance over `file`, loaded at once (throws as getConfiguration).
    explicit AdaptiveConfiguration(std::filesystem::path file);
    // An instance over `text` as the content of a file named `file` (throws as the parser).
    AdaptiveConfiguration(std::filesystem::path file, std::string_view text);

    std::string getProperty(std::string_view key, std::string_view defaultValue,
                            std::span<const std::string> matchValues = {});
    // The found text as a decimal 32-/64-bit integer, or the default when nothing is found. A
    // text that is not one throws NumberFormatException naming the key and the file (or
    // property) it came from; there is no fall-back to the default.
    int32_t getInt(std::string_view key, int32_t defaultValue,
                   std::span<const std::string> matchValues = {});
    int64_t getLong(std::string_view key, int64_t defaultValue,
                    std::span<const std::string> matchValues = {});
    // The found text read by parseBoolean, or the default when nothing is found.
    bool getBoolean(std::string_view key, bool defaultValue,
                    std::span<const std::string> matchValues = {});

    // The values of a multi-valued key's global lines, in file order.
    std::vector<std::string> getMultipleValues(std::string_view key) const;
    const std::filesystem::path& getFile() const noexcept { return file_; }

    // Empties the global settings, sections and cache and reads the file again when it exists
    // (the multi-valued lists are kept).
    void resetConfiguration();

    // True for "YES", "Y", "TRUE" and "ON" in any case; the text is not trimmed.
    static bool parseBoolean(std::string_view text);

  private:
    using Settings = std::map<std::string, std::string, CaseInsensitiveLess>;
    struct Section {
        Settings settings;
        // Compiled at the first lookup that needs it; the error text when it is not valid.
        std::optional<std::regex> pattern;
        std::optional<std::string> patternError;
    };

    // The found text; `where` (when given) receives where it was found, for failure texts.
    std::optional<std::string> lookup(std::string_view key,
                                      std::span<const std::string> matchValues,
                                      std::string* where = nullptr);
    void loadConfiguration(std::string_view text);
    void setGlobalConfig(const std::string& key, std::string value);
    void setPatternConfig(const std::string& pattern, const std::string& key, std::string value);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    Settings global_;
    std::map<std::string, std::vector<std::string>, CaseInsensitiveLess> multiple_;
    std::map<std::string, Section, CaseInsensitiveLess> sections_;
    Settings cache_;
};

}  // namespace tarnwell::ssh
