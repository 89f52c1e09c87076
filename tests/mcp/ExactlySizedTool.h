#pragma once

#include <cstddef>
#include <string>

#include "mcp/JsonRpc.h"
#include "mcp/ServerDescription.h"
#include "mcp/Types.h"

namespace tarnwell::mcp::exactly {

// A tool whose answer, as sent, takes exactly as many bytes as a test asks for: the two sides
// of the limit on one tools/call message, on every transport.
inline constexpr const char* TOOL = "exactly";
inline constexpr const char* ADVICE = "ask for fewer bytes";

// `text` bytes in the text block and `body` bytes in the structured content.
inline CallToolResult result(std::size_t text, std::size_t body) {
    CallToolResult r = CallToolResult::text(std::string(text, 'x'));
    r.structuredContent = Json{{"body", std::string(body, 'y')}};
    r.adviceIfTooLarge = ADVICE;
    return r;
}

inline void addTool(ServerDescription& d) {
    d.tool({TOOL, "Answers with as many bytes as asked", Json{{"type", "object"}}},
           [](ServerExchange&, const CallToolRequest& r) {
               return result(r.arguments->at("text").get<std::size_t>(),
                             r.arguments->at("body").get<std::size_t>());
           });
}

// The tools/call request whose answer takes exactly `bytes` bytes when sent as JSON-RPC text.
inline Json call(int id, std::size_t bytes) {
    const std::size_t frame = toJsonText(jsonRpcResult(id, result(0, 0).toJson())).size();
    const std::size_t payload = bytes - frame;
    return jsonRpcRequest(
        id, "tools/call",
        Json{{"name", TOOL},
             {"arguments", {{"text", payload / 2}, {"body", payload - payload / 2}}}});
}

}  // namespace tarnwell::mcp::exactly
