#pragma once

#include <stdexcept>
#include <string>

#include "mcp/Json.h"

namespace tarnwell::mcp {

// JSON-RPC 2.0 error codes, and the one MCP adds for unknown resources.
namespace error_code {
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;
inline constexpr int RESOURCE_NOT_FOUND = -32002;
}  // namespace error_code

// A failure that becomes a JSON-RPC error response with this code, message and
// optional data. A handler may throw it to choose the code; any other exception
// leaving a handler is answered with INTERNAL_ERROR and the exception's what().
// Also thrown by McpSession::request when the peer answers with an error or the
// request times out.
class McpError : public std::runtime_error {
  public:
    McpError(int code, const std::string& message, Json data = nullptr)
        : std::runtime_error(message), code_(code), data_(std::move(data)) {}

    int code() const noexcept { return code_; }
    const Json& data() const noexcept { return data_; }

  private:
    int code_;
    Json data_;
};

}  // namespace tarnwell::mcp
