/*
 * Joins a description, wrapped in a shared const ServerProtocol, to a transport, then forwards
 * starting and closing to that transport.
 */
#include "mcp/McpServer.h"

#include <stdexcept>

namespace tarnwell::mcp {

McpServer::McpServer(ServerDescription description, std::shared_ptr<ServerTransport> transport)
    : protocol_(std::make_shared<const ServerProtocol>(std::move(description))),
      transport_(std::move(transport)) {
    // Checked before setProtocol uses the pointer; after a throw here the destructor, and so
    // close, does not run.
    if (!transport_)
        throw std::invalid_argument("Transport must not be null");
    transport_->setProtocol(protocol_);
}

McpServer::~McpServer() {
    close();
}

void McpServer::start() {
    transport_->start();
}

void McpServer::closeGracefully(std::chrono::milliseconds bound) {
    transport_->closeGracefully(bound);
}

void McpServer::close() {
    transport_->close();
}

}  // namespace tarnwell::mcp
