#include "mcp/JsonRpc.h"

#include "mcp/McpError.h"

namespace tarnwell::mcp {

namespace {

bool isValidId(const Json& id) {
    return id.is_string() || id.is_number_integer();
}

JsonRpcEntry invalid(const Json& id, std::string_view detail) {
    std::string message = "Invalid Request: ";
    message += detail;
    return {std::nullopt, jsonRpcError(id, error_code::INVALID_REQUEST, message)};
}

}  // namespace

JsonRpcEntry classifyJsonRpc(const Json& value) {
    if (!value.is_object()) {
        return invalid(nullptr, "a message must be a JSON object");
    }
    Json id = nullptr;
    auto idIt = value.find("id");
    const bool hasId = idIt != value.end();
    if (hasId && isValidId(*idIt)) {
        id = *idIt;
    }
    auto versionIt = value.find("jsonrpc");
    if (versionIt == value.end() || !versionIt->is_string() || *versionIt != "2.0") {
        return invalid(id, "\"jsonrpc\" must be \"2.0\"");
    }

    JsonRpcMessage message;
    auto methodIt = value.find("method");
    if (methodIt != value.end()) {
        if (!methodIt->is_string()) {
            return invalid(id, "\"method\" must be a string");
        }
        if (hasId && !isValidId(*idIt)) {
            return invalid(nullptr, "\"id\" must be a string or an integer");
        }
        message.kind = hasId ? JsonRpcMessage::Kind::Request : JsonRpcMessage::Kind::Notification;
        message.id = id;
        message.method = methodIt->get<std::string>();
        auto paramsIt = value.find("params");
        if (paramsIt != value.end() && !paramsIt->is_null()) {
            if (!paramsIt->is_object() && !paramsIt->is_array()) {
                return invalid(id, "\"params\" must be an object or an array");
            }
            message.params = *paramsIt;
        }
        return {std::move(message), std::nullopt};
    }

    auto resultIt = value.find("result");
    auto errorIt = value.find("error");
    const bool hasResult = resultIt != value.end();
    const bool hasError = errorIt != value.end();
    if (hasResult == hasError || !hasId) {
        return invalid(id, "a message needs \"method\", or \"id\" with \"result\" or \"error\"");
    }
    if (hasError && !errorIt->is_object()) {
        return invalid(id, "\"error\" must be an object");
    }
    // A peer's error response to a message it could not read carries a null id.
    if (!isValidId(*idIt) && !(hasError && idIt->is_null())) {
        return invalid(nullptr, "\"id\" must be a string or an integer");
    }
    message.kind = JsonRpcMessage::Kind::Response;
    message.id = *idIt;
    if (hasResult) {
        message.result = *resultIt;
    } else {
        message.error = *errorIt;
    }
    return {std::move(message), std::nullopt};
}

JsonRpcInput parseJsonRpc(std::string_view text) {
    JsonRpcInput input;
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) {
        input.entries.push_back(
            {std::nullopt, jsonRpcError(nullptr, error_code::PARSE_ERROR, "Parse error")});
        return input;
    }
    if (value.is_array()) {
        if (value.empty()) {
            input.entries.push_back(invalid(nullptr, "an empty batch"));
            return input;
        }
        input.isBatch = true;
        input.entries.reserve(value.size());
        for (const auto& element : value) {
            input.entries.push_back(classifyJsonRpc(element));
        }
        return input;
    }
    input.entries.push_back(classifyJsonRpc(value));
    return input;
}

Json jsonRpcResult(const Json& id, Json result) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["result"] = std::move(result);
    return message;
}

Json jsonRpcError(const Json& id, int code, std::string_view message, const Json& data) {
    Json error = Json::object();
    error["code"] = code;
    error["message"] = std::string(message);
    if (!data.is_null()) {
        error["data"] = data;
    }
    Json response = Json::object();
    response["jsonrpc"] = "2.0";
    response["id"] = id;
    response["error"] = std::move(error);
    return response;
}

Json jsonRpcRequest(const Json& id, std::string_view method, Json params) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["method"] = std::string(method);
    if (!params.is_null()) {
        message["params"] = std::move(params);
    }
    return message;
}

Json jsonRpcNotification(std::string_view method, Json params) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = std::string(method);
    if (!params.is_null()) {
        message["params"] = std::move(params);
    }
    return message;
}

}  // namespace tarnwell::mcp
