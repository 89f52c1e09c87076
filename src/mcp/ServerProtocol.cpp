#include "mcp/ServerProtocol.h"

#include "mcp/McpError.h"
#include "mcp/SchemaValidator.h"

namespace tarnwell::mcp {

namespace {

// Revision that requires JSON-RPC batches; every other one refuses them.
constexpr std::string_view BATCH_REVISION = "2025-03-26";

Json errorResponse(const Json& id, const McpError& e) {
    return jsonRpcError(id, e.code(), e.what(), e.data());
}

const Json& requireObjectParams(const Json& params) {
    if (!params.is_object()) {
        throw McpError(error_code::INVALID_PARAMS, "Invalid params: an object is required");
    }
    return params;
}

std::string requireString(const Json& params, const char* key) {
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) {
        throw McpError(error_code::INVALID_PARAMS,
                       std::string("Invalid params: \"") + key + "\" must be a string");
    }
    return it->get<std::string>();
}

// What a session keeps of the client's own description: the members a server can act on,
// each only when small. A client may send megabytes here, and sessions live for long.
constexpr std::size_t MAX_KEPT_MEMBER_BYTES = 4096;

Json keptMembers(const Json& from, std::initializer_list<const char*> keys) {
    Json kept = Json::object();
    if (!from.is_object())
        return kept;
    for (const char* key : keys) {
        auto it = from.find(key);
        if (it != from.end() && toJsonText(*it).size() <= MAX_KEPT_MEMBER_BYTES)
            kept[key] = *it;
    }
    return kept;
}

Json metaOf(const Json& params) {
    auto it = params.find("_meta");
    return it != params.end() ? *it : Json();
}

}  // namespace

ServerProtocol::ServerProtocol(ServerDescription description)
    : description_(std::move(description)) {
    toolsList_ = Json::object();
    toolsList_["tools"] = Json::array();
    for (std::size_t i = 0; i < description_.tools().size(); ++i) {
        const auto& tool = description_.tools()[i].tool;
        toolsList_["tools"].push_back(tool.toJson());
        toolIndex_.emplace(tool.name, i);
    }
    resourcesList_ = Json::object();
    resourcesList_["resources"] = Json::array();
    for (std::size_t i = 0; i < description_.resources().size(); ++i) {
        const auto& resource = description_.resources()[i].resource;
        resourcesList_["resources"].push_back(resource.toJson());
        resourceIndex_.emplace(resource.uri, i);
    }
}

std::shared_ptr<McpSession> ServerProtocol::newSession(std::string id, MessageSink sink) const {
    return std::make_shared<McpSession>(std::move(id), std::move(sink),
                                        description_.requestTimeout());
}

std::optional<Json> ServerProtocol::handleText(const std::shared_ptr<McpSession>& session,
                                               std::string_view text) const {
    return handle(session, parseJsonRpc(text));
}

std::optional<Json> ServerProtocol::handle(const std::shared_ptr<McpSession>& session,
                                           const JsonRpcInput& input) const {
    session->touch();
    auto handleEntry = [&](const JsonRpcEntry& entry, bool inBatch) -> std::optional<Json> {
        if (entry.errorResponse)
            return entry.errorResponse;
        const JsonRpcMessage& message = *entry.message;
        switch (message.kind) {
            case JsonRpcMessage::Kind::Request:
                if (inBatch && message.method == "initialize") {
                    return jsonRpcError(message.id, error_code::INVALID_REQUEST,
                                        "Invalid Request: initialize must not be part of a batch");
                }
                return handleRequest(session, message);
            case JsonRpcMessage::Kind::Notification:
                handleNotification(*session, message);
                return std::nullopt;
            case JsonRpcMessage::Kind::Response: {
                Json response = Json::object();
                if (!message.error.is_null()) {
                    response["error"] = message.error;
                } else {
                    response["result"] = message.result;
                }
                session->completeRequest(message.id, response);
                return std::nullopt;
            }
        }
        return std::nullopt;
    };

    if (!input.isBatch) {
        if (input.entries.empty())
            return std::nullopt;
        return handleEntry(input.entries.front(), false);
    }
    const std::string version = session->protocolVersion();
    if (!session->ready() || version != BATCH_REVISION) {
        return jsonRpcError(nullptr, error_code::INVALID_REQUEST,
                            "Invalid Request: JSON-RPC batches are not supported by protocol "
                            "revision " +
                                (version.empty() ? std::string("(not initialized)") : version));
    }
    Json replies = Json::array();
    for (const auto& entry : input.entries) {
        if (auto reply = handleEntry(entry, true))
            replies.push_back(std::move(*reply));
    }
    if (replies.empty())
        return std::nullopt;
    return replies;
}

Json ServerProtocol::handleRequest(const std::shared_ptr<McpSession>& session,
                                   const JsonRpcMessage& request) const {
    Json response = answerRequest(session, request);
    if (request.method == "tools/call") {
        const std::size_t size = jsonTextSize(response);
        if (size > MAX_TOOL_RESULT_MESSAGE_BYTES)
            response = oversizedToolResult(request, size);
    }
    return response;
}

std::optional<std::string> ServerProtocol::handleToText(const std::shared_ptr<McpSession>& session,
                                                        const JsonRpcInput& input) const {
    const JsonRpcEntry* entry = !input.isBatch && input.entries.size() == 1
                                    ? &input.entries.front()
                                    : nullptr;
    if (entry && !entry->errorResponse && entry->message->kind == JsonRpcMessage::Kind::Request &&
        entry->message->method == "tools/call") {
        session->touch();
        std::string text = toJsonText(answerRequest(session, *entry->message));
        if (text.size() > MAX_TOOL_RESULT_MESSAGE_BYTES)
            text = toJsonText(oversizedToolResult(*entry->message, text.size()));
        return text;
    }
    auto reply = handle(session, input);
    if (!reply)
        return std::nullopt;
    return toJsonText(*reply);
}

Json ServerProtocol::oversizedToolResult(const JsonRpcMessage& request, std::size_t size) {
    const auto& name =
        request.params.is_object() ? request.params.value("name", "") : std::string();
    return jsonRpcResult(
        request.id,
        CallToolResult::text("The result of " + name + " (" + std::to_string(size) +
                                 " bytes as sent) exceeds the limit of " +
                                 std::to_string(MAX_TOOL_RESULT_MESSAGE_BYTES) +
                                 " bytes for one message; ask for less at a time.",
                             true)
            .toJson());
}

Json ServerProtocol::answerRequest(const std::shared_ptr<McpSession>& session,
                                   const JsonRpcMessage& request) const {
    try {
        return jsonRpcResult(request.id, dispatch(session, request));
    } catch (const McpError& e) {
        return errorResponse(request.id, e);
    } catch (const std::exception& e) {
        return jsonRpcError(request.id, error_code::INTERNAL_ERROR, e.what());
    } catch (...) {
        return jsonRpcError(request.id, error_code::INTERNAL_ERROR, "Internal error");
    }
}

void ServerProtocol::handleNotification(McpSession& session, const JsonRpcMessage& message) const {
    if (message.method == "notifications/initialized") {
        if (session.ready())
            session.markClientInitialized();
    }
    // Handlers that wait for long look at their call's cancellation; other notifications
    // carry nothing this server acts on.
    if (message.method == "notifications/cancelled" && message.params.is_object()) {
        auto id = message.params.find("requestId");
        if (id != message.params.end() && (id->is_string() || id->is_number_integer())) {
            session.cancelCall(*id);
        }
    }
}

Json ServerProtocol::dispatch(const std::shared_ptr<McpSession>& session,
                              const JsonRpcMessage& request) const {
    const std::string& method = request.method;
    if (method == "ping")
        return Json::object();
    if (method == "initialize")
        return initialize(*session, request.params);
    if (session->closed()) {
        throw McpError(error_code::INVALID_REQUEST, "Invalid Request: the session has ended");
    }
    if (!session->ready()) {
        throw McpError(error_code::INVALID_REQUEST,
                       "Invalid Request: the session is not initialized; send initialize first");
    }
    if (method == "tools/list")
        return listTools();
    if (method == "tools/call")
        return callTool(session, request.id, request.params);
    if (method == "resources/list")
        return listResources();
    if (method == "resources/read")
        return readResource(session, request.params);
    if (method == "resources/templates/list") {
        Json result = Json::object();
        result["resourceTemplates"] = Json::array();
        return result;
    }
    throw McpError(error_code::METHOD_NOT_FOUND, "Method not found: " + method);
}

Json ServerProtocol::initializeResult(std::string_view protocolVersion) const {
    Json capabilities = Json::object();
    capabilities["tools"] = Json{{"listChanged", false}};
    capabilities["resources"] = Json{{"subscribe", false}, {"listChanged", false}};
    Json result = Json::object();
    result["protocolVersion"] = std::string(protocolVersion);
    result["capabilities"] = std::move(capabilities);
    result["serverInfo"] = Json{{"name", description_.name()}, {"version", description_.version()}};
    if (description_.instructions())
        result["instructions"] = *description_.instructions();
    return result;
}

Json ServerProtocol::initialize(McpSession& session, const Json& params) const {
    const Json& p = requireObjectParams(params);
    const std::string requested = requireString(p, "protocolVersion");
    const std::string negotiated =
        isSupportedProtocolVersion(requested) ? requested : std::string(LATEST_PROTOCOL_VERSION);
    Json clientInfo = p.contains("clientInfo")
                          ? keptMembers(p["clientInfo"], {"name", "title", "version"})
                          : Json();
    Json capabilities =
        p.contains("capabilities")
            ? keptMembers(p["capabilities"], {"roots", "sampling", "elicitation", "experimental"})
            : Json::object();
    if (!session.markInitialized(negotiated, std::move(clientInfo), std::move(capabilities))) {
        throw McpError(error_code::INVALID_REQUEST,
                       session.closed() ? "Invalid Request: the session has ended"
                                        : "Invalid Request: the session is already initialized");
    }
    return initializeResult(negotiated);
}

Json ServerProtocol::listTools() const {
    return toolsList_;
}

Json ServerProtocol::callTool(const std::shared_ptr<McpSession>& session, const Json& id,
                              const Json& params) const {
    const Json& p = requireObjectParams(params);
    CallToolRequest request;
    request.name = requireString(p, "name");
    auto found = toolIndex_.find(request.name);
    if (found == toolIndex_.end()) {
        throw McpError(error_code::INVALID_PARAMS, "Unknown tool: " + request.name);
    }
    auto argumentsIt = p.find("arguments");
    if (argumentsIt != p.end() && !argumentsIt->is_null()) {
        if (!argumentsIt->is_object()) {
            throw McpError(error_code::INVALID_PARAMS,
                           "Invalid params: \"arguments\" must be an object");
        }
        request.arguments = *argumentsIt;
    }
    request.meta = metaOf(p);
    const ToolRegistration& registration = description_.tools()[found->second];

    static const Json EMPTY_ARGUMENTS = Json::object();
    const auto violations = validateJsonSchema(
        registration.tool.inputSchema, request.arguments ? *request.arguments : EMPTY_ARGUMENTS);
    if (!violations.empty()) {
        return CallToolResult::text("Tool (" + request.name + ") input validation failed: " +
                                        describeViolations(violations),
                                    true)
            .toJson();
    }
    ServerExchange exchange(session);
    auto cancellation = session ? session->beginCall(id) : std::make_shared<CallCancellation>();
    struct CallEnd {
        const std::shared_ptr<McpSession>& session;
        const Json& id;
        const std::shared_ptr<CallCancellation>& cancellation;
        ~CallEnd() {
            if (session) {
                session->endCall(id, cancellation);
            }
        }
    } end{session, id, cancellation};
    CallCancellation::Scope scope(cancellation);
    return registration.handler(exchange, request).toJson();
}

Json ServerProtocol::listResources() const {
    return resourcesList_;
}

Json ServerProtocol::readResource(const std::shared_ptr<McpSession>& session,
                                  const Json& params) const {
    const Json& p = requireObjectParams(params);
    ReadResourceRequest request;
    request.uri = requireString(p, "uri");
    request.meta = metaOf(p);
    auto found = resourceIndex_.find(request.uri);
    if (found == resourceIndex_.end()) {
        throw McpError(error_code::RESOURCE_NOT_FOUND, "Resource not found: " + request.uri,
                       Json{{"uri", request.uri}});
    }
    ServerExchange exchange(session);
    return description_.resources()[found->second].handler(exchange, request).toJson();
}

}  // namespace tarnwell::mcp
