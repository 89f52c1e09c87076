#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/core/HandleRegistry.h"
#include "app/core/ToolGate.h"
#include "app/core/UpdateService.h"
#include "device/HalvardService.h"
#include "mcp/McpServer.h"
#include "mcp/ServerDescription.h"
#include "mcp/StdioServerTransport.h"
#include "mcp/StreamableHttpServerTransport.h"
#include "oauth/FormOAuthAuthorizationProvider.h"
#include "oauth/JsonMapper.h"
#include "oauth/McpOAuthServlet.h"

namespace tarnwell::app {

class BearerTokenFilter;

// Where the stdio transport reads and writes, and the update checker's seams; for tests.
struct McpRuntimeSeams {
    int stdinFd = 0;
    int stdoutFd = 1;
    std::optional<UpdateService::Options> updates;
};

// The one MCP server of the process: owns the handle registry and the update checker, builds
// the server description with the tool set, and runs exactly one transport.
class McpRuntime {
  public:
    enum class Mode { STDIO, HTTP };

    static constexpr std::string_view SERVER_NAME = "tarnwell-mcp";
    static constexpr std::string_view INSTRUCTIONS =
        "Tarnwell Ostrel MCP server. Use handle-based tools for SSH, stateless ssh_exec commands, "
        "interactive shells, local sockets, SFTP, tunnels, and SCP workflows.";

    using Seams = McpRuntimeSeams;

    // The token is trimmed and an empty one counts as none; the state directory defaults to
    // defaultOAuthStateDirectory. Creates no file and no thread.
    McpRuntime(std::shared_ptr<device::HalvardService> halvard, SimpleToolGate gate, Mode mode,
               std::string host, int port, std::string endpoint,
               const std::optional<std::string>& token, bool debugRequests,
               std::optional<std::string> issuer,
               std::optional<std::filesystem::path> stateDirectory, bool updateChecks,
               Seams seams = {});
    ~McpRuntime();
    McpRuntime(const McpRuntime&) = delete;
    McpRuntime& operator=(const McpRuntime&) = delete;

    // Builds the server and starts the transport; once only ("McpRuntime embedding
    // configuration cannot be changed after start" after that). Throws when the HTTP address
    // cannot be bound, when HTTP would be served off loopback without a token, or when the OAuth
    // server cannot be built; the caller then calls close.
    void start();
    // HTTP: until the HTTP server has stopped. stdio: until the session has ended (end of
    // standard input) or close was called.
    void blockUntilStopped();
    // Closes the registry, the update checker, the server and the HTTP server; any thread,
    // repeatable, never throws.
    void close() noexcept;

    static bool updateChecksEnabled(const std::optional<std::string>& value);
    std::string normalizedEndpoint() const;
    static std::filesystem::path defaultOAuthStateDirectory();
    static std::optional<std::string> emptyToNull(const std::optional<std::string>& value);
    // Whether a bind host is a loopback address.
    static bool isLoopbackHost(const std::string& host);

    const std::shared_ptr<HandleRegistry>& registry() const { return registry_; }
    const std::shared_ptr<UpdateService>& updates() const { return updates_; }
    const std::filesystem::path& stateDirectory() const { return stateDirectory_; }
    const std::optional<std::string>& token() const { return token_; }
    // The bound HTTP port after start (0 before, or in stdio mode).
    int httpPort() const;

  private:
    void ensureNotStarted();
    void buildServer(mcp::ServerDescription description,
                     std::shared_ptr<mcp::ServerTransport> transport);

    std::shared_ptr<HandleRegistry> registry_;
    std::shared_ptr<device::HalvardService> halvard_;
    std::shared_ptr<const SimpleToolGate> gate_;
    Mode mode_;
    std::string host_;
    int port_;
    std::string endpoint_;
    std::optional<std::string> token_;
    std::optional<std::string> issuer_;
    std::shared_ptr<oauth::FormOAuthAuthorizationProvider> provider_;
    std::filesystem::path stateDirectory_;
    bool debugRequests_;
    std::shared_ptr<const oauth::JsonMapper> jsonMapper_;
    std::shared_ptr<UpdateService> updates_;
    bool updateChecks_;
    Seams seams_;

    std::mutex startMutex_;
    bool started_ = false;

    // What start built; read by close and blockUntilStopped on other threads.
    mutable std::mutex partsMutex_;
    std::shared_ptr<mcp::McpServer> server_;
    std::shared_ptr<mcp::StreamableHttpServerTransport> http_;
    std::shared_ptr<oauth::McpOAuthServlet> oauth_;
    std::shared_ptr<BearerTokenFilter> filter_;
    std::atomic<bool> serverStarted_{false};

    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool stopped_ = false;
};

}  // namespace tarnwell::app
