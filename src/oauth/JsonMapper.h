#pragma once

#include <string>
#include <string_view>

#include "mcp/Json.h"

namespace tarnwell::oauth {

// The JSON reader and writer that the OAuth server is given: the MCP library's JSON with its
// default settings (member order kept, compact output).
class JsonMapper {
  public:
    // Throws `ssh::IOException` with the reader's message for text that is not JSON.
    mcp::Json read(std::string_view text) const;
    std::string write(const mcp::Json& value) const;
};

}  // namespace tarnwell::oauth
