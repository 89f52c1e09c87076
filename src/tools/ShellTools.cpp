/*
 * Opens session channels on existing SSH connections and lets later calls type into them and drain
 * what they have sent. A successful open registers the channel and returns a shellHandle; the
 * write and read tools find the channel by that handle, so an open has to come first. Both refuse
 * a handle that an open expect shell is reading. Reads take only what is already buffered, so a
 * caller polls for more output.
 */
#include <algorithm>

#include "app/core/TextUtils.h"
#include "ssh/common/Exceptions.h"
#include "tools/McpToolset.h"
#include "tools/ToolBase64.h"

namespace tarnwell::tools {

namespace H = app::McpToolsetHelpers;

namespace {

// Used on failure paths: an exception from close() is swallowed so that it cannot replace the
// error already being reported.
void closeQuietly(ssh::SessionChannelNG& channel) {
    try {
        channel.close();
    } catch (...) {
    }
}

}  // namespace

mcp::CallToolResult McpToolset::shellOpen(const Json& args, app::HandleRegistry& registry) {
    std::string sshId = *H::stringArg(args, "sshHandle", true);
    auto client = registry.ssh(sshId);
    if (!client) {
        return H::error("Unknown sshHandle: " + sshId);
    }
    // The registry can still know a handle whose connection has dropped, so finding the client is
    // not enough.
    if (!client->isConnected()) {
        return H::error("SSH handle is closed or disconnected; open a new SSH connection: " +
                        sshId);
    }
    int timeoutMs = H::intArg(args, "timeoutMs", 30000);
    bool pty = H::boolArg(args, "pty", true);
    auto term = H::stringArg(args, "term", false);
    if (!term || app::text::isBlank(*term)) {
        term = "xterm";
    }
    int cols = H::intArg(args, "cols", 120);
    int rows = H::intArg(args, "rows", 40);
    auto command = H::stringArg(args, "command", false);
    // A missing or blank command selects an interactive shell; anything else is run as an exec
    // request. The same flag is registered with the channel and reported as the mode.
    bool shellMode = !command || app::text::isBlank(*command);

    app::SshOperations& ops = registry.sshOperations();
    return guardedTool("shell_open", [&] {
        // Opened outside the inner try: if this throws, there is no channel yet to close.
        auto channel = ops.openSession(*client, timeoutMs);
        try {
            // The terminal has to be requested before the program starts, since SSH attaches it to
            // the program about to run. Without pty nothing is requested, and term, cols and rows
            // go unused.
            if (pty && !ops.requestPty(*channel, *term, cols, rows, timeoutMs)) {
                closeQuietly(*channel);
                return H::error("PTY request failed.");
            }
            // The full timeoutMs is passed again to each step rather than shared as one deadline,
            // so at the default 30000 the open, PTY request and start can add up to 90 s.
            bool started = shellMode ? ops.startShell(*channel, timeoutMs)
                                     : ops.executeCommand(*channel, *command, "UTF-8", timeoutMs);
            if (!started) {
                closeQuietly(*channel);
                return H::error("Shell/exec start request failed.");
            }
            // Registered only once the program has started, so a failed open leaves no handle
            // behind.
            std::string id = registry.registerShell(channel, sshId, shellMode);
            Json result = Json::object();
            result["shellHandle"] = id;
            result["sshHandle"] = sshId;
            result["mode"] = shellMode ? "shell" : "exec";
            return H::ok(result);
        } catch (...) {
            closeQuietly(*channel);
            throw;
        }
    });
}

mcp::CallToolResult McpToolset::shellWrite(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "shellHandle", true);
    std::string data = *H::stringArg(args, "data", true);
    bool appendNewline = H::boolArg(args, "appendNewline", true);
    auto channel = registry.shell(id);
    if (!channel) {
        return H::error("Unknown shellHandle: " + id);
    }
    if (registry.hasOpenExpectShell(id)) {
        return H::error("shell_write requires a shellHandle that no open expect shell reads: " +
                        id);
    }
    // The newline is part of the data from here on: "ls" goes out as 3 bytes and bytesWritten says
    // 3. Data that already ends in a newline gets a second one unless appendNewline is false.
    if (appendNewline) {
        data += '\n';
    }
    try {
        registry.sshOperations().write(
            *channel, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    } catch (const ssh::IOException&) {
        return H::error("shell_write failed: " + H::failureMessage(std::current_exception()));
    }
    Json result = Json::object();
    result["shellHandle"] = id;
    result["bytesWritten"] = data.size();
    return H::ok(result);
}

// Takes at most the smallest of the buffered count, maxBytes and MAX_READ_BYTES. An empty result
// means only that nothing was there to take; it does not tell a quiet stream from an ended one.
std::vector<std::uint8_t> McpToolset::readAvailable(app::SshOperations& ops,
                                                    ssh::SessionChannelNG& channel,
                                                    app::SessionStream stream, int maxBytes) {
    std::size_t buffered = ops.available(channel, stream);
    if (buffered < 1) {
        return {};
    }
    // maxBytes is raised to at least 1 before the cast, because a negative int would turn into a
    // huge size_t and lift the limit.
    std::size_t take = std::min<std::size_t>(
        {buffered, static_cast<std::size_t>(std::max(maxBytes, 1)),
         static_cast<std::size_t>(MAX_READ_BYTES)});
    std::vector<std::uint8_t> bytes(take);
    // No wait: another reader of the same shell may have taken the counted bytes.
    long n = ops.read(channel, stream, bytes, 0);
    // The read may return fewer bytes than were counted, or a value of zero or less, so the vector
    // is cut to what really arrived.
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

mcp::CallToolResult McpToolset::shellRead(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "shellHandle", true);
    int maxBytes = H::intArg(args, "maxBytes", 8192);
    bool base64 = H::boolArg(args, "base64", false);
    auto channel = registry.shell(id);
    if (!channel) {
        return H::error("Unknown shellHandle: " + id);
    }
    // The expect shell is the channel's one reader: bytes taken here would be lost to it.
    if (registry.hasOpenExpectShell(id)) {
        return H::error("shell_read requires a shellHandle that no open expect shell reads: " +
                        id);
    }
    std::vector<std::uint8_t> out, err;
    try {
        // maxBytes applies to each stream separately: with 8192, one result can carry 8192 bytes
        // of stdout and as many of stderr.
        out = readAvailable(registry.sshOperations(), *channel, app::SessionStream::STDOUT,
                            maxBytes);
        err = readAvailable(registry.sshOperations(), *channel, app::SessionStream::STDERR,
                            maxBytes);
    } catch (const ssh::IOException&) {
        return H::error("shell_read failed: " + H::failureMessage(std::current_exception()));
    }
    Json result = Json::object();
    result["shellHandle"] = id;
    // The counts are of raw bytes, taken before encoding: 3 bytes become 4 characters in base64.
    result["stdoutBytes"] = out.size();
    result["stderrBytes"] = err.size();
    result["stdout"] = ToolBase64::payloadText(out, base64);
    result["stderr"] = ToolBase64::payloadText(err, base64);
    result["encoding"] = base64 ? "base64" : "utf-8";
    return H::ok(std::move(result));
}

}  // namespace tarnwell::tools
