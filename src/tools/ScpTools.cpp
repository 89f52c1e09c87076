/*
 * Serves the two SCP tools. Both go through one template that looks up the SSH handle, reads and
 * checks the paths, and then runs put or get under guardedTool. The copy works on an ScpClient
 * built around a factory; a call of that factory opens a transfer session through the registry's
 * SSH operations and wraps it in a channel adapter. The adapter only borrows the operations
 * object, so the registry must outlive the copy. The adapter's destructor closes its channel, also
 * when a copy ends by an exception.
 */
#include <algorithm>
#include <atomic>

#include "ssh/sftp/ScpClient.h"
#include "tools/McpToolset.h"

namespace tarnwell::tools {

namespace H = app::McpToolsetHelpers;

namespace {

// A copy's channel through the SSH operations the registry hands the tools.
class OperationsScpChannel final : public ssh::ScpChannel {
  public:
    OperationsScpChannel(app::SshOperations& ops, std::shared_ptr<ssh::SessionChannelNG> channel)
        : ops_(ops), channel_(std::move(channel)) {}
    ~OperationsScpChannel() override { close(); }

    // Counts as started when the operations confirm it, or when the channel already shows an exit
    // status or waiting standard output. An IOException during that second look means false; one
    // from executeCommand itself passes through.
    bool execute(const std::string& command, int timeoutMs) override {
        if (ops_.executeCommand(*channel_, command, "UTF-8", timeoutMs)) return true;
        // A command that ran and ended at once may close the channel before its reply is matched.
        try {
            return ops_.exitStatus(*channel_) != NO_EXIT_STATUS ||
                   ops_.available(*channel_, app::SessionStream::STDOUT) > 0;
        } catch (const ssh::IOException&) {
            return false;
        }
    }
    long read(std::span<std::uint8_t> buffer, int waitMs, bool stderr) override {
        return ops_.read(*channel_,
                         stderr ? app::SessionStream::STDERR : app::SessionStream::STDOUT, buffer,
                         waitMs);
    }
    // A query that fails with an IOException counts as nothing waiting.
    std::size_t stderrAvailable() override {
        try {
            return ops_.available(*channel_, app::SessionStream::STDERR);
        } catch (const ssh::IOException&) {
            return 0;
        }
    }
    void write(std::span<const std::uint8_t> data) override { ops_.write(*channel_, data); }
    void sendEof() override { ops_.sendEof(*channel_); }
    std::int32_t exitStatus() override { return ops_.exitStatus(*channel_); }
    void waitForExitStatus(int waitMs) override { ops_.waitForExitStatus(*channel_, waitMs); }
    void end(int graceMs) override { ops_.endCommand(*channel_, graceMs); }
    void close() override {
        // exchange returns the earlier value, so an explicit close followed by the destructor's
        // closes the channel once. The flag is set first, so a close that throws is not tried
        // again.
        if (!closed_.exchange(true)) channel_->close();
    }

  private:
    app::SshOperations& ops_;
    std::shared_ptr<ssh::SessionChannelNG> channel_;
    std::atomic<bool> closed_{false};
};

// The factory holds the client by shared pointer, which keeps it alive as long as the ScpClient,
// even if its handle leaves the registry during the copy.
ssh::ScpClient scpClient(app::HandleRegistry& registry, std::shared_ptr<ssh::SshClient> client) {
    app::SshOperations& ops = registry.sshOperations();
    return ssh::ScpClient([&ops, client](int timeoutMs) -> std::unique_ptr<ssh::ScpChannel> {
        return std::make_unique<OperationsScpChannel>(
            ops, ops.openTransferSession(*client, timeoutMs, ssh::ScpChannel::MAX_PACKET,
                                         ssh::ScpChannel::WINDOW, ssh::ScpChannel::MIN_WINDOW));
    });
}

// A std::string can hold a NUL in its middle, but a C string ends there: "/tmp/a", NUL, "b" would
// be taken as "/tmp/a".
bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

namespace {

// Both copy tools: the handle and paths read and checked outside the failure handling, then
// `copy(client, localPath, remotePath, recursive)`; the result names the direction and both
// paths, in the order the tool takes them.
template <class Copy>
mcp::CallToolResult scpCopy(const Json& args, app::HandleRegistry& registry, std::string_view tool,
                            bool upload, Copy copy) {
    const std::string id = *H::stringArg(args, "sshHandle", true);
    auto client = registry.ssh(id);
    if (!client) {
        return H::error("Unknown sshHandle: " + id);
    }
    const std::string first = *H::stringArg(args, upload ? "localPath" : "remotePath", true);
    const std::string second = *H::stringArg(args, upload ? "remotePath" : "localPath", true);
    // Maps the tool's argument order back to fixed roles. A download given remotePath "/r" and
    // localPath "/l" has first "/r" and second "/l", so localPath refers to second.
    const std::string& localPath = upload ? first : second;
    const std::string& remotePath = upload ? second : first;
    const bool recursive = H::boolArg(args, "recursive", false);
    if (holdsNul(localPath) || holdsNul(remotePath)) {
        return H::error(std::string(tool) +
                        " requires localPath and remotePath without NUL characters");
    }
    return guardedTool(tool, [&] {
        copy(scpClient(registry, client), localPath, remotePath, recursive);
        Json result = Json::object();
        result["direction"] = upload ? "upload" : "download";
        result[upload ? "localPath" : "remotePath"] = first;
        result[upload ? "remotePath" : "localPath"] = second;
        return H::ok(result);
    });
}

}  // namespace

// The bool sets only the argument order and the direction label, while the lambda does the
// copying, so the two must be changed together.
mcp::CallToolResult McpToolset::scpCopyTo(const Json& args, app::HandleRegistry& registry) {
    return scpCopy(args, registry, "scp_copy_to", true,
                   [](ssh::ScpClient&& scp, const std::string& local, const std::string& remote,
                      bool recursive) { scp.put(local, remote, recursive); });
}

mcp::CallToolResult McpToolset::scpCopyFrom(const Json& args, app::HandleRegistry& registry) {
    return scpCopy(args, registry, "scp_copy_from", false,
                   [](ssh::ScpClient&& scp, const std::string& local, const std::string& remote,
                      bool recursive) { scp.get(local, remote, recursive); });
}

}  // namespace tarnwell::tools
