/*
 * Works out a version string for a group and artifact by asking several sources in turn and
 * remembering the answer. getVersionDetails looks at the override properties first, then the
 * cache, and on a miss runs the sources until one gives a non-empty string. Two of them read XML
 * through scanXml, whose expat callbacks share one XmlScan, and the third reads key and value
 * lines. A source reports failure as an empty optional, and an exception from it counts the same,
 * so the search moves on. The cache is shared between threads under cacheMutex, which is not held
 * while sources run.
 */
#include "app/core/ArtifactVersion.h"
#include "app/core/TextUtils.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "app/core/BuildMeta.h"
#include "ssh/common/Properties.h"

namespace tarnwell::app {

namespace {

// Bounds the memory a file can take and also keeps its size within the int that XML_Parse accepts.
constexpr std::uintmax_t MAX_XML_BYTES = 4 * 1024 * 1024;
constexpr std::string_view SNAPSHOT = "-SNAPSHOT";

std::optional<std::string> property(const std::string& name) {
    return ssh::Properties::get(name);
}

// The first element of each wanted name below the root element (at any depth, in document
// order), with its attributes and its text content.
struct XmlElement {
    std::map<std::string, std::string> attributes;
    std::string text;
};

// Handed to the callbacks as expat's user data. The open list follows nesting, with the innermost
// collected element last.
struct XmlScan {
    std::vector<std::string> wanted;
    std::map<std::string, XmlElement> found;
    // Elements being collected: name and the depth at which they opened.
    std::vector<std::pair<std::string, int>> open;
    int depth = 0;
};

// The root, met at depth 0, is never matched. An element is recorded with the depth before it is
// counted: a "name" directly under the root is stored with 1, then depth becomes 2.
void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* scan = static_cast<XmlScan*>(data);
    if (scan->depth > 0) {
        std::string n = name;
        // Once a name is in found, later elements of that name are neither recorded nor opened, so
        // their text cannot mix with the first one's.
        if (std::find(scan->wanted.begin(), scan->wanted.end(), n) != scan->wanted.end() &&
            !scan->found.count(n)) {
            XmlElement& e = scan->found[n];
            for (int i = 0; atts[i] != nullptr; i += 2) {
                e.attributes[atts[i]] = atts[i + 1];
            }
            scan->open.emplace_back(n, scan->depth);
        }
    }
    ++scan->depth;
}

// Depth drops first, so it equals the value stored when the closing element opened. In the example
// of onStart it returns to 1, and 1 >= 1 ends the collection of "name".
void XMLCALL onEnd(void* data, const XML_Char*) {
    auto* scan = static_cast<XmlScan*>(data);
    --scan->depth;
    while (!scan->open.empty() && scan->open.back().second >= scan->depth) {
        scan->open.pop_back();
    }
}

// Expat may deliver one text run in several calls and without a terminating zero, hence the append
// with a length. Text of nested elements is added to each collected element around it, and
// whitespace is kept.
void XMLCALL onText(void* data, const XML_Char* s, int len) {
    auto* scan = static_cast<XmlScan*>(data);
    for (const auto& [name, d] : scan->open) {
        scan->found[name].text.append(s, static_cast<std::size_t>(len));
    }
}

// Parses a whole file; none on any failure (missing, too large, not well-formed).
std::optional<std::map<std::string, XmlElement>> scanXml(const std::filesystem::path& path,
                                                         std::vector<std::string> wanted) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    auto size = std::filesystem::file_size(path, ec);
    if (ec || size > MAX_XML_BYTES) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A stream that could not be opened has its fail bit set without the end bit, and is turned
    // away here.
    if (!in.good() && !in.eof()) {
        return std::nullopt;
    }
    XmlScan scan;
    scan.wanted = std::move(wanted);
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) {
        return std::nullopt;
    }
    XML_SetUserData(parser, &scan);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onText);
    // The text goes in as a single final piece, so an element left open at the end is an error.
    // The status is kept until the parser is freed, which gives success and failure one clean-up
    // path.
    bool ok =
        XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!ok) {
        return std::nullopt;
    }
    // A member is not moved implicitly on return, so without std::move the map would be copied.
    return std::move(scan.found);
}

// The installation directory property wins over the working directory. An empty attribute counts
// as no version, which lets the next source be tried.
std::optional<std::string> fromInstallerMetadata() {
    auto dir = property("install4j.installationDir");
    if (!dir) {
        dir = property("user.dir");
    }
    if (!dir) {
        return std::nullopt;
    }
    auto found =
        scanXml(std::filesystem::path(*dir) / ".install4j" / "i4jparams.conf", {"general"});
    if (!found || !found->count("general")) {
        return std::nullopt;
    }
    const auto& attrs = found->at("general").attributes;
    auto it = attrs.find("applicationVersion");
    if (it == attrs.end() || it->second.empty()) {
        return std::nullopt;
    }
    return it->second;
}

// The first line with the key decides. No escapes or continuation lines are handled. From "
// version = 1.4\r" the key is "version" and the value "1.4". A key without a separator gives an
// empty string, an absent key gives none.
std::optional<std::string> propertiesValue(std::string_view text, std::string_view key) {
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        auto start = line.find_first_not_of(" \t\f\r");
        if (start == std::string::npos || line[start] == '#' || line[start] == '!') {
            continue;
        }
        auto sep = line.find_first_of("=:", start);
        std::string k =
            line.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        // For a line that starts with the separator, find_last_not_of returns npos and npos + 1
        // wraps to 0, so the key is simply empty.
        k.erase(k.find_last_not_of(" \t\f") + 1);
        if (k != key) {
            continue;
        }
        if (sep == std::string::npos) {
            return std::string();
        }
        std::string v = line.substr(sep + 1);
        // A value of blanks alone gives npos here, which erases all of it.
        v.erase(0, v.find_first_not_of(" \t\f"));
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) {
            v.pop_back();
        }
        return v;
    }
    return std::nullopt;
}

std::optional<std::string> fromBuildMeta(std::string_view group, std::string_view artifact) {
    auto doc = ArtifactVersion::findBuildMeta(group, artifact);
    if (!doc) {
        return std::nullopt;
    }
    auto v = propertiesValue(*doc, "version");
    if (!v || v->empty()) {
        return std::nullopt;
    }
    return v;
}

// The name and group must equal the arguments exactly, surrounding whitespace included, so that
// another project's file in the working directory does not supply the version.
std::optional<std::string> fromProjectFile(std::string_view group, std::string_view artifact) {
    auto dir = property("user.dir");
    std::filesystem::path file =
        dir ? std::filesystem::path(*dir) / "pom.xml" : std::filesystem::path("pom.xml");
    auto found = scanXml(file, {"name", "group", "version"});
    if (!found || !found->count("name") || !found->count("group") || !found->count("version")) {
        return std::nullopt;
    }
    if (found->at("name").text != artifact || found->at("group").text != group) {
        return std::nullopt;
    }
    return found->at("version").text;
}

// Guards the map that cache() returns. That map is built on first use, so it is ready even for a
// call made during static initialization.
std::mutex cacheMutex;
std::unordered_map<std::string, ArtifactVersion::VersionDetails>& cache() {
    static std::unordered_map<std::string, ArtifactVersion::VersionDetails> c;
    return c;
}

}  // namespace

std::optional<std::string_view> ArtifactVersion::findBuildMeta(std::string_view group,
                                                               std::string_view artifact) {
    if (group == build_meta::GROUP && artifact == build_meta::ARTIFACT) {
        return build_meta::PROPERTIES;
    }
    return std::nullopt;
}

ArtifactVersion::VersionDetails ArtifactVersion::getVersionDetails(std::string_view,
                                                                   std::string_view group,
                                                                   std::string_view artifact) {
    try {
        // Read on each call and never cached, so a change of these properties takes effect at
        // once. The override is returned as it stands, without the suffix rewrite below.
        auto dev = property("av.development");
        if (dev && app::text::equalsIgnoreCase(*dev, "true")) {
            auto v = property("av.development.version");
            if (!v) {
                v = property("av.devVersion");
            }
            if (v) {
                return VersionDetails{*v};
            }
        }
    } catch (...) {
        // fall through to the other sources
    }
    std::string key = std::string(group) + ":" + std::string(artifact);
    {
        std::lock_guard lock(cacheMutex);
        auto it = cache().find(key);
        if (it != cache().end()) {
            return it->second;
        }
    }
    std::optional<std::string> version;
    // The unary plus turns each lambda into a plain function pointer; otherwise the list would
    // hold three different types and not compile.
    for (auto source :
         {+[](std::string_view, std::string_view) { return fromInstallerMetadata(); },
          +[](std::string_view g, std::string_view a) { return fromBuildMeta(g, a); },
          +[](std::string_view g, std::string_view a) { return fromProjectFile(g, a); }}) {
        try {
            version = source(group, artifact);
        } catch (...) {
            version.reset();
        }
        if (version && !version->empty()) {
            break;
        }
        // Drops an empty answer, so that the default applies if no later source has one.
        version.reset();
    }
    std::string v = version ? *version : std::string(DEV_VERSION);
    // The size test keeps the subtraction from wrapping on short strings. "1.2.0-SNAPSHOT" becomes
    // "1.2.0-0".
    if (v.size() >= SNAPSHOT.size() &&
        std::string_view(v).substr(v.size() - SNAPSHOT.size()) == SNAPSHOT) {
        v.replace(v.size() - SNAPSHOT.size(), SNAPSHOT.size(), "-0");
    }
    VersionDetails details{v};
    std::lock_guard lock(cacheMutex);
    // If two threads resolved the same key together, emplace keeps the first entry. The default is
    // stored too, so a fruitless search is not repeated.
    cache().emplace(key, details);
    return details;
}

std::string ArtifactVersion::current() {
    return getVersionDetails("*", GROUP, ARTIFACT).version;
}

}  // namespace tarnwell::app
