/*
 * Turns inbound JSON-RPC text into classified entries and builds outbound messages. parseJsonRpc
 * feeds the text through BoundedDomReader, which builds the value while counting against the
 * bounds, then hands the whole value, or each element of a batch, to classifyJsonRpc. An entry
 * holds either a message or a ready error response, so a bad batch element does not disturb its
 * neighbours. The builders insert members in the order they are to be written, since Json keeps
 * that order.
 */
#include "mcp/JsonRpc.h"

#include "mcp/McpError.h"

namespace tarnwell::mcp {

namespace {

// The library counts unsigned numbers as integers too, while 1.0 parses as a float and is refused,
// as are null and booleans.
bool isValidId(const Json& id) {
    return id.is_string() || id.is_number_integer();
}

JsonRpcEntry invalid(const Json& id, std::string_view detail) {
    std::string message = "Invalid Request: ";
    message += detail;
    return {std::nullopt, jsonRpcError(id, error_code::INVALID_REQUEST, message)};
}

}  // namespace

// The first failed check decides the error: version, then method, then result or error. The
// iterators point into value, which this function owns, so large members are moved out without a
// copy.
JsonRpcEntry classifyJsonRpc(Json value) {
    if (!value.is_object()) {
        return invalid(nullptr, "a message must be a JSON object");
    }
    Json id = nullptr;
    auto idIt = value.find("id");
    const bool hasId = idIt != value.end();
    // Only a valid id is echoed in errors: {"id":7} without "jsonrpc" is answered with id 7,
    // {"id":1.5} with null.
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
        // The presence of the member counts, not its value: "id":null beside a method is refused
        // here instead of passing as a notification.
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
            message.params = std::move(*paramsIt);
        }
        return {std::move(message), std::nullopt};
    }

    auto resultIt = value.find("result");
    auto errorIt = value.find("error");
    const bool hasResult = resultIt != value.end();
    const bool hasError = errorIt != value.end();
    // Equality catches two cases at once: neither member present, or both, as in
    // {"id":7,"result":1,"error":{}}.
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
        message.result = std::move(*resultIt);
    } else {
        message.error = std::move(*errorIt);
    }
    return {std::move(message), std::nullopt};
}

namespace {

// Builds the value as the library's own DOM reader does, and stops at the first bound
// crossed: nested data is copied and destroyed recursively and every value costs memory, so
// both are bounded before the value exists. (The library's callback reader rescans a
// container at each member's end, quadratic in a long array.)
class BoundedDomReader {
  public:
    // With false the DOM reader records an error instead of throwing, and failed() reads it.
    explicit BoundedDomReader(Json& result) : dom_(result, false) {}

    const char* crossed() const { return crossed_; }
    bool failed() const { return crossed_ || dom_.is_errored(); }

    bool null() { return scalar() && dom_.null(); }
    bool boolean(bool v) { return scalar() && dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return scalar() && dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return scalar() && dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) {
        return scalar() && dom_.number_float(v, s);
    }
    bool string(Json::string_t& v) { return scalar() && dom_.string(v); }
    bool binary(Json::binary_t& v) { return scalar() && dom_.binary(v); }
    bool start_object(std::size_t n) { return open(false) && dom_.start_object(n); }
    bool key(Json::string_t& v) { return dom_.key(v); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return open(true) && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
        return dom_.parse_error(position, token, e);
    }

  private:
    // Counts one value, container or scalar, before it is built; object keys are not counted.
    // [1,[2]] makes four values: the outer array, 1, the inner array and 2. At depth 1 under a
    // top-level array the value is also a batch element, so the same text has a batch length of 2.
    bool element() {
        if (++values_ > MAX_JSON_VALUES)
            return cross("more than 1000000 values in one message");
        if (depth_ == 1 && topIsArray_ && ++batchLength_ > MAX_BATCH_LENGTH)
            return cross("a batch holds at most 1000 messages");
        return true;
    }
    bool scalar() { return element(); }
    // The container first counts as an element at its parent's depth and only then raises depth_,
    // so the outermost one sees depth 0 and sets topIsArray_. The 128th level is accepted, the
    // 129th refused.
    bool open(bool array) {
        if (!element())
            return false;
        if (depth_ == 0)
            topIsArray_ = array;
        if (++depth_ > MAX_JSON_DEPTH)
            return cross("nested deeper than 128 levels");
        return true;
    }
    // Returning false makes sax_parse stop at once, and crossed_ tells this stop from a syntax
    // error.
    bool cross(const char* detail) {
        crossed_ = detail;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    int depth_ = 0;
    std::size_t values_ = 0;
    std::size_t batchLength_ = 0;
    bool topIsArray_ = false;
    const char* crossed_ = nullptr;
};

}  // namespace

JsonRpcInput parseJsonRpc(std::string_view text) {
    JsonRpcInput input;
    Json value;
    BoundedDomReader reader(value);
    Json::sax_parse(text.begin(), text.end(), &reader);
    // Tested before failed(), which is also true here: a crossed bound is an invalid request
    // (-32600), not a parse error (-32700).
    if (reader.crossed()) {
        input.entries.push_back(invalid(nullptr, reader.crossed()));
        return input;
    }
    // A syntax error can leave a partly built value behind; it is discarded so that it is not
    // classified.
    if (reader.failed())
        value = Json(Json::value_t::discarded);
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
        // Set for a one-element array too, so [x] stays distinct from x.
        input.isBatch = true;
        input.entries.reserve(value.size());
        for (auto& element : value) {
            input.entries.push_back(classifyJsonRpc(std::move(element)));
        }
        return input;
    }
    input.entries.push_back(classifyJsonRpc(std::move(value)));
    return input;
}

Json jsonRpcResult(const Json& id, Json result) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["result"] = std::move(result);
    return message;
}

// A null id is still written, as "id":null, whereas null data is left out.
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

// Null params add no member; an empty object is written as {}.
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
