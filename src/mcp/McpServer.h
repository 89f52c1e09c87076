#pragma once

#include <chrono>
#include <memory>

#include "mcp/ServerDescription.h"
#include "mcp/ServerProtocol.h"
#include "mcp/ServerTransport.h"

namespace tarnwell::mcp {

// An MCP server: a description served over one transport.
//
//   auto transport = std::make_shared<StdioServerTransport>(options);
//   McpServer server(std::move(description), transport);
//   server.start();   // stdio: the session begins reading; HTTP: binds (throws on failure)
//   ...
//   server.closeGracefully();
class McpServer {
  public:
    McpServer(ServerDescription description, std::shared_ptr<ServerTransport> transport);
    ~McpServer();  // close()

    McpServer(const McpServer&) = delete;
    McpServer& operator=(const McpServer&) = delete;

    void start();
    // Ends every session and stops the transport within about `bound`. Safe to
    // repeat and to call from several threads at once.
    void closeGracefully(std::chrono::milliseconds bound = std::chrono::seconds(5));
    void close();

    const ServerProtocol& protocol() const { return *protocol_; }
    ServerTransport& transport() const { return *transport_; }

  private:
    std::shared_ptr<const ServerProtocol> protocol_;
    std::shared_ptr<ServerTransport> transport_;
};

}  // namespace tarnwell::mcp
