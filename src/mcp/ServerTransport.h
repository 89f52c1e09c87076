#pragma once

#include <chrono>
#include <memory>

namespace tarnwell::mcp {

class ServerProtocol;

// A way of carrying MCP sessions. McpServer hands the transport its protocol, then
// starts it; the transport creates sessions and feeds them inbound messages.
class ServerTransport {
  public:
    virtual ~ServerTransport() = default;

    // Called once by McpServer, before start.
    virtual void setProtocol(std::shared_ptr<const ServerProtocol> protocol) = 0;
    // Begins serving. Throws when the transport cannot start (an address in use).
    virtual void start() = 0;
    // Ends every session, lets queued output go out and stops the transport's
    // threads, waiting at most about `bound`. Safe to call more than once, from any
    // thread, also from a handler or a close callback of the transport itself.
    virtual void closeGracefully(std::chrono::milliseconds bound) = 0;
    // As closeGracefully without waiting for output to drain.
    virtual void close() = 0;
};

}  // namespace tarnwell::mcp
