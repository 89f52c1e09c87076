/*
 * Reads a settings file into global values and "match" sections and answers lookups from them and
 * from system properties. Loading splits the text into lines, fills the global part up to the
 * first section and then fills the sections by pattern. A lookup goes from the most specific
 * source to the most general, and the typed getters convert what it finds or fall back to the
 * caller's default. Instances obtained by path are shared through a process-wide map, and the
 * instance mutex guards the loaded settings and the cache. The loader takes no lock itself, so its
 * caller must hold that mutex.
 */
#include "ssh/common/AdaptiveConfiguration.h"

#include <charconv>
#include <memory>

#include "ssh/common/Exceptions.h"
#include "ssh/common/IOUtils.h"
#include "ssh/common/Log.h"
#include "ssh/common/Properties.h"

namespace tarnwell::ssh {
namespace {

// In the global part these keys collect each value given instead of keeping the last. The
// comparison is exact, so "port" is an ordinary key, and inside a section these names are ordinary
// settings too.
constexpr std::string_view kMultiValued[] = {"HostKey", "User", "Port", "ListenAddress",
                                             "VirtualMount"};

// Only ASCII letters change, whatever the locale, so other bytes pass through untouched.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = lower(c);
    }
    return out;
}

// Java's String.trim: every character up to U+0020 counts.
std::string_view trim(std::string_view s) {
    size_t begin = 0;
    size_t end = s.size();
    while (begin < end && static_cast<unsigned char>(s[begin]) <= 0x20) {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(s[end - 1]) <= 0x20) {
        --end;
    }
    return s.substr(begin, end - begin);
}

// Narrower than what trim() removes: other control characters are dropped at the ends of a line
// but do not separate a key from its value.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The trimmed line split at its first run of white space into at most two parts.
std::pair<std::string_view, std::optional<std::string_view>> split(std::string_view line) {
    const std::string_view trimmed = trim(line);
    size_t i = 0;
    while (i < trimmed.size() && !isSpace(trimmed[i])) {
        ++i;
    }
    // A single word has no second part, which is different from an empty one. When a second part
    // exists it is never empty, since trailing white space is already gone.
    if (i == trimmed.size()) {
        return {trimmed, std::nullopt};
    }
    // Only the first run of white space separates: "Ciphers   a, b" gives "Ciphers" and "a, b".
    size_t j = i;
    while (j < trimmed.size() && isSpace(trimmed[j])) {
        ++j;
    }
    return {trimmed.substr(0, i), trimmed.substr(j)};
}

std::string before(std::string_view line) {
    return std::string(split(line).first);
}

// A line with a key but no value raises here, so it stops the loading of the whole text instead of
// being skipped.
std::string after(std::string_view line) {
    const auto parts = split(line);
    if (!parts.second) {
        throw IllegalArgumentException(std::string(line) +
                                       " does not contain elements separated by whitespace");
    }
    return std::string(*parts.second);
}

// The space is part of the test, so a key such as "matching" does not open a section, whereas
// "Match " in any letter case does.
bool startsWithMatch(std::string_view line) {
    return lowerCase(line).rfind("match ", 0) == 0;
}

// The found text as a decimal number; a bad one names the setting and where it was found.
template <class T>
T parseDecimal(const std::string& text, std::string_view key, const std::string& where) {
    T value{};
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // from_chars does not accept a leading plus, so one is skipped: "+22" gives 22. For "+-5" it
    // is kept, so that the parse fails instead of yielding -5.
    if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') {
        ++begin;
    }
    const auto result = std::from_chars(begin, end, value);
    // The whole text must be used up, so "22x" is refused although its start is a number. A value
    // too large for T arrives as an error code and is refused in the same way.
    if (result.ec != std::errc() || result.ptr != end || begin == end) {
        throw NumberFormatException("Setting " + std::string(key) + " " + where +
                                    " must be a decimal " + std::to_string(sizeof(T) * 8) +
                                    "-bit integer, not \"" + text + "\"");
    }
    return value;
}

std::mutex gConfigurationsMutex;
// Instances live for the process; the map is never destroyed.
auto* gConfigurations =
    new std::map<std::string, std::unique_ptr<AdaptiveConfiguration>, std::less<>>();

}  // namespace

// Orders text as if it were in ASCII lower case, so "Port" and "PORT" are equivalent keys. The
// bytes are compared as unsigned, which keeps the order the same whether or not char is signed,
// and a prefix sorts before the longer text.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const char x = lower(a[i]);
        const char y = lower(b[i]);
        if (x != y) {
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        }
    }
    return a.size() < b.size();
}

AdaptiveConfiguration& AdaptiveConfiguration::getConfiguration() {
    return getConfiguration(Properties::get("tarnwell.configName", "ssh.cfg"));
}

AdaptiveConfiguration& AdaptiveConfiguration::getConfiguration(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(file, ec);
    // The normalised absolute path is the key, so "conf/../ssh.cfg" and "ssh.cfg" share one
    // instance. This works on the text of the path and does not resolve symbolic links. If no
    // absolute path can be formed, the path is used as given.
    const std::string name = (ec ? file : absolute.lexically_normal()).string();
    // The lock is held while the file is loaded, so two threads asking for the same path cannot
    // create two instances. If loading throws, nothing is stored and the next call tries again.
    std::lock_guard lock(gConfigurationsMutex);
    if (const auto found = gConfigurations->find(name); found != gConfigurations->end()) {
        return *found->second;
    }
    auto created = std::make_unique<AdaptiveConfiguration>(name);
    auto& result = *created;
    gConfigurations->emplace(name, std::move(created));
    return result;
}

AdaptiveConfiguration::AdaptiveConfiguration(std::filesystem::path file) : file_(std::move(file)) {
    resetConfiguration();
}

// Takes the settings from the given text without opening the file. The path still appears in
// messages, and a later resetConfiguration() reads from it.
AdaptiveConfiguration::AdaptiveConfiguration(std::filesystem::path file, std::string_view text)
    : file_(std::move(file)) {
    std::lock_guard lock(mutex_);
    loadConfiguration(text);
}

void AdaptiveConfiguration::resetConfiguration() {
    std::lock_guard lock(mutex_);
    global_.clear();
    sections_.clear();
    // Cached answers come from the sections just cleared and have to go with them.
    cache_.clear();
    std::error_code ec;
    // A missing file is not an error: lookups then rest on properties and defaults. A path that
    // cannot be examined is treated the same way.
    if (!std::filesystem::exists(file_, ec)) {
        return;
    }
    std::string text;
    try {
        if (auto refused = IOUtils::readFile(file_, text)) {
            // Skipped as if it were not there: a FIFO or device at the path is no setting.
            Log::warn("Settings file not read: {}", *refused);
            return;
        }
    } catch (const IOException& e) {
        Log::error("Failed to initialize AdaptiveConfiguration for {}", e, file_.string());
        throw IllegalStateException(
            "Failed to initialize AdaptiveConfiguration for " + file_.string(),
            std::current_exception());
    }
    loadConfiguration(text);
}

// The lines are views into text, which must stay alive until this returns; keys and values are
// stored as strings of their own. The caller holds mutex_.
void AdaptiveConfiguration::loadConfiguration(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        // Files with CRLF line ends give the same lines as files with LF alone.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        // When the last line has no line feed, end is the text's size and pos passes it, which
        // ends the loop.
        pos = end + 1;
    }

    size_t i = 0;
    for (; i < lines.size(); ++i) {
        const std::string_view trimmed = trim(lines[i]);
        if (trimmed.empty()) {
            continue;
        }
        // The trimmed line is tested here, so an indented "match" line also ends the global part.
        if (startsWithMatch(trimmed)) {
            break;
        }
        const std::string key = before(trimmed);
        // Comments are skipped before after() is called, because a one-word comment such as
        // "#note" would make it throw.
        if (key.empty() || key.front() == '#') {
            continue;
        }
        setGlobalConfig(key, after(trimmed));
    }
    while (i < lines.size()) {
        // lines[i] is a "match" line each time round: the loop above or the previous section
        // stopped on it. Everything after the first word is the pattern, inner spaces included.
        const std::string pattern = after(trim(lines[i]));
        ++i;
        // A section runs to the next line that starts with "match " as written (an indented
        // "match" line is the key "match").
        for (; i < lines.size() && !startsWithMatch(lines[i]); ++i) {
            const std::string_view trimmed = trim(lines[i]);
            const std::string key = before(trimmed);
            // A blank line inside a section yields an empty key and is skipped here.
            if (key.empty() || key.front() == '#') {
                continue;
            }
            setPatternConfig(pattern, key, after(trimmed));
        }
    }
}

void AdaptiveConfiguration::setGlobalConfig(const std::string& key, std::string value) {
    for (std::string_view multi : kMultiValued) {
        if (key == multi) {
            // Values keep the order of the file. They are held apart from global_, so
            // getMultipleValues() returns them and lookup() does not search them.
            multiple_[key].push_back(std::move(value));
            return;
        }
    }
    global_.insert_or_assign(key, std::move(value));
}

void AdaptiveConfiguration::setPatternConfig(const std::string& pattern, const std::string& key,
                                             std::string value) {
    // Sections with the same pattern text share one entry, and a key given again replaces the
    // earlier value.
    sections_[pattern].settings.insert_or_assign(key, std::move(value));
}

// The order of search is: for each match value in turn, the sections and then the property
// "<value>.<key>"; after all of them the global settings, and last the property "tarnwell.<key>".
// An earlier match value therefore wins over a later one, even if the later one matches a section
// and the earlier one only a property.
std::optional<std::string> AdaptiveConfiguration::lookup(std::string_view key,
                                                         std::span<const std::string> matchValues,
                                                         std::string* where) {
    // The match values belong to the cache key because the same setting can differ between them:
    // "Ciphers" looked up for "bob" and "host1" is cached as "Ciphers|bob,host1".
    std::string cacheKey(key);
    if (!matchValues.empty()) {
        cacheKey += "|";
        for (size_t i = 0; i < matchValues.size(); ++i) {
            if (i > 0) {
                cacheKey += ",";
            }
            cacheKey += matchValues[i];
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (const auto cached = cache_.find(cacheKey); cached != cache_.end()) {
            return cached->second;
        }
        for (const std::string& value : matchValues) {
            for (auto& [patternText, section] : sections_) {
                const auto setting = section.settings.find(key);
                if (setting == section.settings.end()) {
                    continue;
                }
                // A pattern is compiled when a lookup first needs it, and the result or the error
                // is kept so that this happens once. A bad pattern thus does not stop the file
                // from loading; it raises on lookups that reach a section containing the wanted
                // key.
                if (!section.pattern && !section.patternError) {
                    try {
                        section.pattern.emplace(patternText, std::regex::ECMAScript);
                    } catch (const std::regex_error& e) {
                        section.patternError = e.what();
                    }
                }
                if (!section.pattern) {
                    throw IllegalArgumentException("Invalid pattern " + patternText + ": " +
                                                   *section.patternError);
                }
                // The pattern must cover the whole value: "host" does not match "host1", but
                // "host.*" does.
                if (!std::regex_match(value, *section.pattern)) {
                    continue;
                }
                if (Log::isDebugEnabled()) {
                    Log::debug("Matched {} from pattern configuration {} [{}] with value {}", key,
                               value, patternText, setting->second);
                }
                // Only answers from sections are cached. Properties are read afresh on later
                // lookups, so a changed property takes effect unless a cached section answer comes
                // first.
                cache_.insert_or_assign(cacheKey, setting->second);
                if (where != nullptr) {
                    *where = "in the section \"match " + patternText + "\" of " + file_.string();
                }
                return setting->second;
            }
            const std::string propertyName = value + "." + std::string(key);
            if (auto property = Properties::get(propertyName)) {
                if (Log::isDebugEnabled()) {
                    Log::debug("Matched {} from system property with value {}", propertyName,
                               *property);
                }
                if (where != nullptr) {
                    *where = "from the property " + propertyName;
                }
                return property;
            }
        }
        if (const auto global = global_.find(key); global != global_.end()) {
            if (Log::isDebugEnabled()) {
                Log::debug("Matched {} from global configuration with value {}", key,
                           global->second);
            }
            if (where != nullptr) {
                *where = "in " + file_.string();
            }
            return global->second;
        }
    }
    // The lock is released by now, as this last step touches no loaded settings.
    const std::string propertyName = "tarnwell." + std::string(key);
    if (auto property = Properties::get(propertyName)) {
        if (Log::isDebugEnabled()) {
            Log::debug("Matched {} from system property with value {}", propertyName, *property);
        }
        if (where != nullptr) {
            *where = "from the property " + propertyName;
        }
        return property;
    }
    return std::nullopt;
}

std::string AdaptiveConfiguration::getProperty(std::string_view key, std::string_view defaultValue,
                                               std::span<const std::string> matchValues) {
    auto found = lookup(key, matchValues);
    return found ? std::move(*found) : std::string(defaultValue);
}

// The default stands in only for a missing setting. Text that is present but not a valid 32-bit
// number raises NumberFormatException, so a typing error does not silently become the default.
int32_t AdaptiveConfiguration::getInt(std::string_view key, int32_t defaultValue,
                                      std::span<const std::string> matchValues) {
    std::string where;
    const auto found = lookup(key, matchValues, &where);
    return found ? parseDecimal<int32_t>(*found, key, where) : defaultValue;
}

int64_t AdaptiveConfiguration::getLong(std::string_view key, int64_t defaultValue,
                                       std::span<const std::string> matchValues) {
    std::string where;
    const auto found = lookup(key, matchValues, &where);
    return found ? parseDecimal<int64_t>(*found, key, where) : defaultValue;
}

// A value that is found always decides, even an unrecognised one: "enabled" gives false although
// the default may be true.
bool AdaptiveConfiguration::getBoolean(std::string_view key, bool defaultValue,
                                       std::span<const std::string> matchValues) {
    const auto found = lookup(key, matchValues);
    return found ? parseBoolean(*found) : defaultValue;
}

// Returns a copy made under the lock, so the caller can go on using it while the settings are
// loaded again. A key without values gives an empty list.
std::vector<std::string> AdaptiveConfiguration::getMultipleValues(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto found = multiple_.find(key);
    return found != multiple_.end() ? found->second : std::vector<std::string>{};
}

bool AdaptiveConfiguration::parseBoolean(std::string_view text) {
    const std::string upper = [&] {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        return out;
    }();
    // Text outside these four words, in any letter case, is false, including "1" and the empty
    // string.
    return upper == "YES" || upper == "Y" || upper == "TRUE" || upper == "ON";
}

}  // namespace tarnwell::ssh
