/*
 * Fills the description of a server through chained setters, each of which returns the object
 * itself. Arguments are checked before anything is stored, so a call that throws
 * std::invalid_argument leaves the earlier settings as they were. Tools and resources are appended
 * in call order, and ServerProtocol lists them in that order.
 */
#include "mcp/ServerDescription.h"

#include <stdexcept>

namespace tarnwell::mcp {

ServerDescription& ServerDescription::serverInfo(std::string name, std::string version) {
    if (name.empty())
        throw std::invalid_argument("Name must not be null or empty");
    if (version.empty())
        throw std::invalid_argument("Version must not be null or empty");
    name_ = std::move(name);
    version_ = std::move(version);
    return *this;
}

ServerDescription& ServerDescription::instructions(std::string text) {
    instructions_ = std::move(text);
    return *this;
}

ServerDescription& ServerDescription::requestTimeout(std::chrono::milliseconds timeout) {
    // Zero is refused as well, so the shortest time-out is 1 ms.
    if (timeout.count() <= 0)
        throw std::invalid_argument("Request timeout must be positive");
    requestTimeout_ = timeout;
    return *this;
}

// Stores nothing: true leaves the description unchanged.
ServerDescription& ServerDescription::immediateExecution(bool on) {
    if (!on) {
        throw std::invalid_argument("Only immediate execution of handlers is supported");
    }
    return *this;
}

ServerDescription& ServerDescription::tool(Tool tool, ToolHandler handler) {
    if (tool.name.empty())
        throw std::invalid_argument("Tool name must not be null or empty");
    if (!handler)
        throw std::invalid_argument("Tool handler must not be null");
    // A linear scan keeps names unique. It comes before the move below because the comparison and
    // the message still read tool.name.
    for (const auto& existing : tools_) {
        if (existing.tool.name == tool.name) {
            throw std::invalid_argument("Tool with name '" + tool.name + "' is already registered");
        }
    }
    tools_.push_back({std::move(tool), std::move(handler)});
    return *this;
}

ServerDescription& ServerDescription::resource(Resource resource, ResourceHandler handler) {
    if (resource.uri.empty())
        throw std::invalid_argument("Resource URI must not be null or empty");
    if (!handler)
        throw std::invalid_argument("Resource handler must not be null");
    // URIs are compared among resources only, so a tool may bear the same text as its name.
    for (const auto& existing : resources_) {
        if (existing.resource.uri == resource.uri) {
            throw std::invalid_argument("Resource with URI '" + resource.uri +
                                        "' is already registered");
        }
    }
    resources_.push_back({std::move(resource), std::move(handler)});
    return *this;
}

}  // namespace tarnwell::mcp
