#pragma once

#include <memory>
#include <string>

#include "mcp/Json.h"

namespace tarnwell::mcp {

class McpSession;

// What a handler may learn of, and do with, the session whose request it serves.
// Valid for the duration of the handler call only.
class ServerExchange {
  public:
    explicit ServerExchange(std::shared_ptr<McpSession> session) : session_(std::move(session)) {}

    // The session id ("" for stdio, the Mcp-Session-Id for HTTP).
    const std::string& sessionId() const;
    // The revision negotiated by initialize.
    std::string protocolVersion() const;
    // The initialize request's clientInfo and capabilities (null before initialize).
    Json clientInfo() const;
    Json clientCapabilities() const;

    // Sends a ping to the client and waits for its answer up to the request time-out;
    // throws McpError when the client answers with an error, the time runs out, or
    // the session cannot send. Over HTTP the ping travels on the session's GET stream.
    // Over stdio the handler runs on the reader itself, so the answer is read only
    // after the handler returns: a ping from a stdio handler always times out.
    void ping();

    McpSession& session() const { return *session_; }

  private:
    std::shared_ptr<McpSession> session_;
};

}  // namespace tarnwell::mcp
