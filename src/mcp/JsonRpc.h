#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/Json.h"

namespace tarnwell::mcp {

// One JSON-RPC 2.0 message, classified. Requests and notifications keep their
// params (null when absent); responses keep result or error.
struct JsonRpcMessage {
    enum class Kind { Request, Notification, Response };
    Kind kind = Kind::Request;
    Json id;  // string or integer for requests and responses; null for notifications
    std::string method;
    Json params;  // object (or array) when present, else null
    Json result;  // Response only: the result member, null when the response is an error
    Json error;   // Response only: the error object, null when it is a result
};

// What the reader made of one element of the input: a message, or the error
// response that must be sent in its place (invalid request, with the element's id
// when one could be read).
struct JsonRpcEntry {
    std::optional<JsonRpcMessage> message;
    std::optional<Json> errorResponse;
};

// The input text parsed: either one entry (a single message) or a batch of
// entries. A text that is not JSON yields one entry whose errorResponse is a
// parse error (-32700) with a null id; an empty array yields one invalid-request
// entry (-32600) and isBatch false, since it must be answered with a single error.
struct JsonRpcInput {
    bool isBatch = false;
    std::vector<JsonRpcEntry> entries;
};

// Bounds of one inbound text, checked while it is parsed, so that nothing beyond them is
// built: containers nested deeper than this, batches longer, or more values in all make
// the whole text one invalid-request entry (-32600) with a null id.
inline constexpr int MAX_JSON_DEPTH = 128;
inline constexpr std::size_t MAX_BATCH_LENGTH = 1000;
inline constexpr std::size_t MAX_JSON_VALUES = 1000000;

// Parses and classifies inbound text. Never throws on any input.
JsonRpcInput parseJsonRpc(std::string_view text);

// Classifies one parsed JSON value (an element of a batch or a whole message); params,
// result and error are moved out of it.
JsonRpcEntry classifyJsonRpc(Json value);

// Builders of outbound messages.
Json jsonRpcResult(const Json& id, Json result);
Json jsonRpcError(const Json& id, int code, std::string_view message, const Json& data = nullptr);
Json jsonRpcRequest(const Json& id, std::string_view method, Json params = nullptr);
Json jsonRpcNotification(std::string_view method, Json params = nullptr);

}  // namespace tarnwell::mcp
