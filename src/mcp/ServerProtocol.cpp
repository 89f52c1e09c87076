/*
 * Turns parsed JSON-RPC input into reply text. Input runs from writeReply through writeEntryReply
 * and writeResponse to answerRequest, which calls dispatch and turns exceptions into error
 * responses; handleText, handle and handleToText lead into the same path. The tool and resource
 * lists and their indexes are built in the constructor and only read afterwards, while state that
 * changes during a conversation lives in the McpSession passed along. Until that session is ready,
 * only ping and initialize can get a result.
 */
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

// Returns its argument and not a copy, so the reference is good only as long as the caller's
// params.
const Json& requireObjectParams(const Json& params) {
    if (!params.is_object()) {
        throw McpError(error_code::INVALID_PARAMS, "Invalid params: an object is required");
    }
    return params;
}

// An absent key and a value of another type give the same error, so callers need not test for
// either.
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

// A member that is too large is left out without an error, so initialize can still succeed. The
// limit holds for each member: three kept keys can add up to 3 * 4096 = 12288 bytes of values.
Json keptMembers(const Json& from, std::initializer_list<const char*> keys) {
    Json kept = Json::object();
    if (!from.is_object())
        return kept;
    for (const char* key : keys) {
        auto it = from.find(key);
        if (it != from.end() && jsonTextSize(*it) <= MAX_KEPT_MEMBER_BYTES)
            kept[key] = *it;
    }
    return kept;
}

// A guess at the length of an answer's text, from its text blocks: a tool's text block mostly
// holds its structured content pretty-printed, which is no shorter than it is compact. One
// allocation of the right size spares a large answer the copies and fresh pages of growing.
std::size_t answerSizeHint(const Json& response) {
    constexpr std::size_t FRAME = 1024;
    const auto result = response.find("result");
    if (result == response.end() || !result->is_object())
        return FRAME;
    const auto blocks = result->find("content");
    if (blocks == result->end() || !blocks->is_array())
        return FRAME;
    std::size_t texts = 0;
    for (const auto& block : *blocks) {
        const auto text = block.find("text");
        if (text != block.end() && text->is_string())
            texts += text->get_ref<const std::string&>().size();
    }
    return FRAME + (result->contains("structuredContent") ? 2 : 1) * (texts + texts / 64);
}

// Gives null when the request has no "_meta".
Json metaOf(const Json& params) {
    auto it = params.find("_meta");
    return it != params.end() ? *it : Json();
}

}  // namespace

ServerProtocol::ServerProtocol(ServerDescription description)
    : description_(std::move(description)) {
    toolsList_ = Json::object();
    toolsList_["tools"] = Json::array();
    // The indexes store positions in the vectors of description_, and callTool and readResource
    // use them to reach the handler, so those vectors must keep their order from here on. The
    // loops read the member because the parameter has been moved from.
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
    // Goes through the text and back, so the caller gets what would be sent, including the message
    // that replaces an oversized tool result.
    auto text = handleToText(session, input);
    if (!text)
        return std::nullopt;
    return Json::parse(*text);
}

std::optional<std::string> ServerProtocol::handleToText(const std::shared_ptr<McpSession>& session,
                                                        const JsonRpcInput& input) const {
    std::string text;
    if (!writeReply(session, input, text))
        return std::nullopt;
    return text;
}

// Appends to out and returns true when there is something to send. On false, out has its earlier
// content again, so a caller may pass a buffer that is already partly filled.
bool ServerProtocol::writeReply(const std::shared_ptr<McpSession>& session,
                                const JsonRpcInput& input, std::string& out) const {
    // Runs before any check, so it also happens for input that is refused or needs no answer.
    session->touch();
    if (!input.isBatch)
        return !input.entries.empty() &&
               writeEntryReply(session, input.entries.front(), false, out);
    const std::string version = session->protocolVersion();
    // The refusal answers the batch as a whole, so its id is null. None of the entries is handled,
    // and notifications among them have no effect either.
    if (!session->ready() || version != BATCH_REVISION) {
        appendJsonText(
            out, jsonRpcError(nullptr, error_code::INVALID_REQUEST,
                              "Invalid Request: JSON-RPC batches are not supported by "
                              "protocol revision " +
                                  (version.empty() ? std::string("(not initialized)") : version)));
        return true;
    }
    const std::size_t start = out.size();
    out.push_back('[');
    bool any = false;
    for (const auto& entry : input.entries) {
        // The mark is taken before the comma, so an entry without an answer loses its comma too.
        // For request, notification, request, the comma written for the notification is cut again
        // and the result is [A,B].
        const std::size_t mark = out.size();
        if (any)
            out.push_back(',');
        if (writeEntryReply(session, entry, true, out)) {
            any = true;
        } else {
            out.resize(mark);
        }
    }
    // A batch of notifications and responses alone gets no reply at all instead of an empty array,
    // so the opening bracket is taken back.
    if (!any) {
        out.resize(start);
        return false;
    }
    out.push_back(']');
    return true;
}

bool ServerProtocol::writeEntryReply(const std::shared_ptr<McpSession>& session,
                                     const JsonRpcEntry& entry, bool inBatch,
                                     std::string& out) const {
    // An entry carries either a prepared error response or a message. The error has to be looked
    // at first, because message is dereferenced without a test.
    if (entry.errorResponse) {
        appendJsonText(out, *entry.errorResponse);
        return true;
    }
    const JsonRpcMessage& message = *entry.message;
    switch (message.kind) {
        case JsonRpcMessage::Kind::Request:
            // The refusal concerns this entry only; the others in the batch are still answered.
            if (inBatch && message.method == "initialize") {
                appendJsonText(out, jsonRpcError(message.id, error_code::INVALID_REQUEST,
                                                 "Invalid Request: initialize must not be part "
                                                 "of a batch"));
                return true;
            }
            writeResponse(session, message, out);
            return true;
        case JsonRpcMessage::Kind::Notification:
            handleNotification(*session, message);
            return false;
        // The client is answering a request that this server sent, such as a ping. The answer goes
        // to the session under its id, and nothing is sent back.
        case JsonRpcMessage::Kind::Response: {
            Json response = Json::object();
            if (!message.error.is_null()) {
                response["error"] = message.error;
            } else {
                response["result"] = message.result;
            }
            session->completeRequest(message.id, response);
            return false;
        }
    }
    return false;
}

// Writes the answer first and measures it afterwards, since the limit applies to the whole message
// as sent. When a tools/call answer is too large, only the text from start on is cut, so earlier
// answers of a batch stay, and a short explanation takes its place. A message of exactly the limit
// passes.
void ServerProtocol::writeResponse(const std::shared_ptr<McpSession>& session,
                                   const JsonRpcMessage& request, std::string& out) const {
    std::string advice;
    const std::size_t start = out.size();
    {
        // The enclosing block frees the response tree before the size is checked, so a large
        // result is not kept as both tree and text while the replacement is built.
        const Json response = answerRequest(session, request, advice);
        out.reserve(start + answerSizeHint(response));
        appendJsonText(out, response);
    }
    const std::size_t size = out.size() - start;
    if (request.method == "tools/call" && size > MAX_TOOL_RESULT_MESSAGE_BYTES) {
        out.resize(start);
        appendJsonText(out, oversizedToolResult(request, size, advice));
    }
}

// Builds a tool result under the request's id and not a JSON-RPC error. The shift by 20 divides by
// 1048576 and rounds down, so a limit of 4194304 would read as 4 MiB. The handler's advice, if it
// gave any, replaces the general hint.
Json ServerProtocol::oversizedToolResult(const JsonRpcMessage& request, std::size_t size,
                                         std::string_view advice) {
    const auto& name =
        request.params.is_object() ? request.params.value("name", "") : std::string();
    return jsonRpcResult(
        request.id,
        CallToolResult::text(
            "The result of " + name + " (" + std::to_string(size) +
                " bytes as sent) exceeds the limit of " +
                std::to_string(MAX_TOOL_RESULT_MESSAGE_BYTES) + " bytes (" +
                std::to_string(MAX_TOOL_RESULT_MESSAGE_BYTES >> 20) + " MiB) for one message; " +
                (advice.empty() ? std::string("ask for less at a time") : std::string(advice)) +
                ".",
            true)
            .toJson());
}

// Exceptions end here: a failing request becomes its own error response, and the rest of a batch
// goes on. McpError is caught first so that its code and data are kept; everything else becomes
// INTERNAL_ERROR.
Json ServerProtocol::answerRequest(const std::shared_ptr<McpSession>& session,
                                   const JsonRpcMessage& request,
                                   std::string& adviceIfTooLarge) const {
    try {
        return jsonRpcResult(request.id, dispatch(session, request, adviceIfTooLarge));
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
        // Ignored while the session is not ready, since a notification cannot be answered with an
        // error.
        if (session.ready())
            session.markClientInitialized();
    }
    // Handlers that wait for long look at their call's cancellation; other notifications
    // carry nothing this server acts on.
    if (message.method == "notifications/cancelled" && message.params.is_object()) {
        auto id = message.params.find("requestId");
        // callTool registers a running call under its request id with beginCall, and the same id
        // is used here to cancel it. Ids of other types are passed over in silence.
        if (id != message.params.end() && (id->is_string() || id->is_number_integer())) {
            session.cancelCall(*id);
        }
    }
}

Json ServerProtocol::dispatch(const std::shared_ptr<McpSession>& session,
                              const JsonRpcMessage& request, std::string& adviceIfTooLarge) const {
    const std::string& method = request.method;
    // ping and initialize come before the two session tests: ping is answered in any state, and
    // initialize has to work on a session that is not ready yet. closed is tested before ready, so
    // an ended session is told that it has ended and not asked to initialize.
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
        return callTool(session, request.id, request.params, adviceIfTooLarge);
    if (method == "resources/list")
        return listResources();
    if (method == "resources/read")
        return readResource(session, request.params);
    // Answered with an empty list and not METHOD_NOT_FOUND, so a client that asks for templates
    // along with resources gets no error.
    if (method == "resources/templates/list") {
        Json result = Json::object();
        result["resourceTemplates"] = Json::array();
        return result;
    }
    throw McpError(error_code::METHOD_NOT_FOUND, "Method not found: " + method);
}

Json ServerProtocol::initializeResult(std::string_view protocolVersion) const {
    Json capabilities = Json::object();
    // The lists are fixed in the constructor, so no change notices are offered.
    capabilities["tools"] = Json{{"listChanged", false}};
    capabilities["resources"] = Json{{"subscribe", false}, {"listChanged", false}};
    Json result = Json::object();
    result["protocolVersion"] = std::string(protocolVersion);
    result["capabilities"] = std::move(capabilities);
    result["serverInfo"] = Json{{"name", description_.name()}, {"version", description_.version()}};
    // Left out when no instructions were set; an empty text that was set is still sent.
    if (description_.instructions())
        result["instructions"] = *description_.instructions();
    return result;
}

Json ServerProtocol::initialize(McpSession& session, const Json& params) const {
    const Json& p = requireObjectParams(params);
    const std::string requested = requireString(p, "protocolVersion");
    // An unsupported revision is not an error: the reply names the latest one instead, and the
    // client decides whether to go on with it.
    const std::string negotiated =
        isSupportedProtocolVersion(requested) ? requested : std::string(LATEST_PROTOCOL_VERSION);
    // contains comes first because operator[] on a const JSON object requires the key to exist. A
    // missing clientInfo stays null, while missing capabilities become an empty object.
    Json clientInfo = p.contains("clientInfo")
                          ? keptMembers(p["clientInfo"], {"name", "title", "version"})
                          : Json();
    Json capabilities =
        p.contains("capabilities")
            ? keptMembers(p["capabilities"], {"roots", "sampling", "elicitation", "experimental"})
            : Json::object();
    // The return value decides, with no separate test beforehand, so a repeated initialize is
    // refused here. closed only chooses the message.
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

// Checks run from the outside in: params, tool name, shape of the arguments, then the schema. The
// first three throw and become JSON-RPC errors, while schema violations come back as a tool
// result, which the model that made the call can read and correct.
Json ServerProtocol::callTool(const std::shared_ptr<McpSession>& session, const Json& id,
                              const Json& params, std::string& adviceIfTooLarge) const {
    const Json& p = requireObjectParams(params);
    CallToolRequest request;
    request.name = requireString(p, "name");
    auto found = toolIndex_.find(request.name);
    if (found == toolIndex_.end()) {
        throw McpError(error_code::INVALID_PARAMS, "Unknown tool: " + request.name);
    }
    auto argumentsIt = p.find("arguments");
    // null counts as no arguments. request.arguments then stays empty, so the handler can tell
    // this from an empty object.
    if (argumentsIt != p.end() && !argumentsIt->is_null()) {
        if (!argumentsIt->is_object()) {
            throw McpError(error_code::INVALID_PARAMS,
                           "Invalid params: \"arguments\" must be an object");
        }
        request.arguments = *argumentsIt;
    }
    request.meta = metaOf(p);
    const ToolRegistration& registration = description_.tools()[found->second];

    // Missing arguments are validated as {}, so a tool that requires path still reports "$:
    // required property 'path' not found".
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
    // Ends the call from a destructor, so this also happens when the handler throws. It holds
    // references only and is declared after cancellation, so it is destroyed while that still
    // exists. scope is declared later still and therefore ends before endCall runs.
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
    CallToolResult result = registration.handler(exchange, request);
    // Taken out before toJson consumes the result; writeResponse uses it only if the text turns
    // out too large. It stays empty when the handler throws.
    adviceIfTooLarge = std::move(result.adviceIfTooLarge);
    return std::move(result).toJson();
}

Json ServerProtocol::listResources() const {
    return resourcesList_;
}

// Follows callTool in its checks, but registers no call for cancellation, and the size limit in
// writeResponse does not apply to it. What the handler throws goes up to answerRequest.
Json ServerProtocol::readResource(const std::shared_ptr<McpSession>& session,
                                  const Json& params) const {
    const Json& p = requireObjectParams(params);
    ReadResourceRequest request;
    request.uri = requireString(p, "uri");
    request.meta = metaOf(p);
    auto found = resourceIndex_.find(request.uri);
    if (found == resourceIndex_.end()) {
        // The URI is repeated in the error's data, so a client can read it without taking the
        // message apart.
        throw McpError(error_code::RESOURCE_NOT_FOUND, "Resource not found: " + request.uri,
                       Json{{"uri", request.uri}});
    }
    ServerExchange exchange(session);
    return description_.resources()[found->second].handler(exchange, request).toJson();
}

}  // namespace tarnwell::mcp
