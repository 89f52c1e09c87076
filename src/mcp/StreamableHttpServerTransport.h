#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mcp/HttpMessage.h"
#include "mcp/ServerTransport.h"

namespace tarnwell::mcp {

struct HttpTransportOptions {
    std::string host = "127.0.0.1";
    int port = 7693;  // 0 picks a free port (see StreamableHttpServerTransport::port)
    // The MCP endpoint: its own path and every path below it are served.
    std::string endpoint = "/mcp";
    // A ping request to every session with an open GET stream, at this interval;
    // zero switches it off.
    std::chrono::seconds keepAliveInterval{15};
    // Sessions without an inbound message for this long are removed.
    std::chrono::seconds idleSessionTimeout{1800};
    // Larger request bodies get 413, whatever their framing (length or chunks).
    std::size_t maxBodyBytes = 16777216;
    // The request line and header fields together; beyond either limit, 431.
    std::size_t maxHeaderBytes = 65536;
    std::size_t maxHeaderFields = 100;
    // The head must arrive within headTimeout of its first byte (of the connection, for
    // a new one), the body within bodyTimeout after the head; a keep-alive connection
    // idle for idleTimeout is closed. An answer must be taken within writeTimeout.
    std::chrono::milliseconds headTimeout{10000};
    std::chrono::milliseconds bodyTimeout{30000};
    std::chrono::milliseconds idleTimeout{60000};
    std::chrono::milliseconds writeTimeout{30000};
    // Open connections; beyond, the longest-idle keep-alive connection is closed, or the
    // new one gets 503 when none is idle.
    std::size_t maxConnections = 1024;
    // Live sessions; an initialize beyond gets 503.
    std::size_t maxSessions = 10000;
    // Host/Origin check against DNS rebinding; unset means on exactly when host is a
    // loopback address (127.0.0.0/8, ::1, "localhost").
    std::optional<bool> dnsRebindingProtection;
    // Threads that run the sockets (never a handler).
    std::size_t ioThreads = 2;
    // Handler threads: the pool starts with minWorkers and grows up to maxWorkers on
    // demand; requests beyond wait in order. Open GET streams are capped at maxWorkers
    // minus minWorkers.
    std::size_t minWorkers = 8;
    std::size_t maxWorkers = 256;
};

// Streamable HTTP on asynchronous sockets: one endpoint with POST (JSON answers, or an SSE
// answer when the client accepts only text/event-stream), GET (an SSE stream for
// server messages) and DELETE (ends the session); several concurrent sessions by
// Mcp-Session-Id. Status codes: 400 for a missing session id or an unsupported
// MCP-Protocol-Version, 404 for an unknown or ended session, 202 for accepted
// notifications and responses, 403 for a failed Host/Origin check, 405 for other
// methods, 413 for a body too large, 415 for a body that is not JSON or is encoded, 431
// for a head too large, 503 when the cap of open GET streams or sessions is reached.
// A second GET stream of one session replaces the first, which is finished. Headers reach
// filters and handlers as sent, never decoded. Connections are kept alive; the io
// threads only read and write, handlers run on the worker pool.
class StreamableHttpServerTransport : public ServerTransport {
  public:
    explicit StreamableHttpServerTransport(HttpTransportOptions options = {});
    ~StreamableHttpServerTransport() override;

    // Before start: a filter that every request to the endpoint passes first (after
    // the Host/Origin check), in the order added.
    void addEndpointFilter(HttpFilter filter);
    // Before start: a handler beside the endpoint for every method. A pattern ending
    // in "/*" matches its base path and every path below it ("/oauth/*" matches
    // "/oauth" and "/oauth/token"); any other pattern matches exactly. Mounted
    // handlers take precedence over the endpoint, are not behind its filters, and
    // pass the Host/Origin check too.
    void mount(std::string pattern, HttpHandler handler);

    void setProtocol(std::shared_ptr<const ServerProtocol> protocol) override;
    // Binds host and port and starts serving; throws std::runtime_error when the
    // address cannot be bound, and the transport stays unstarted.
    void start() override;
    // Ends every session (open SSE streams are finished), stops the HTTP server and
    // joins its workers, waiting at most about `bound` (a worker stuck in a handler
    // beyond that is left to finish on its own).
    void closeGracefully(std::chrono::milliseconds bound) override;
    void close() override;

    // The bound port, after start.
    int port() const;
    std::size_t sessionCount() const;
    // Waits until the server has stopped or the time has passed; true when stopped.
    // Returns true at once when the server was never started.
    bool awaitStopped(std::chrono::milliseconds timeout) const;

    // Normal form of an endpoint option: blank gives "/mcp", a missing leading "/"
    // is added, anything else is kept as it is.
    static std::string normalizeEndpoint(const std::string& endpoint);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace tarnwell::mcp
