/*
 * Assembles the MCP server from its parts, runs it over stdio or HTTP, and takes it down again.
 * The constructor only settles the configuration; start() builds the transport and server,
 * blockUntilStopped() parks the caller, and close() releases everything. Since close() may come
 * from another thread, the built parts are published under partsMutex_ and copied out before use,
 * while stopped_ with its condition variable carries the end of the session to the waiting thread.
 */
#include "app/runtime/McpRuntime.h"
#include "app/core/TextUtils.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstdlib>

#include "app/core/ArtifactVersion.h"
#include "app/runtime/BearerTokenFilter.h"
#include "mcp/HttpHeaderValues.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Properties.h"
#include "tools/McpToolset.h"

namespace tarnwell::app {

namespace {

constexpr std::chrono::seconds CLOSE_BOUND{5};

}  // namespace

McpRuntime::McpRuntime(std::shared_ptr<device::HalvardService> halvard, SimpleToolGate gate,
                       Mode mode, std::string host, int port, std::string endpoint,
                       const std::optional<std::string>& token, bool debugRequests,
                       std::optional<std::string> issuer,
                       std::optional<std::filesystem::path> stateDirectory, bool updateChecks,
                       Seams seams)
    : registry_(std::make_shared<HandleRegistry>()),
      halvard_(std::move(halvard)),
      gate_(std::make_shared<const SimpleToolGate>(gate)),
      mode_(mode),
      host_(std::move(host)),
      port_(port),
      endpoint_(std::move(endpoint)),
      token_(emptyToNull(token)),
      issuer_(std::move(issuer)),
      debugRequests_(debugRequests),
      updateChecks_(updateChecks),
      seams_(std::move(seams)) {
    // Without a token provider_ stays null, and start() then builds neither the OAuth servlet nor
    // the bearer filter.
    if (token_) {
        provider_ = std::make_shared<oauth::FormOAuthAuthorizationProvider>(*token_);
    }
    stateDirectory_ = stateDirectory ? *stateDirectory : defaultOAuthStateDirectory();
    jsonMapper_ = std::make_shared<const oauth::JsonMapper>();
    std::string version = ArtifactVersion::current();
    updates_ = seams_.updates
                   ? std::make_shared<UpdateService>(version, stateDirectory_, *seams_.updates)
                   : std::make_shared<UpdateService>(version, stateDirectory_);
}

McpRuntime::~McpRuntime() {
    close();
}

// Checks are on unless the value clearly turns them off: unset, blank and unknown texts such as
// "2" give true, while " OFF " is trimmed and lowered to "off" and gives false.
bool McpRuntime::updateChecksEnabled(const std::optional<std::string>& value) {
    if (!value) {
        return true;
    }
    std::string v = app::text::asciiLower(app::text::trim(*value));
    if (v.empty()) {
        return true;
    }
    return !(v == "0" || v == "false" || v == "disabled" || v == "no" || v == "off");
}

std::string McpRuntime::normalizedEndpoint() const {
    return mcp::StreamableHttpServerTransport::normalizeEndpoint(endpoint_);
}

// A variable that is unset or holds only blanks falls through to the directory under user.home;
// otherwise its trimmed value is taken as the path.
std::filesystem::path McpRuntime::defaultOAuthStateDirectory() {
    if (const char* env = std::getenv("MCP_OAUTH_STATE_DIR")) {
        std::string v = app::text::trim(env);
        if (!v.empty()) {
            return v;
        }
    }
    return std::filesystem::path(ssh::Properties::get("user.home", "")) / ".halvard-mcp";
}

std::optional<std::string> McpRuntime::emptyToNull(const std::optional<std::string>& value) {
    if (!value) {
        return std::nullopt;
    }
    std::string v = app::text::trim(*value);
    if (v.empty()) {
        return std::nullopt;
    }
    return v;
}

bool McpRuntime::isLoopbackHost(const std::string& host) {
    return mcp::isLoopbackBindAddress(app::text::trim(host));
}

// Reads started_ without locking, so the caller must hold startMutex_, as start() does.
void McpRuntime::ensureNotStarted() {
    if (started_) {
        throw ssh::IllegalStateException(
            std::string("McpRuntime embedding configuration cannot be changed after start"));
    }
}

// Registers the tools and hands the description to a new server without starting it. server_ is
// assigned under partsMutex_ because close() may be reading it on another thread.
void McpRuntime::buildServer(mcp::ServerDescription description,
                             std::shared_ptr<mcp::ServerTransport> transport) {
    tools::McpToolset::registerTools(description, registry_, gate_, halvard_, updates_,
                                     debugRequests_, mode_ == Mode::STDIO);
    description.serverInfo(std::string(SERVER_NAME), updates_->currentVersion());
    description.instructions(std::string(INSTRUCTIONS));
    description.requestTimeout(std::chrono::seconds(60));
    description.immediateExecution(true);
    auto server = std::make_shared<mcp::McpServer>(std::move(description), std::move(transport));
    std::lock_guard lock(partsMutex_);
    server_ = std::move(server);
}

void McpRuntime::start() {
    std::lock_guard startLock(startMutex_);
    ensureNotStarted();
    // Set before the steps that can throw, so a failed start cannot be tried again on the same
    // object; the caller can only close it.
    started_ = true;
    updates_->start(updateChecks_);

    if (mode_ == Mode::STDIO) {
        mcp::StdioTransportOptions options;
        options.inputFd = seams_.stdinFd;
        options.outputFd = seams_.stdoutFd;
        options.maxMessageBytes = 16777216;
        // The client has gone: stop, so that main closes every handle and the process ends.
        options.onClosed = [this] {
            // The flag changes under stopMutex_ so that a waiter which has just found it false
            // cannot miss the notification before it sleeps.
            std::lock_guard lock(stopMutex_);
            stopped_ = true;
            stopCv_.notify_all();
        };
        auto transport = std::make_shared<mcp::StdioServerTransport>(options);
        buildServer(mcp::ServerDescription{}, transport);
        std::shared_ptr<mcp::McpServer> server;
        {
            std::lock_guard lock(partsMutex_);
            server = server_;
        }
        server->start();
        serverStarted_ = true;
        return;
    }

    // Anyone who can reach an open HTTP server could run commands on the user's hosts.
    if (!token_ && !isLoopbackHost(host_)) {
        throw ssh::IllegalStateException(
            "Refusing to serve HTTP on " + host_ +
            " without MCP_TOKEN: set MCP_TOKEN or bind to a loopback address");
    }
    const std::string endpoint = normalizedEndpoint();
    // The OAuth server's checks (issuer, client file) come first: they fail the start before
    // anything binds.
    std::shared_ptr<oauth::McpOAuthServlet> servlet;
    if (provider_) {
        servlet = std::make_shared<oauth::McpOAuthServlet>(endpoint, issuer_, provider_,
                                                           jsonMapper_, stateDirectory_);
    }
    mcp::HttpTransportOptions options;
    options.host = host_;
    options.port = port_;
    options.endpoint = endpoint;
    options.keepAliveInterval = std::chrono::seconds(15);
    options.idleSessionTimeout = std::chrono::seconds(1800);
    options.maxBodyBytes = 16777216;
    auto http = std::make_shared<mcp::StreamableHttpServerTransport>(options);
    {
        // Published before the server is built and started, so close() can reach the transport
        // even when a later step of the start throws.
        std::lock_guard lock(partsMutex_);
        http_ = http;
    }
    buildServer(mcp::ServerDescription{}, http);
    if (servlet) {
        auto handler = [servlet](const mcp::HttpRequest& req, mcp::HttpResponse& res) {
            servlet->service(req, res);
        };
        // The routes and the filter go in before server->start(), so the endpoint is not started
        // without its guard.
        http->mount("/oauth/*", handler);
        http->mount("/.well-known/*", handler);
        // Dereferencing token_ is valid here: a servlet exists only when provider_ does, and that
        // is made only from a token.
        auto filter = std::make_shared<BearerTokenFilter>(*token_, servlet);
        http->addEndpointFilter([filter](const mcp::HttpRequest& req, mcp::HttpResponse& res) {
            return filter->doFilter(req, res);
        });
        std::lock_guard lock(partsMutex_);
        oauth_ = servlet;
        filter_ = filter;
    }
    // Starts through a local copy, since holding partsMutex_ during start() would block close()
    // and httpPort() for as long as it takes.
    std::shared_ptr<mcp::McpServer> server;
    {
        std::lock_guard lock(partsMutex_);
        server = server_;
    }
    server->start();
    // Reached only when start() returned; after a throw the flag stays false and close() uses the
    // plain close instead of the graceful one.
    serverStarted_ = true;
}

int McpRuntime::httpPort() const {
    std::lock_guard lock(partsMutex_);
    return http_ ? http_->port() : 0;
}

void McpRuntime::blockUntilStopped() {
    if (mode_ == Mode::HTTP) {
        std::shared_ptr<mcp::StreamableHttpServerTransport> http;
        {
            std::lock_guard lock(partsMutex_);
            http = http_;
        }
        if (http) {
            // Waits in rounds of one second, because close() sets stopped_ without waking this
            // wait; the flag is therefore noticed at the next round at the latest.
            while (!http->awaitStopped(std::chrono::seconds(1))) {
                std::lock_guard lock(stopMutex_);
                if (stopped_) {
                    break;
                }
            }
            return;
        }
    }
    // The stdio wait, also reached in HTTP mode when no transport has been built yet. The
    // predicate makes it return at once if the stop came earlier.
    std::unique_lock lock(stopMutex_);
    stopCv_.wait(lock, [this] { return stopped_; });
}

void McpRuntime::close() noexcept {
    // A registration poll waiting for the user ends now instead of holding its request open.
    if (halvard_) {
        halvard_->close();
    }
    // Each of the following steps has its own try block, so that one failure does not keep the
    // later parts from being closed.
    try {
        registry_->close();
    } catch (...) {
    }
    try {
        updates_->close();
    } catch (...) {
    }
    std::shared_ptr<mcp::McpServer> server;
    std::shared_ptr<mcp::StreamableHttpServerTransport> http;
    {
        std::lock_guard lock(partsMutex_);
        server = server_;
        http = http_;
    }
    try {
        if (server && serverStarted_) {
            server->closeGracefully(CLOSE_BOUND);
        } else if (server) {
            server->close();
        }
    } catch (...) {
    }
    try {
        if (http) {
            http->close();
        }
    } catch (...) {
    }
    {
        // Comes last, so a stdio waiter released by close() finds the parts already closed. When
        // the client left first, onClosed has set the flag before.
        std::lock_guard lock(stopMutex_);
        stopped_ = true;
    }
    stopCv_.notify_all();
}

}  // namespace tarnwell::app
