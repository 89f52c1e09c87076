#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mcp/Json.h"
#include "mcp/ServerExchange.h"
#include "mcp/Types.h"

namespace tarnwell::mcp {

// Handlers are called synchronously on the thread that received the request (the
// stdio reader, or the HTTP worker of that request), with no lock held and with no
// serialisation between calls of one session: in HTTP mode they run concurrently.
// An exception leaving a handler becomes a JSON-RPC error response: McpError with
// its own code, anything else with -32603 and the exception's message.
using ToolHandler = std::function<CallToolResult(ServerExchange&, const CallToolRequest&)>;
using ResourceHandler =
    std::function<ReadResourceResult(ServerExchange&, const ReadResourceRequest&)>;

struct ToolRegistration {
    Tool tool;
    ToolHandler handler;
};

struct ResourceRegistration {
    Resource resource;
    ResourceHandler handler;
};

// Everything a server is built from: its implementation info, instructions,
// time-out of the requests it sends, and its tools and static resources in
// registration order. Fill it completely before building the McpServer; the
// server keeps its own copy.
class ServerDescription {
  public:
    // Throws std::invalid_argument "Name must not be null or empty" or
    // "Version must not be null or empty".
    ServerDescription& serverInfo(std::string name, std::string version);
    ServerDescription& instructions(std::string text);
    // Time-out of requests the server sends (pings); never applied to tool calls.
    // Default 60 s.
    ServerDescription& requestTimeout(std::chrono::milliseconds timeout);
    // Handlers always run on the receiving thread; this records the setting and
    // refuses false with std::invalid_argument, since no other executor exists.
    ServerDescription& immediateExecution(bool on);
    // Throws std::invalid_argument for an empty name, a missing handler or a name
    // registered before ("Tool with name '<name>' is already registered").
    ServerDescription& tool(Tool tool, ToolHandler handler);
    // Same rules by URI ("Resource with URI '<uri>' is already registered").
    ServerDescription& resource(Resource resource, ResourceHandler handler);

    const std::string& name() const { return name_; }
    const std::string& version() const { return version_; }
    const std::optional<std::string>& instructions() const { return instructions_; }
    std::chrono::milliseconds requestTimeout() const { return requestTimeout_; }
    const std::vector<ToolRegistration>& tools() const { return tools_; }
    const std::vector<ResourceRegistration>& resources() const { return resources_; }

  private:
    std::string name_ = "mcp-server";
    std::string version_ = "1.0.0";
    std::optional<std::string> instructions_;
    std::chrono::milliseconds requestTimeout_{60000};
    std::vector<ToolRegistration> tools_;
    std::vector<ResourceRegistration> resources_;
};

}  // namespace tarnwell::mcp
