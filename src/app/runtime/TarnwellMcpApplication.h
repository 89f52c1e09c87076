#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/HalvardService.h"

namespace tarnwell::app {

// The command "tarnwell-mcp": parses the command line, settles every setting from its option,
// its environment variable or its default, and runs one McpRuntime until it stops.
class TarnwellMcpApplication {
  public:
    enum class ModeOption { stdio, http };

    // Creates the device-registration service (and with it the cryptography providers), also
    // when the process only prints its help or version.
    TarnwellMcpApplication();

    // Parses the arguments ("-D" properties already taken out) and runs. Returns the exit code:
    // 0 after help, version or a stopped runtime; 2 for a rejected command line (message and
    // usage on err); 1 when the runtime could not be built or started.
    int execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

    // The runtime part, once the command line is parsed.
    int call();

    // "1", "true", "yes" or "on" after trimming and lower-casing; a missing value is false.
    static bool isTrue(const std::optional<std::string>& value);
    // The one line of --version.
    static std::string versionLine();

    // Filled by the parser.
    ModeOption mode = ModeOption::stdio;
    std::string host = "127.0.0.1";
    int port = 7693;
    std::string endpoint = "/mcp";
    std::optional<std::string> oauthIssuer;
    std::optional<std::filesystem::path> oauthStateDirectory;
    std::string destructivePolicy = "prompt";
    bool debugRequests = false;
    std::optional<bool> updateCheck;

  private:
    std::shared_ptr<device::HalvardService> halvardService_;
};

}  // namespace tarnwell::app
