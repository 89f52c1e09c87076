/*
 * Passes a handler's calls on to the session it serves, so the exchange keeps no session data of
 * its own; ping goes out as a session request.
 */
#include "mcp/ServerExchange.h"

#include "mcp/McpSession.h"

namespace tarnwell::mcp {

const std::string& ServerExchange::sessionId() const {
    return session_->id();
}

std::string ServerExchange::protocolVersion() const {
    return session_->protocolVersion();
}

Json ServerExchange::clientInfo() const {
    return session_->clientInfo();
}

Json ServerExchange::clientCapabilities() const {
    return session_->clientCapabilities();
}

void ServerExchange::ping() {
    session_->request("ping");
}

}  // namespace tarnwell::mcp
