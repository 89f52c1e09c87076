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

    // Handles parsed input on the calling thread and returns the reply to write: an
    // object for a single request (or a refusal), an array for a batch with at least
    // one request, nothing when no reply is due (notifications and responses only).
    // Batches are answered only on sessions that negotiated 2025-03-26; elsewhere
    // the whole batch is refused with one invalid-request error.
    std::optional<Json> handle(const std::shared_ptr<McpSession>& session,
                               const JsonRpcInput& input) const;
    // Parses text, then as handle().
    std::optional<Json> handleText(const std::shared_ptr<McpSession>& session,
                                   std::string_view text) const;
    // As handle(), with the reply as JSON text: a tools/call answer is written out once and its
    // size taken from the text.
    std::optional<std::string> handleToText(const std::shared_ptr<McpSession>& session,
                                            const JsonRpcInput& input) const;

    // Answers one request; always returns a response object.
    Json handleRequest(const std::shared_ptr<McpSession>& session,
                       const JsonRpcMessage& request) const;

    // The initialize result for a negotiated revision (exposed for tests).
    Json initializeResult(std::string_view protocolVersion) const;

  private:
    // handleRequest without the size check of a tools/call answer.
    Json answerRequest(const std::shared_ptr<McpSession>& session,
                       const JsonRpcMessage& request) const;
    // The answer that stands in for a tools/call result of `size` bytes as sent.
    static Json oversizedToolResult(const JsonRpcMessage& request, std::size_t size);
    void handleNotification(McpSession& session, const JsonRpcMessage& message) const;
    Json dispatch(const std::shared_ptr<McpSession>& session, const JsonRpcMessage& request) const;
    Json initialize(McpSession& session, const Json& params) const;
    Json listTools() const;
    Json callTool(const std::shared_ptr<McpSession>& session, const Json& id,
                  const Json& params) const;
    Json listResources() const;
    Json readResource(const std::shared_ptr<McpSession>& session, const Json& params) const;

    ServerDescription description_;
    Json toolsList_;      // the tools/list result, built once
    Json resourcesList_;  // the resources/list result, built once
    std::unordered_map<std::string, std::size_t> toolIndex_;
    std::unordered_map<std::string, std::size_t> resourceIndex_;
};

}  // namespace tarnwell::mcp
