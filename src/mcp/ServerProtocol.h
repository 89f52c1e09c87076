#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mcp/JsonRpc.h"
#include "mcp/McpSession.h"
#include "mcp/ServerDescription.h"

namespace tarnwell::mcp {

// The MCP server side of the protocol, independent of any transport: answers
// initialize (revision negotiation, capabilities, serverInfo, instructions), ping,
// tools/list, tools/call (with input-schema checking), resources/list,
// resources/read and resources/templates/list, and refuses other requests before
// initialize. Immutable after construction and safe for concurrent use.
class ServerProtocol {
  public:
    // The largest tools/call response sent, as JSON-RPC text: clients refuse larger messages
    // (and some end the session for one). A larger result is replaced by an error result.
    static constexpr std::size_t MAX_TOOL_RESULT_MESSAGE_BYTES = 8u * 1024 * 1024;

    explicit ServerProtocol(ServerDescription description);

    const ServerDescription& description() const { return description_; }

    // A new session whose server-originated messages go to sink.
    std::shared_ptr<McpSession> newSession(std::string id, MessageSink sink) const;

    // Handles parsed input on the calling thread and appends the reply to out as JSON text:
    // an object for a single request (or a refusal), an array for a batch with at least one
    // request; false, with nothing appended, when no reply is due (notifications and responses
    // only). Batches are answered only on sessions that negotiated 2025-03-26; elsewhere the
    // whole batch is refused with one invalid-request error. Each answer is written once,
    // straight into out; a tools/call answer larger than MAX_TOOL_RESULT_MESSAGE_BYTES, as
    // written, is replaced by an error result naming the limit and the tool's advice.
    bool writeReply(const std::shared_ptr<McpSession>& session, const JsonRpcInput& input,
                    std::string& out) const;
    // As writeReply, the reply as a text of its own.
    std::optional<std::string> handleToText(const std::shared_ptr<McpSession>& session,
                                            const JsonRpcInput& input) const;
    // As writeReply, the reply read back as a value, for callers that look into it.
    std::optional<Json> handle(const std::shared_ptr<McpSession>& session,
                               const JsonRpcInput& input) const;
    // Parses text, then as handle().
    std::optional<Json> handleText(const std::shared_ptr<McpSession>& session,
                                   std::string_view text) const;

    // The initialize result for a negotiated revision (exposed for tests).
    Json initializeResult(std::string_view protocolVersion) const;

  private:
    // Appends the reply to one message of the input; false when none is due.
    bool writeEntryReply(const std::shared_ptr<McpSession>& session, const JsonRpcEntry& entry,
                         bool inBatch, std::string& out) const;
    // Appends the response to a request, with the size check of a tools/call answer.
    void writeResponse(const std::shared_ptr<McpSession>& session, const JsonRpcMessage& request,
                       std::string& out) const;
    // The response object; a tools/call handler's advice for a result too large to send goes to
    // adviceIfTooLarge.
    Json answerRequest(const std::shared_ptr<McpSession>& session, const JsonRpcMessage& request,
                       std::string& adviceIfTooLarge) const;
    // The answer that stands in for a tools/call result of `size` bytes as sent.
    static Json oversizedToolResult(const JsonRpcMessage& request, std::size_t size,
                                    std::string_view advice);
    void handleNotification(McpSession& session, const JsonRpcMessage& message) const;
    Json dispatch(const std::shared_ptr<McpSession>& session, const JsonRpcMessage& request,
                  std::string& adviceIfTooLarge) const;
    Json initialize(McpSession& session, const Json& params) const;
    Json listTools() const;
    Json callTool(const std::shared_ptr<McpSession>& session, const Json& id, const Json& params,
                  std::string& adviceIfTooLarge) const;
    Json listResources() const;
    Json readResource(const std::shared_ptr<McpSession>& session, const Json& params) const;

    ServerDescription description_;
    Json toolsList_;      // the tools/list result, built once
    Json resourcesList_;  // the resources/list result, built once
    std::unordered_map<std::string, std::size_t> toolIndex_;
    std::unordered_map<std::string, std::size_t> resourceIndex_;
};

}  // namespace tarnwell::mcp
