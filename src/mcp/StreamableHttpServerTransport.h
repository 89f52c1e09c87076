#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <httplib.h>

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
    // Larger request bodies get 413.
    std::size_t maxBodyBytes = 16777216;
    // Host/Origin check against DNS rebinding; unset means on exactly when host is a
    // loopback address (127.0.0.0/8, ::1, "localhost").
    std::optional<bool> dnsRebindingProtection;
    // HTTP worker threads: the pool starts with minWorkers and grows up to
    // maxWorkers on demand. Open GET streams are capped at maxWorkers minus
    // minWorkers, so they can never hold the workers that POST requests need.
    std::size_t minWorkers = 8;
    std::size_t maxWorkers = 256;
};

// The outcome of a filter: pass the request on, or it has been answered.
enum class FilterResult { Continue, Handled };
using HttpFilter = std::function<FilterResult(const httplib::Request&, httplib::Response&)>;
using HttpHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Streamable HTTP on cpp-httplib: one endpoint with POST (JSON answers, or an SSE
// answer when the client accepts only text/event-stream), GET (an SSE stream for
// server messages) and DELETE (ends the session); several concurrent sessions by
// Mcp-Session-Id. Status codes: 400 for a missing session id or an unsupported
// MCP-Protocol-Version, 404 for an unknown or ended session, 202 for accepted
// notifications and responses, 403 for a failed Host/Origin check, 405 for other
// methods, 413 for a body too large, 503 when the cap of open GET streams is reached.
// A second GET stream of one session replaces the first, which is finished.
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
