#include "mcp/Json.h"

namespace tarnwell::mcp {

std::string toJsonText(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tarnwell::mcp
