/*
 * Finds the version text once per process and hands out copies of it, falling back from the
 * build's macro to a plain text search of the POM and then to a fixed word.
 */
#include "ssh/transport/PomVersion.h"

#include <fstream>
#include <mutex>
#include <sstream>

namespace tarnwell::ssh::PomVersion {

namespace {

std::string fromPomFile() {
    std::ifstream in("pom.xml");
    if (!in) {
        return {};
    }
    std::stringstream text;
    text << in.rdbuf();
    const std::string xml = text.str();
    const auto open = xml.find("<version>");
    if (open == std::string::npos) {
        return {};
    }
    // 9 is the length of "<version>", so the substring starts just after the tag.
    const auto start = open + 9;
    const auto close = xml.find("</version>", start);
    return close == std::string::npos ? std::string() : xml.substr(start, close - start);
}

}  // namespace

std::string getVersion(std::string_view) {
    static std::once_flag once;
    static std::string version;
    // Concurrent first callers wait here until the string is set; afterwards it is only read.
    std::call_once(once, [] {
#ifdef TARNWELL_VERSION
        version = TARNWELL_VERSION;
#endif
        if (version.empty()) {
            version = fromPomFile();
        }
        if (version.empty()) {
            version = "DEV_VERSION";
        }
    });
    return version;
}

}  // namespace tarnwell::ssh::PomVersion
