#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::app {

// Finds the version string of the running program: a development override, the installer's
// metadata, the build properties embedded in the program, then "pom.xml" in the working
// directory; "DEV_VERSION" when none gives one. Results (apart from the override) are cached for
// the life of the process, per group and artifact. Never throws.
class ArtifactVersion {
  public:
    static constexpr std::string_view GROUP = "com.corvane";
    static constexpr std::string_view ARTIFACT = "tarnwell-ssh-mcp";
    static constexpr std::string_view DEV_VERSION = "DEV_VERSION";

    struct VersionDetails {
        std::string version;  // never empty
    };

    // mediaFilter "*" accepts every installer media name (the only filter the program uses).
    static VersionDetails getVersionDetails(std::string_view mediaFilter, std::string_view group,
                                            std::string_view artifact);

    // The properties document the build embeds for the group and artifact (lines of key "="
    // value), or none.
    static std::optional<std::string_view> findBuildMeta(std::string_view group,
                                                         std::string_view artifact);

    // The program's own version: the lookup for GROUP and ARTIFACT.
    static std::string current();
};

}  // namespace tarnwell::app
