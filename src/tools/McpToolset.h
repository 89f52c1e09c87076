#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/HandleRegistry.h"
#include "app/core/LocalSocket.h"
#include "app/core/McpToolsetHelpers.h"
#include "app/core/ToolGate.h"
#include "app/core/UpdateService.h"
#include "device/HalvardService.h"
#include "mcp/ServerDescription.h"
#include "mcp/ServerProtocol.h"

namespace tarnwell::tools {

using Json = mcp::Json;

// The MCP tool set: the tool catalogue and the handles resource, registered once on the server
// description before any transport starts, and the operations behind each tool. Tools are
// registered in catalogue order as their operations exist; the gate table is complete.
class McpToolset {
  public:
    // A gated tool's operation over its read-only, order-keeping arguments.
    using ToolExecutor = std::function<mcp::CallToolResult(const Json& args)>;

    static constexpr std::string_view HANDLES_URI = "mcp://tarnwell/handles";

    McpToolset() = delete;

    // Sets the helpers' two flags, then adds the tools in catalogue order and the handles
    // resource. ("register" of the tool set; the word is reserved in C++.)
    static void registerTools(mcp::ServerDescription& server,
                              std::shared_ptr<app::HandleRegistry> registry,
                              std::shared_ptr<const app::ToolGate> gate,
                              std::shared_ptr<device::HalvardService> halvard,
                              std::shared_ptr<app::UpdateService> updates, bool debugRequests,
                              bool stdioTransport);

    // The common path of the gated tools: arguments (with the debug record), gate-table entry,
    // gate, then the executor. Catches nothing.
    static mcp::CallToolResult runGated(const app::ToolGate& gate,
                                        const mcp::CallToolRequest& request,
                                        const ToolExecutor& executor);
    static mcp::CallToolResult confirmationRequired(const std::string& refusal,
                                                    const app::GatedTool& tool, const Json& args);
    // The arguments in order, less "password", "privateKeyPassphrase" and every other
    // top-level key whose name looks secret.
    static Json safeConfirmationArguments(const Json& args);

    static mcp::CallToolResult getVersion(const app::UpdateService& updates);
    static mcp::CallToolResult closeResult(std::string_view kind, bool closed);

    // Device registration tools.
    static mcp::CallToolResult halvardRegister(
        const Json& args, const std::shared_ptr<device::HalvardService>& halvard);
    static mcp::CallToolResult halvardStatus(
        const Json& args, const std::shared_ptr<device::HalvardService>& halvard);
    static mcp::CallToolResult halvardRegisterPoll(
        const Json& args, const std::shared_ptr<device::HalvardService>& halvard);
    static mcp::CallToolResult halvardRevokeDevice(
        const Json& args, const std::shared_ptr<device::HalvardService>& halvard);

    // SSH connection tools.
    static mcp::CallToolResult sshConnect(const Json& args, app::HandleRegistry& registry,
                                          const std::shared_ptr<device::HalvardService>& halvard);
    // Registers the client as an ssh handle; the ordered result object of ssh_connect.
    static Json sshConnectPayload(app::HandleRegistry& registry,
                                  const std::shared_ptr<ssh::SshClient>& client,
                                  bool halvardEnabled, bool certificateAttempted,
                                  bool fallbackUsed);
    // Whether the failure or one of its causes reads as a failed login ("authentication
    // failed", "permission denied", or both "auth" and "fail", any letter case).
    static bool isAuthenticationFailure(const std::exception_ptr& failure);
    static bool shouldRetryWithoutHalvard(bool fallbackAuthentication, bool certificateAttempted,
                                          const std::exception_ptr& failure);
    // The settings key of the destinations a remote tunnel may connect to: entries "host:port",
    // "host:*" or a socket path, separated by commas (white space around them is dropped); none
    // means any destination.
    static constexpr const char* ALLOWED_DESTINATIONS_KEY = "AllowedForwardingDestinations";
    // What every connection may forward: TCP listeners on any address, Unix-domain sockets, and
    // the destinations of the settings key above.
    static ssh::ForwardingPolicy connectionForwardingPolicy();
    static mcp::CallToolResult sshStatus(const Json& args, app::HandleRegistry& registry);

    // Remote command tool.
    static mcp::CallToolResult sshExec(const Json& args, app::HandleRegistry& registry);
    // Milliseconds until the deadline, at least 1.
    static int remainingTimeoutMs(std::chrono::steady_clock::time_point deadline);
    // Output kept of one command, both streams together; more ends the command and fails the
    // call. The result carries it twice (text and structured content), JSON-escaped, within the
    // 8 MiB of one message: output that escapes to more than that (control characters take up
    // to 13 bytes each) ends the command and fails the call the same way, counted as it comes.
    static constexpr std::size_t MAX_EXEC_OUTPUT = 3u * 1024 * 1024;

    // Shell tools.
    static mcp::CallToolResult shellOpen(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult shellWrite(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult shellRead(const Json& args, app::HandleRegistry& registry);
    // At most max(maxBytes, 1) bytes the stream already holds; never waits.
    static std::vector<std::uint8_t> readAvailable(app::SshOperations& ops,
                                                   ssh::SessionChannelNG& channel,
                                                   app::SessionStream stream, int maxBytes);

    // Expect shell tools.
    static mcp::CallToolResult expectShellOpen(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult expectShellSu(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult expectShellSudo(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult expectShellExit(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult expectShellSetShellInitTimeout(const Json& args);
    static mcp::CallToolResult expectShellExecute(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult expectShellExecuteCommand(const Json& args,
                                                         app::HandleRegistry& registry);
    static mcp::CallToolResult expectShellExecuteWithExitCode(const Json& args,
                                                              app::HandleRegistry& registry);
    static mcp::CallToolResult expectShellExecuteWithOutput(const Json& args,
                                                            app::HandleRegistry& registry);
    static mcp::CallToolResult expectShellGetCharacterEncoding(const Json& args,
                                                               app::HandleRegistry& registry);
    static mcp::CallToolResult expectShellSetCharacterEncoding(const Json& args,
                                                               app::HandleRegistry& registry);
    static mcp::CallToolResult expectShellGetNewline(const Json& args,
                                                     app::HandleRegistry& registry);
    static mcp::CallToolResult expectShellGetNumCommandsExecuted(const Json& args,
                                                                 app::HandleRegistry& registry);
    static mcp::CallToolResult expectShellGetOsType(const Json& args,
                                                    app::HandleRegistry& registry);
    static mcp::CallToolResult expectShellGetOsDescription(const Json& args,
                                                           app::HandleRegistry& registry);
    static mcp::CallToolResult expectShellInStartup(const Json& args,
                                                    app::HandleRegistry& registry);
    static mcp::CallToolResult expectShellIsClosed(const Json& args,
                                                   app::HandleRegistry& registry);

    // Socket tools.
    static mcp::CallToolResult socketOpen(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult socketStatus(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult socketSetOptions(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult socketWrite(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult socketRead(const Json& args, app::HandleRegistry& registry);
    static void applySocketOptions(app::TcpSocket& socket, const Json& options);

    // Listening-socket tools.
    static mcp::CallToolResult socketListenOpen(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult socketListenAccept(const Json& args, app::HandleRegistry& registry);
    static void applyServerSocketOptions(app::TcpListener& listener, const Json& options);

    // Tunnel tools.
    static mcp::CallToolResult tunnelOpenLocal(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult tunnelOpenRemote(const Json& args, app::HandleRegistry& registry);
    // tunnel_close: as the other close tools, except that a close that failed after the handle
    // was found (the server refused to cancel a remote forwarding) says so, and that the tunnel
    // is closed on this side all the same.
    static mcp::CallToolResult tunnelClose(const Json& args, app::HandleRegistry& registry);

    // SCP tools: each copy on a channel of its own, closed before the call returns.
    static mcp::CallToolResult scpCopyTo(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult scpCopyFrom(const Json& args, app::HandleRegistry& registry);

    // Reads above this are served with this many bytes at most (per stream of a shell): two
    // streams in Base64, carried twice, stay within the 8 MiB of one message.
    static constexpr int MAX_READ_BYTES = 1048576;

    // SFTP session, directory and file-handle tools.
    static mcp::CallToolResult sftpOpen(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult sftpPwd(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult sftpCd(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult sftpLs(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult sftpStat(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult sftpMkdir(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult sftpRmdir(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult sftpRm(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult sftpRename(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult sftpSymlink(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult sftpChmod(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult sftpChown(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult sftpFileOpen(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult sftpFileRead(const Json& args, app::HandleRegistry& registry);
    static mcp::CallToolResult sftpFileWrite(const Json& args, app::HandleRegistry& registry);
    // The ordered attribute map and entry map of sftp_stat and sftp_ls.
    static Json sftpAttributesToMap(const ssh::SftpFileAttributes& attributes);
    static Json sftpFileToMap(const ssh::SftpFile& file);
    // The largest JSON-RPC message a tool result may take (clients refuse larger ones); the
    // server answers a larger one with an error result naming the limit.
    static constexpr std::size_t MAX_RESULT_BYTES =
        mcp::ServerProtocol::MAX_TOOL_RESULT_MESSAGE_BYTES;
    // sftp_file_read serves at most this many bytes per call: as Base64, twice, within
    // MAX_RESULT_BYTES.
    static constexpr std::size_t MAX_SFTP_READ_BYTES = 3000000;
};

// Runs body; any failure becomes the error result "<tool> failed: <message>"
// (McpToolsetHelpers::failureMessage).
template <class Body>
mcp::CallToolResult guardedTool(std::string_view toolName, Body&& body) {
    try {
        return body();
    } catch (...) {
        return app::McpToolsetHelpers::error(
            std::string(toolName) +
            " failed: " + app::McpToolsetHelpers::failureMessage(std::current_exception()));
    }
}

}  // namespace tarnwell::tools
