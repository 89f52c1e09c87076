// Checks arbitrary values against arbitrary schemas: the input is a schema text, a
// NUL byte, and a value text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mcp/SchemaValidator.h"

using namespace tarnwell::mcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto split = text.find('\0');
    if (split == std::string_view::npos)
        return 0;
    const std::string_view schemaText = text.substr(0, split);
    const std::string_view valueText = text.substr(split + 1);
    const Json schema = Json::parse(schemaText.begin(), schemaText.end(), nullptr, false);
    const Json value = Json::parse(valueText.begin(), valueText.end(), nullptr, false);
    if (schema.is_discarded() || value.is_discarded())
        return 0;
    (void)describeViolations(validateJsonSchema(schema, value));
    return 0;
}
