#include "oauth/JsonMapper.h"

#include "ssh/common/Exceptions.h"

namespace tarnwell::oauth {

mcp::Json JsonMapper::read(std::string_view text) const {
    try {
        return mcp::Json::parse(text);
    } catch (const mcp::Json::exception& e) {
        throw ssh::IOException(std::string(e.what()));
    }
}

std::string JsonMapper::write(const mcp::Json& value) const {
    return mcp::toJsonText(value);
}

}  // namespace tarnwell::oauth
