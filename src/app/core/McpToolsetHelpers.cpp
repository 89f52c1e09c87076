/*
 * Turns loosely typed JSON tool arguments into C++ values, builds tool results and descriptors,
 * and renders requests and failures as text. The readers share lookup, which folds absent and null
 * into one case, and textForm, which gives other values a text; integers then go through
 * integerArg to narrowNumber or parseInteger. The debug path runs from toolArgs through
 * debugRecord to redacted, which recurses with maskValue and maskArray. Two atomic flags are the
 * mutable state: one decides whether toolArgs logs, the other which transport name the record
 * shows.
 */
#include "app/core/McpToolsetHelpers.h"
#include "app/core/TextUtils.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include "ssh/common/Exceptions.h"

namespace tarnwell::app::McpToolsetHelpers {

namespace {

// Stored with release and loaded with acquire order, so a thread that sees a flag set also sees
// what the setting thread wrote before it.
std::atomic<bool> gDebugRequests{false};
std::atomic<bool> gStdioTransport{false};

// Entries must be in lower case, because isSensitiveKey lowers the key before it searches for
// them.
constexpr std::string_view SENSITIVE[] = {"password", "passphrase", "token", "secret",
                                          "privatekey"};

// Gives null for an absent name, a JSON null and arguments that are not an object, so the readers
// treat all three as "not given". The pointer leads into args and is valid no longer than args is.
const Json* lookup(const Json& args, std::string_view name) {
    if (!args.is_object()) {
        return nullptr;
    }
    auto it = args.find(std::string(name));
    if (it == args.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

// Int sets the bounds shown: for a 32-bit "port" the text ends in "port must lie between
// -2147483648 and 2147483647".
template <class Int>
[[noreturn]] void outOfRange(std::string_view name) {
    throw ssh::IllegalArgumentException("Argument out of range: " + std::string(name) +
                                        " must lie between " +
                                        std::to_string(std::numeric_limits<Int>::min()) + " and " +
                                        std::to_string(std::numeric_limits<Int>::max()));
}

// A number with an integral value is taken as it is or refused: keeping its low bits would
// connect to another port or wait another time than asked. A fraction is cut toward zero and
// clamped. The reader holds an integer beyond 64 bits as a double, so a double without a
// fraction counts as an integer however it was written.
template <class Int>
Int narrowNumber(const Json& v, std::string_view name) {
    constexpr auto MIN = std::numeric_limits<Int>::min();
    constexpr auto MAX = std::numeric_limits<Int>::max();
    // Must come before the signed case: read as int64, 2^63 would turn into -2^63 and pass the
    // 64-bit range check.
    if (v.is_number_unsigned()) {
        const auto value = v.get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(MAX)) {
            outOfRange<Int>(name);
        }
        return static_cast<Int>(value);
    }
    if (v.is_number_integer()) {
        const auto value = v.get<std::int64_t>();
        if (value < MIN || value > MAX) {
            outOfRange<Int>(name);
        }
        return static_cast<Int>(value);
    }
    const double d = v.get<double>();
    // NaN fails each comparison below, so without this test it would fall through to the last line
    // and come out as MAX.
    if (std::isnan(d)) {
        return 0;
    }
    const double cut = std::trunc(d);
    // Both bounds are exact doubles: -2^31 or -2^63, and 2^31 or 2^63 one above the maximum.
    constexpr double LOW = static_cast<double>(MIN);
    // Derived from MIN because the 64-bit MAX, 2^63 - 1, rounds up to 2^63 as a double; testing
    // with <= against that would let 2^63 reach a cast that is undefined for it.
    constexpr double ABOVE = -static_cast<double>(MIN);
    if (cut >= LOW && cut < ABOVE) {
        return static_cast<Int>(cut);
    }
    // No fraction was cut, so this is a whole number out of range, or an infinity. For 32 bits
    // 3000000000.0 is refused here, while 3000000000.5 goes on and is clamped to 2147483647.
    if (cut == d) {
        outOfRange<Int>(name);
    }
    return d < 0 ? MIN : MAX;
}

// Accepts one optional sign followed by ASCII digits, nothing else. The sign is taken off and only
// a minus is put back, since from_chars does not accept a plus: "+42" is parsed as "42", while
// "+-5" fails the digit check.
template <class Int>
Int parseInteger(const std::string& text) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    bool digits = !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
        std::string joined = (negative ? "-" : "") + std::string(s);
        Int value{};
        auto [end, ec] = std::from_chars(joined.data(), joined.data() + joined.size(), value);
        // A value too large for Int sets ec, so "3000000000" read as 32 bits ends in the
        // NumberFormatException below and is not clamped.
        if (ec == std::errc() && end == joined.data() + joined.size()) {
            return value;
        }
    }
    throw ssh::NumberFormatException("For input string: \"" + text + "\"");
}

template <class Int>
Int integerArg(const Json& args, std::string_view name, Int defaultValue) {
    const Json* v = lookup(args, name);
    if (v == nullptr) {
        return defaultValue;
    }
    if (v->is_number()) {
        return narrowNumber<Int>(*v, name);
    }
    // Values that are not numbers go through their text, so the string "42" gives 42, but true
    // becomes "true" and fails to parse. The string "1.5" fails as well, although the number 1.5
    // gives 1.
    std::string text = textForm(*v);
    if (app::text::isBlank(text)) {
        return defaultValue;
    }
    return parseInteger<Int>(text);
}

// Declared ahead because maskArray and maskValue call each other.
Json maskValue(const Json& value);

Json maskArray(const Json& array) {
    Json out = Json::array();
    for (const auto& e : array) {
        out.push_back(maskValue(e));
    }
    return out;
}

// Scalars come back unchanged: whether a value is masked is decided by its key, in redacted.
Json maskValue(const Json& value) {
    if (value.is_object()) {
        return redacted(value);
    }
    if (value.is_array()) {
        return maskArray(value);
    }
    return value;
}

// An absent field gives an empty object, which lets jsonSchema test the definition maps with
// empty(). A null field is present but no object, so it throws, unlike a null argument in lookup.
Json schemaObject(const Json& schema, const char* key) {
    auto it = schema.find(key);
    if (it == schema.end()) {
        return Json::object();
    }
    if (!it->is_object()) {
        throw ssh::IllegalArgumentException(std::string("Schema field must be an object."));
    }
    return *it;
}

// Loops because write may take only part of the text, and retries when a signal interrupts it.
// Other errors end it silently, so a failed debug write does not fail the tool call.
void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

void setDebugRequests(bool on) {
    gDebugRequests.store(on, std::memory_order_release);
}
bool debugRequests() {
    return gDebugRequests.load(std::memory_order_acquire);
}
void setStdioTransport(bool on) {
    gStdioTransport.store(on, std::memory_order_release);
}
bool stdioTransport() {
    return gStdioTransport.load(std::memory_order_acquire);
}

// Strings come back without quotes; serialising them would add quotes and escapes. The readers do
// not reach the null case, since lookup filters null out, but jsonSchema can with a null "type".
std::string textForm(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "true" : "false";
    }
    if (value.is_null()) {
        return "null";
    }
    return mcp::toJsonText(value);
}

std::optional<std::string> stringArg(const Json& args, std::string_view name, bool required) {
    const Json* v = lookup(args, name);
    if (v == nullptr) {
        if (required) {
            throw ssh::IllegalArgumentException("Missing required argument: " + std::string(name));
        }
        return std::nullopt;
    }
    std::string text = textForm(*v);
    // Blank text is refused just for required arguments; an optional "" is returned as it is and
    // stays distinct from nullopt.
    if (required && app::text::isBlank(text)) {
        throw ssh::IllegalArgumentException("Blank argument: " + std::string(name));
    }
    return text;
}

std::int32_t intArg(const Json& args, std::string_view name, std::int32_t defaultValue) {
    return integerArg<std::int32_t>(args, name, defaultValue);
}

std::int64_t longArg(const Json& args, std::string_view name, std::int64_t defaultValue) {
    return integerArg<std::int64_t>(args, name, defaultValue);
}

// The default stands in for a missing value, not for an unusable one: the number 1 and the string
// "yes" both give false even when the default is true.
bool boolArg(const Json& args, std::string_view name, bool defaultValue) {
    const Json* v = lookup(args, name);
    if (v == nullptr) {
        return defaultValue;
    }
    if (v->is_boolean()) {
        return v->get<bool>();
    }
    return v->is_string() && app::text::equalsIgnoreCase(v->get<std::string>(), "true");
}

Json mapArg(const Json& args, std::string_view name) {
    const Json* v = lookup(args, name);
    if (v == nullptr) {
        return Json::object();
    }
    if (!v->is_object()) {
        throw ssh::IllegalArgumentException("Argument must be an object: " + std::string(name));
    }
    return *v;
}

std::string asJson(const Json& value) {
    return mcp::toJsonText(value, 2);
}

mcp::CallToolResult ok(const Json& result) {
    // The explicit copy is an rvalue and so selects the moving overload; passing result itself
    // would call this function again without end.
    return ok(Json(result));
}

mcp::CallToolResult ok(Json&& result) {
    mcp::CallToolResult r;
    // The text has to be made before the next line moves result away.
    r.content.push_back(mcp::content::text(asJson(result)));
    r.structuredContent = std::move(result);
    r.isError = false;
    return r;
}

mcp::CallToolResult ok(Json&& result, std::string adviceIfTooLarge) {
    mcp::CallToolResult r = ok(std::move(result));
    r.adviceIfTooLarge = std::move(adviceIfTooLarge);
    return r;
}

mcp::CallToolResult error(const std::string& message) {
    return mcp::CallToolResult::text(message, true);
}

// Builds a new object from the known fields, so others are dropped. "properties" and "required"
// are filled in when absent: {"type":"object"} comes out with an empty properties object and an
// empty required array.
Json jsonSchema(std::string_view schemaJson) {
    Json schema = Json::parse(schemaJson);  // not JSON at all: the reader's own failure
    if (schema.is_null()) {
        throw ssh::IllegalArgumentException(std::string("Invalid tool schema JSON."));
    }
    if (!schema.is_object()) {
        throw ssh::IllegalArgumentException(std::string("Invalid tool schema JSON."));
    }
    Json out = Json::object();
    if (auto it = schema.find("type"); it != schema.end()) {
        out["type"] = textForm(*it);
    }
    out["properties"] = schemaObject(schema, "properties");
    if (auto it = schema.find("required"); it != schema.end()) {
        if (!it->is_array()) {
            throw ssh::IllegalArgumentException(std::string("Schema field must be an array."));
        }
        out["required"] = *it;
    } else {
        out["required"] = Json::array();
    }
    if (auto it = schema.find("additionalProperties"); it != schema.end()) {
        if (it->is_boolean()) {
            out["additionalProperties"] = it->get<bool>();
        } else {
            // A value that is not a boolean is reduced to one: the text "TRUE" gives true, other
            // content, a nested object included, gives false.
            bool yes = app::text::equalsIgnoreCase(textForm(*it), "true");
            out["additionalProperties"] = yes;
        }
    }
    // Empty definition maps carry nothing and are not announced.
    if (Json defs = schemaObject(schema, "$defs"); !defs.empty()) {
        out["$defs"] = std::move(defs);
    }
    if (Json defs = schemaObject(schema, "definitions"); !defs.empty()) {
        out["definitions"] = std::move(defs);
    }
    return out;
}

mcp::Tool tool(std::string name, std::string description, std::string_view schemaJson) {
    mcp::Tool t;
    t.name = std::move(name);
    t.description = std::move(description);
    t.inputSchema = jsonSchema(schemaJson);
    return t;
}

// Matches anywhere in the key: "GithubToken" is lowered to "githubtoken", which contains "token".
bool isSensitiveKey(std::string_view key) {
    std::string lower = app::text::asciiLower(key);
    for (auto word : SENSITIVE) {
        if (lower.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A sensitive key hides its whole value, whatever its type, without walking into it. Otherwise
// {"auth":{"password":"x"}} keeps "auth" and masks the inner value. Input that is not an object
// gives an empty object.
Json redacted(const Json& args) {
    Json out = Json::object();
    if (!args.is_object()) {
        return out;
    }
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (isSensitiveKey(it.key())) {
            out[it.key()] = std::string(REDACTED);
        } else {
            out[it.key()] = maskValue(it.value());
        }
    }
    return out;
}

std::string debugRecord(std::string_view toolName, const Json& args) {
    std::string record = "[tarnwell-mcp][";
    record += stdioTransport() ? "STDIO" : "HTTP";
    record += "] tool request=";
    record += toolName;
    record += " arguments=";
    record += asJson(redacted(args));
    record += "\n";
    return record;
}

Json toolArgs(const mcp::CallToolRequest& request) {
    // Arguments that are missing or not an object become an empty object, so the caller's required
    // readers report them as missing.
    Json args =
        request.arguments && request.arguments->is_object() ? *request.arguments : Json::object();
    if (debugRequests()) {
        // Goes to standard error because under the stdio transport standard output carries the
        // protocol messages.
        writeAll(STDERR_FILENO, debugRecord(request.name, args));
    }
    return args;
}

namespace {

// What a failure that carries no text at all says, by its kind.
std::string unexplained(const std::exception_ptr& failure) {
    // Compared for the exact kind name, so a kind that is not listed gets the generic sentence
    // with its name in brackets.
    static constexpr std::pair<std::string_view, std::string_view> TEXTS[] = {
        {"EOFException", "Unexpected end of data"},
        {"NumberFormatException", "Number out of range"},
        {"IndexOutOfBoundsException", "Index out of range"},
        {"InvalidSizeException", "Invalid size"},
        {"BufferOverflowException", "Buffer overflow"},
        {"BufferUnderflowException", "Buffer underflow"},
        {"InterruptedException", "The operation was interrupted"},
        {"UnsupportedOperationException", "Unsupported operation"},
        {"IllegalArgumentException", "Invalid argument"},
        {"IllegalStateException", "Invalid state"},
        {"IOException", "I/O error"},
        {"std::bad_alloc", "Out of memory"},
    };
    const std::string kind = ssh::exceptionKindName(failure);
    for (const auto& [name, text] : TEXTS) {
        if (kind == name) {
            return std::string(text);
        }
    }
    return kind.empty() ? std::string("Unknown failure")
                        : "Unexpected failure without a description (" + kind + ")";
}

}  // namespace

// Example: a wrapper whose message is just "EOFException", around an EOFException without text, is
// skipped because its message equals its cause's kind. The cause has no message either, so the
// walk ends there and unexplained returns "Unexpected end of data".
std::string failureMessage(const std::exception_ptr& failure) {
    // A failure raised without a text of its own has none, or shows its cause's kind name: the
    // first real text along the causes says what happened.
    constexpr int MAX_CAUSES = 32;
    // Keeps the deepest failure visited, so the fallback text names the root cause and not its
    // wrapper. The depth limit ends the walk even if the causes form a loop.
    std::exception_ptr last = failure;
    int depth = 0;
    for (auto f = failure; f && depth < MAX_CAUSES; ++depth) {
        last = f;
        auto message = ssh::exceptionMessage(f);
        auto cause = ssh::exceptionCause(f);
        // A foreign failure's what() may be its type's name (std::bad_alloc).
        if (message && !message->empty() && *message != ssh::exceptionKindName(f) &&
            !(cause && *message == ssh::exceptionKindName(cause))) {
            return *message;
        }
        f = std::move(cause);
    }
    return unexplained(last);
}

}  // namespace tarnwell::app::McpToolsetHelpers
