/*
 * Walks a schema and a value together and collects a readable message for each mismatch, up to a
 * fixed number. Validator holds only a reference to the message list. Its validate handles one
 * pair of schema and value and is called again, through checkObject and checkArray, for members
 * and elements, with a longer path and a depth one higher. The type is checked first, and the
 * other checks run only when it fits. Keywords whose own value has the wrong kind are mostly
 * ignored, so a malformed schema loosens the check and does not fail it.
 */
#include "mcp/SchemaValidator.h"

#include <cmath>
#include <cstdint>
#include <string_view>

namespace tarnwell::mcp {

namespace {

// The root is depth 0, so a value at depth 64 is still checked and one at depth 65 is reported.
// This bounds the recursion of validate.
constexpr int MAX_DEPTH = 64;
// Once the list holds this many messages, add drops further ones and validate returns at once, so
// the rest of a large input is not examined in depth.
constexpr std::size_t MAX_VIOLATIONS = 50;

// Names the type for messages only; matchesType decides what fits. A float is called number even
// when it is 3.0, which matchesType accepts as an integer. The value 3.5 against "integer" reads
// "number found, integer expected".
const char* typeName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer";
        case Json::value_t::number_float:
            return "number";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "array";
        case Json::value_t::object:
            return "object";
        default:
            return "unknown";
    }
}

bool isIntegral(const Json& value) {
    // True for signed and unsigned storage alike.
    if (value.is_number_integer()) {
        return true;
    }
    if (value.is_number_float()) {
        // JSON Schema counts 3.0 as an integer: the test is the value, not the notation.
        const double d = value.get<double>();
        // Infinity equals its own floor, so it has to be ruled out first. 3.0 passes, while 3.5
        // fails because its floor is 3.
        return std::isfinite(d) && std::floor(d) == d;
    }
    return false;
}

bool matchesType(const Json& value, std::string_view type) {
    if (type == "integer")
        return isIntegral(value);
    if (type == "number")
        return value.is_number();
    if (type == "string")
        return value.is_string();
    if (type == "boolean")
        return value.is_boolean();
    if (type == "object")
        return value.is_object();
    if (type == "array")
        return value.is_array();
    if (type == "null")
        return value.is_null();
    return true;  // an unknown type name constrains nothing
}

// Compares two JSON numbers exactly when both are integers.
int compareNumbers(const Json& a, const Json& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        // __int128 holds the full range of both int64 and uint64, so -1 compares as smaller than
        // 18446744073709551615. A cast to either 64-bit type would change one of the two.
        auto wide = [](const Json& n) -> __int128 {
            if (n.is_number_unsigned())
                return static_cast<__int128>(n.get<std::uint64_t>());
            return static_cast<__int128>(n.get<std::int64_t>());
        };
        const __int128 x = wide(a);
        const __int128 y = wide(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // Reached when at least one side is a float. Integers beyond 2^53 may be rounded here:
    // 9007199254740993 and 9007199254740992.0 compare as equal.
    const double x = a.get<double>();
    const double y = b.get<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
}

std::string numberText(const Json& n) {
    return toJsonText(n);
}

// Counts the bytes of UTF-8 text that are not continuation bytes (10xxxxxx), so a character counts
// once whatever its length. "é" is C3 A9: C3 & C0 is C0 and counts, A9 & C0 is 80 and does not.
std::size_t codePoints(const std::string& s) {
    std::size_t count = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

class Validator {
  public:
    explicit Validator(std::vector<std::string>& out) : out_(out) {}

    void validate(const Json& schema, const Json& value, const std::string& path, int depth) {
        if (out_.size() >= MAX_VIOLATIONS)
            return;
        // A boolean schema is settled before the depth test, so true accepts a value at any depth.
        // The object test after it is what allows the later checks to call find on the schema.
        if (schema.is_boolean()) {
            if (!schema.get<bool>())
                add(path, "is not allowed by the schema");
            return;
        }
        if (!schema.is_object())
            return;
        if (depth > MAX_DEPTH) {
            add(path, "is nested too deeply to be checked");
            return;
        }
        // A wrong type gives one message and ends the check, so a string in place of a number does
        // not also fail enum or the bounds.
        if (!checkType(schema, value, path))
            return;
        checkEnum(schema, value, path);
        if (value.is_number())
            checkNumber(schema, value, path);
        if (value.is_string())
            checkString(schema, value, path);
        if (value.is_object())
            checkObject(schema, value, path, depth);
        if (value.is_array())
            checkArray(schema, value, path, depth);
    }

  private:
    void add(const std::string& path, const std::string& message) {
        if (out_.size() < MAX_VIOLATIONS)
            out_.push_back(path + ": " + message);
    }

    // A list of types fits when one of its names fits, and expected gathers the names for the
    // message, as in "string, null". Entries that are not strings are skipped, and a list without
    // any names constrains nothing.
    bool checkType(const Json& schema, const Json& value, const std::string& path) {
        auto it = schema.find("type");
        if (it == schema.end())
            return true;
        std::string expected;
        bool ok = false;
        if (it->is_string()) {
            expected = it->get<std::string>();
            ok = matchesType(value, expected);
        } else if (it->is_array()) {
            bool any = false;
            for (const auto& t : *it) {
                if (!t.is_string())
                    continue;
                if (any)
                    expected += ", ";
                expected += t.get<std::string>();
                any = true;
                ok = ok || matchesType(value, t.get<std::string>());
            }
            if (!any)
                ok = true;
        } else {
            ok = true;
        }
        if (!ok)
            add(path, std::string(typeName(value)) + " found, " + expected + " expected");
        return ok;
    }

    void checkEnum(const Json& schema, const Json& value, const std::string& path) {
        auto it = schema.find("enum");
        if (it != schema.end() && it->is_array()) {
            bool found = false;
            for (const auto& candidate : *it) {
                // JSON equality compares numbers by value, so 1 matches 1.0, and compares arrays
                // and objects by their whole content.
                if (candidate == value) {
                    found = true;
                    break;
                }
            }
            if (!found) {
                add(path, "does not have a value in the enumeration " + toJsonText(*it));
            }
        }
        // Tested apart from enum, so a value that breaks both gets two messages.
        auto constIt = schema.find("const");
        if (constIt != schema.end() && !(*constIt == value)) {
            add(path, "must be the constant value " + toJsonText(*constIt));
        }
    }

    void checkNumber(const Json& schema, const Json& value, const std::string& path) {
        // compareNumbers gives -1, 0 or 1 for a value below, equal to or above the limit, and
        // violates says which of these break the rule. With limit 5 and value 5 the result is 0:
        // minimum passes, exclusiveMinimum fails.
        auto bound = [&](const char* key, auto violates, const char* text) {
            auto it = schema.find(key);
            if (it != schema.end() && it->is_number() && violates(compareNumbers(value, *it))) {
                add(path, std::string(text) + numberText(*it));
            }
        };
        bound(
            "minimum", [](int c) { return c < 0; }, "must have a minimum value of ");
        bound(
            "maximum", [](int c) { return c > 0; }, "must have a maximum value of ");
        bound(
            "exclusiveMinimum", [](int c) { return c <= 0; },
            "must have an exclusive minimum value of ");
        bound(
            "exclusiveMaximum", [](int c) { return c >= 0; },
            "must have an exclusive maximum value of ");
    }

    void checkString(const Json& schema, const Json& value, const std::string& path) {
        const std::size_t length = codePoints(value.get_ref<const std::string&>());
        // A length limit counts only when it is a non-negative integer. The sign is tested before
        // the cast, since -1 cast to unsigned would become a huge minimum that no string could
        // reach.
        auto it = schema.find("minLength");
        if (it != schema.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
            length < static_cast<std::uint64_t>(it->get<std::int64_t>())) {
            add(path, "must be at least " + numberText(*it) + " characters long");
        }
        it = schema.find("maxLength");
        if (it != schema.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
            length > static_cast<std::uint64_t>(it->get<std::int64_t>())) {
            add(path, "must be at most " + numberText(*it) + " characters long");
        }
    }

    void checkObject(const Json& schema, const Json& value, const std::string& path, int depth) {
        auto requiredIt = schema.find("required");
        if (requiredIt != schema.end() && requiredIt->is_array()) {
            for (const auto& name : *requiredIt) {
                // Missing members are noticed only here, because the loop further down walks the
                // members of the value and not those of the schema.
                if (name.is_string() && !value.contains(name.get<std::string>())) {
                    add(path, "required property '" + name.get<std::string>() + "' not found");
                }
            }
        }
        auto propertiesIt = schema.find("properties");
        const bool hasProperties = propertiesIt != schema.end() && propertiesIt->is_object();
        auto additionalIt = schema.find("additionalProperties");
        const Json* additional =
            additionalIt != schema.end() ? &*additionalIt : static_cast<const Json*>(nullptr);
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string childPath = path + "." + it.key();
            if (hasProperties) {
                // A declared member is checked by its own schema alone; the continue keeps
                // "additionalProperties": false from rejecting it.
                auto declared = propertiesIt->find(it.key());
                if (declared != propertiesIt->end()) {
                    validate(*declared, it.value(), childPath, depth + 1);
                    continue;
                }
            }
            if (additional == nullptr)
                continue;
            if (additional->is_boolean()) {
                if (!additional->get<bool>()) {
                    add(childPath,
                        "is not defined in the schema and the schema does not allow additional "
                        "properties");
                }
            } else if (additional->is_object()) {
                validate(*additional, it.value(), childPath, depth + 1);
            }
        }
    }

    void checkArray(const Json& schema, const Json& value, const std::string& path, int depth) {
        auto it = schema.find("minItems");
        if (it != schema.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
            value.size() < static_cast<std::uint64_t>(it->get<std::int64_t>())) {
            add(path, "must have at least " + numberText(*it) + " items");
        }
        it = schema.find("maxItems");
        if (it != schema.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
            value.size() > static_cast<std::uint64_t>(it->get<std::int64_t>())) {
            add(path, "must have at most " + numberText(*it) + " items");
        }
        auto itemsIt = schema.find("items");
        if (itemsIt == schema.end())
            return;
        for (std::size_t i = 0; i < value.size(); ++i) {
            const std::string childPath = path + "[" + std::to_string(i) + "]";
            if (itemsIt->is_array()) {
                // With a list of schemas, element i meets schema i and later elements are
                // accepted: two schemas and three elements leave $[2] unchecked.
                if (i < itemsIt->size())
                    validate((*itemsIt)[i], value[i], childPath, depth + 1);
            } else {
                validate(*itemsIt, value[i], childPath, depth + 1);
            }
        }
    }

    // Belongs to the caller and must outlive this object.
    std::vector<std::string>& out_;
};

}  // namespace

std::vector<std::string> validateJsonSchema(const Json& schema, const Json& value) {
    std::vector<std::string> violations;
    Validator(violations).validate(schema, value, "$", 0);
    return violations;
}

std::string describeViolations(const std::vector<std::string>& violations) {
    std::string text;
    for (const auto& v : violations) {
        // Puts the separator before every entry but the first. This relies on the entries not
        // being empty, which holds for messages from add, since it puts the path and a colon in
        // front.
        if (!text.empty())
            text += ", ";
        text += v;
    }
    return text;
}

}  // namespace tarnwell::mcp
