#include "mcp/StreamableHttpServerTransport.h"

#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mcp/ElasticTaskQueue.h"
#include "mcp/JsonRpc.h"
#include "mcp/McpError.h"
#include "mcp/ServerProtocol.h"
#include "mcp/Types.h"
#include "ssh/common/ThreadNames.h"

namespace tarnwell::mcp {

namespace {

constexpr const char* SESSION_HEADER = "Mcp-Session-Id";
constexpr const char* VERSION_HEADER = "MCP-Protocol-Version";
// How long an idle SSE stream waits between checks for messages and shutdown.
constexpr auto STREAM_SLICE = std::chrono::milliseconds(250);
constexpr auto MAINTENANCE_TICK = std::chrono::milliseconds(500);
constexpr std::size_t MAX_QUEUED_EVENTS = 1024;

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The host part of "host", "host:port", "[v6]" or "[v6]:port".
std::string_view hostPart(std::string_view authority) {
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

bool isLoopbackName(std::string_view host) {
    const std::string h = lower(host);
    return h == "localhost" || h == "127.0.0.1" || h == "[::1]";
}

bool originAllowed(std::string_view origin) {
    const auto scheme = origin.find("://");
    if (scheme == std::string_view::npos)
        return false;  // includes the opaque origin "null"
    std::string_view rest = origin.substr(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    return isLoopbackName(hostPart(rest));
}

bool isLoopbackBind(const std::string& host) {
    const std::string h = lower(host);
    return h == "localhost" || h == "::1" || h == "[::1]" || h.rfind("127.", 0) == 0;
}

std::string newSessionId() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw std::runtime_error("Cannot generate a session id: no secure random source");
    }
    static const char HEX[] = "0123456789abcdef";
    std::string id;
    id.reserve(64);
    for (unsigned char b : bytes) {
        id.push_back(HEX[b >> 4]);
        id.push_back(HEX[b & 15]);
    }
    return id;
}

void jsonError(httplib::Response& res, int status, int code, const std::string& message) {
    res.status = status;
    res.set_content(toJsonText(jsonRpcError(nullptr, code, message)), "application/json");
}

std::string sseEvent(const std::string& data) {
    std::string event;
    event.reserve(data.size() + 24);
    event += "event: message\ndata: ";
    event += data;
    event += "\n\n";
    return event;
}

struct AcceptTypes {
    bool json = false;
    bool sse = false;
};

AcceptTypes acceptTypes(const httplib::Request& req) {
    if (!req.has_header("Accept"))
        return {true, true};
    const std::string accept = lower(req.get_header_value("Accept"));
    AcceptTypes types;
    types.json = accept.find("application/json") != std::string::npos ||
                 accept.find("application/*") != std::string::npos ||
                 accept.find("*/*") != std::string::npos;
    types.sse = accept.find("text/event-stream") != std::string::npos ||
                accept.find("text/*") != std::string::npos ||
                accept.find("*/*") != std::string::npos;
    return types;
}

// One HTTP session: the protocol session and the queue of its GET stream.
struct HttpSession {
    std::shared_ptr<McpSession> mcp;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> outbound;  // SSE events waiting for the GET stream
    std::uint64_t streamGeneration = 0;
    bool streamOpen = false;
    bool ended = false;

    bool push(std::string text) {
        {
            std::lock_guard lock(mutex);
            // A client that stopped reading its stream gets no more than this backlog.
            if (ended || !streamOpen || outbound.size() >= MAX_QUEUED_EVENTS) {
                return false;
            }
            outbound.push_back(sseEvent(text));
        }
        cv.notify_all();
        return true;
    }

    void end() {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        cv.notify_all();
        if (mcp)
            mcp->close();
    }
};

// httplib listens with a backlog of 5, so a burst of connections waits for SYN
// retries (a second each); this gives the listening socket a real backlog.
class ListeningServer : public httplib::Server {
  public:
    void widenBacklog() {
        const socket_t sock = svr_sock_;
        if (sock != INVALID_SOCKET)
            ::listen(sock, SOMAXCONN);
    }
};

struct Mount {
    std::string base;  // path matched exactly, or as a prefix when prefix is set
    bool prefix = false;
    HttpHandler handler;

    bool matches(const std::string& path) const {
        if (!prefix)
            return path == base;
        if (path.size() < base.size() || path.compare(0, base.size(), base) != 0)
            return false;
        return path.size() == base.size() || base.empty() || path[base.size()] == '/';
    }
};

}  // namespace

struct StreamableHttpServerTransport::State : std::enable_shared_from_this<State> {
    HttpTransportOptions options;
    std::string endpoint;  // normalized
    Mount endpointMatch;
    bool protect = false;
    std::size_t maxStreams = 1;
    std::shared_ptr<const ServerProtocol> protocol;
    std::vector<HttpFilter> filters;
    std::vector<Mount> mounts;

    std::shared_ptr<ListeningServer> server;
    std::thread listener;
    std::jthread maintenance;

    mutable std::mutex mutex;  // guards sessions and the lifecycle flags
    std::condition_variable cv;
    std::unordered_map<std::string, std::shared_ptr<HttpSession>> sessions;
    bool started = false;
    bool stopping = false;
    bool stopped = false;
    bool listenerDone = false;
    int boundPort = 0;
    std::atomic<std::size_t> openStreams{0};
    std::atomic<std::uint64_t> pingCounter{0};

    bool isStopping() const {
        std::lock_guard lock(mutex);
        return stopping;
    }

    std::shared_ptr<HttpSession> findSession(const std::string& id) const {
        std::lock_guard lock(mutex);
        auto it = sessions.find(id);
        return it == sessions.end() ? nullptr : it->second;
    }

    bool hostAllowed(const httplib::Request& req) const {
        if (req.has_header("Host") && !isLoopbackName(hostPart(req.get_header_value("Host")))) {
            return false;
        }
        if (req.has_header("Origin") && !originAllowed(req.get_header_value("Origin"))) {
            return false;
        }
        return true;
    }

    // The session a non-initialize request names, or an error answer already set.
    std::shared_ptr<HttpSession> requireSession(const httplib::Request& req,
                                                httplib::Response& res) const {
        if (!req.has_header(SESSION_HEADER)) {
            jsonError(res, 400, -32000, "Bad Request: Mcp-Session-Id header is required");
            return nullptr;
        }
        auto session = findSession(req.get_header_value(SESSION_HEADER));
        if (!session) {
            jsonError(res, 404, -32001, "Session not found");
            return nullptr;
        }
        if (req.has_header(VERSION_HEADER)) {
            const std::string version = req.get_header_value(VERSION_HEADER);
            if (!isSupportedProtocolVersion(version)) {
                jsonError(res, 400, -32000,
                          "Bad Request: Unsupported protocol version: " + version);
                return nullptr;
            }
        }
        return session;
    }

    void route(const httplib::Request& req, httplib::Response& res) {
        if (protect && !hostAllowed(req)) {
            jsonError(res, 403, -32000, "Forbidden: Host or Origin header not allowed");
            return;
        }
        for (const auto& mount : mounts) {
            if (mount.matches(req.path)) {
                mount.handler(req, res);
                return;
            }
        }
        if (!endpointMatch.matches(req.path)) {
            res.status = 404;
            res.set_content("Not Found", "text/plain");
            return;
        }
        for (const auto& filter : filters) {
            if (filter(req, res) == FilterResult::Handled)
                return;
        }
        if (req.method == "POST") {
            post(req, res);
        } else if (req.method == "GET") {
            get(req, res);
        } else if (req.method == "DELETE") {
            remove(req, res);
        } else if (req.method == "OPTIONS") {
            res.status = 204;
            res.set_header("Allow", "GET, POST, DELETE, OPTIONS");
        } else {
            res.set_header("Allow", "GET, POST, DELETE, OPTIONS");
            jsonError(res, 405, -32000, "Method not allowed");
        }
    }

    static void reply(httplib::Response& res, const Json& message, bool sse, int status = 200) {
        res.status = status;
        if (sse) {
            res.set_header("Cache-Control", "no-cache");
            res.set_content(sseEvent(toJsonText(message)), "text/event-stream");
        } else {
            res.set_content(toJsonText(message), "application/json");
        }
    }

    void post(const httplib::Request& req, httplib::Response& res) {
        const AcceptTypes accept = acceptTypes(req);
        if (!accept.json && !accept.sse) {
            jsonError(res, 406, -32000,
                      "Not Acceptable: the client must accept application/json or "
                      "text/event-stream");
            return;
        }
        if (req.has_header("Content-Type") &&
            lower(req.get_header_value("Content-Type")).find("application/json") ==
                std::string::npos) {
            jsonError(res, 415, -32000, "Unsupported Media Type: application/json is required");
            return;
        }
        const bool sse = !accept.json;
        const JsonRpcInput input = parseJsonRpc(req.body);
        if (!input.isBatch && input.entries.front().errorResponse) {
            reply(res, *input.entries.front().errorResponse, sse, 400);
            return;
        }
        const auto& first = input.entries.front();
        if (!input.isBatch && first.message &&
            first.message->kind == JsonRpcMessage::Kind::Request &&
            first.message->method == "initialize") {
            initialize(input, res, sse);
            return;
        }
        auto session = requireSession(req, res);
        if (!session)
            return;
        auto answer = protocol->handle(session->mcp, input);
        if (!answer) {
            res.status = 202;
            return;
        }
        reply(res, *answer, sse);
    }

    void initialize(const JsonRpcInput& input, httplib::Response& res, bool sse) {
        auto session = std::make_shared<HttpSession>();
        std::weak_ptr<HttpSession> weak = session;
        const std::string id = newSessionId();
        session->mcp = protocol->newSession(id, [weak](const Json& message) {
            auto s = weak.lock();
            return s && s->push(toJsonText(message));
        });
        auto answer = protocol->handle(session->mcp, input);
        if (session->mcp->ready()) {
            {
                std::lock_guard lock(mutex);
                if (stopping) {
                    jsonError(res, 503, -32000, "Server is shutting down");
                    return;
                }
                sessions.emplace(id, session);
            }
            res.set_header(SESSION_HEADER, id);
        }
        reply(res, answer.value_or(Json::object()), sse);
    }

    void get(const httplib::Request& req, httplib::Response& res) {
        if (req.has_header("Accept") && !acceptTypes(req).sse) {
            jsonError(res, 406, -32000, "Not Acceptable: the client must accept text/event-stream");
            return;
        }
        auto session = requireSession(req, res);
        if (!session)
            return;
        if (openStreams.fetch_add(1) >= maxStreams) {
            openStreams.fetch_sub(1);
            res.set_header("Retry-After", "5");
            jsonError(res, 503, -32000, "Too many open streams");
            return;
        }
        std::uint64_t generation;
        {
            std::lock_guard lock(session->mutex);
            // A new GET stream replaces an earlier one the client may have lost.
            generation = ++session->streamGeneration;
            session->streamOpen = true;
        }
        session->cv.notify_all();
        auto self = shared_from_this();
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider(
            "text/event-stream",
            [self, session, generation](std::size_t offset, httplib::DataSink& sink) {
                // An SSE comment first, so the client sees the stream live at once.
                if (offset == 0)
                    return sink.write(": stream open\n\n", 15);
                std::string batch;
                {
                    std::unique_lock lock(session->mutex);
                    session->cv.wait_for(lock, STREAM_SLICE, [&] {
                        return !session->outbound.empty() || session->ended ||
                               session->streamGeneration != generation;
                    });
                    if (session->ended || session->streamGeneration != generation) {
                        lock.unlock();
                        sink.done();
                        return true;
                    }
                    while (!session->outbound.empty()) {
                        batch += session->outbound.front();
                        session->outbound.pop_front();
                    }
                }
                if (self->isStopping()) {
                    sink.done();
                    return true;
                }
                if (batch.empty())
                    return true;
                return sink.write(batch.data(), batch.size());
            },
            [self, session, generation](bool) {
                self->openStreams.fetch_sub(1);
                std::lock_guard lock(session->mutex);
                if (session->streamGeneration == generation)
                    session->streamOpen = false;
            });
    }

    void remove(const httplib::Request& req, httplib::Response& res) {
        if (!requireSession(req, res)) {
            return;
        }
        std::shared_ptr<HttpSession> session;
        {
            std::lock_guard lock(mutex);
            auto it = sessions.find(req.get_header_value(SESSION_HEADER));
            if (it != sessions.end()) {
                session = std::move(it->second);
                sessions.erase(it);
            }
        }
        if (!session) {
            jsonError(res, 404, -32001, "Session not found");
            return;
        }
        session->end();
        res.status = 200;
    }

    void maintain(std::stop_token stop) {
        ssh::ThreadNames::setCurrent("mcp-http-sweeper");
        using Clock = std::chrono::steady_clock;
        const auto keepAlive = options.keepAliveInterval;
        const auto idle = options.idleSessionTimeout;
        const auto sweepPeriod = std::min<Clock::duration>(idle, std::chrono::seconds(60));
        auto nextPing = Clock::now() + keepAlive;
        auto nextSweep = Clock::now() + sweepPeriod;
        std::unique_lock lock(mutex);
        while (!stop.stop_requested() && !stopping) {
            cv.wait_for(lock, MAINTENANCE_TICK);
            if (stop.stop_requested() || stopping)
                break;
            const auto now = Clock::now();
            std::vector<std::shared_ptr<HttpSession>> all;
            all.reserve(sessions.size());
            for (auto& [id, s] : sessions)
                all.push_back(s);
            std::vector<std::shared_ptr<HttpSession>> expired;
            if (idle.count() > 0 && now >= nextSweep) {
                nextSweep = now + sweepPeriod;
                for (auto it = sessions.begin(); it != sessions.end();) {
                    if (now - it->second->mcp->lastActivity() >= idle) {
                        expired.push_back(std::move(it->second));
                        it = sessions.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            const bool ping = keepAlive.count() > 0 && now >= nextPing;
            if (ping)
                nextPing = now + keepAlive;
            lock.unlock();
            for (auto& s : expired)
                s->end();
            if (ping) {
                for (auto& s : all) {
                    // Answers come back as POSTs and count as activity; their ids are
                    // not tracked, so they are dropped on arrival.
                    s->push(toJsonText(jsonRpcRequest(
                        "keepalive-" + std::to_string(pingCounter.fetch_add(1)), "ping")));
                }
            }
            lock.lock();
        }
    }
};

StreamableHttpServerTransport::StreamableHttpServerTransport(HttpTransportOptions options)
    : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    auto& o = state_->options;
    state_->endpoint = normalizeEndpoint(o.endpoint);
    std::string base = state_->endpoint;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    state_->endpointMatch = Mount{base, true, nullptr};
    state_->protect = o.dnsRebindingProtection.value_or(isLoopbackBind(o.host));
    if (o.minWorkers == 0)
        o.minWorkers = 1;
    if (o.maxWorkers < o.minWorkers + 1)
        o.maxWorkers = o.minWorkers + 1;
    state_->maxStreams = o.maxWorkers - o.minWorkers;
}

StreamableHttpServerTransport::~StreamableHttpServerTransport() {
    close();
}

std::string StreamableHttpServerTransport::normalizeEndpoint(const std::string& endpoint) {
    if (endpoint.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
        return "/mcp";
    if (endpoint.front() == '/')
        return endpoint;
    return "/" + endpoint;
}

void StreamableHttpServerTransport::addEndpointFilter(HttpFilter filter) {
    std::lock_guard lock(state_->mutex);
    if (state_->started)
        throw std::logic_error("Filters must be added before start");
    state_->filters.push_back(std::move(filter));
}

void StreamableHttpServerTransport::mount(std::string pattern, HttpHandler handler) {
    std::lock_guard lock(state_->mutex);
    if (state_->started)
        throw std::logic_error("Handlers must be mounted before start");
    Mount m;
    if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, "/*") == 0) {
        m.base = pattern.substr(0, pattern.size() - 2);
        m.prefix = true;
    } else {
        m.base = std::move(pattern);
    }
    m.handler = std::move(handler);
    state_->mounts.push_back(std::move(m));
}

void StreamableHttpServerTransport::setProtocol(std::shared_ptr<const ServerProtocol> protocol) {
    state_->protocol = std::move(protocol);
}

void StreamableHttpServerTransport::start() {
    auto state = state_;
    if (!state->protocol)
        throw std::logic_error("StreamableHttpServerTransport: no protocol set");
    {
        std::lock_guard lock(state->mutex);
        if (state->started)
            throw std::logic_error("StreamableHttpServerTransport already started");
    }
    const auto& o = state->options;
    auto server = std::make_shared<ListeningServer>();
    const std::size_t minWorkers = o.minWorkers;
    const std::size_t maxWorkers = o.maxWorkers;
    server->new_task_queue = [minWorkers, maxWorkers] {
        return new ElasticTaskQueue(minWorkers, maxWorkers);
    };
    server->set_payload_max_length(o.maxBodyBytes);
    // httplib's default options add SO_REUSEPORT, with which a second server binds a
    // port already in use (and shares its connections) instead of failing.
    server->set_socket_options([](socket_t sock) {
        int on = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    // One request per connection, and at most a second's wait for it: a worker waiting
    // on an idle connection cannot notice stop(), so these waits bound every close.
    // Clients open a new loopback connection per request, and since each answer says
    // "Connection: close", none of them races a server-side close of a reused one.
    server->set_keep_alive_max_count(1);
    server->set_keep_alive_timeout(1);
    std::weak_ptr<State> weak = state;
    auto handler = [weak](const httplib::Request& req, httplib::Response& res) {
        if (auto s = weak.lock())
            s->route(req, res);
    };
    const std::string any = "(.*)";
    server->Get(any, handler);
    server->Post(any, handler);
    server->Put(any, handler);
    server->Patch(any, handler);
    server->Delete(any, handler);
    server->Options(any, handler);
    server->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            std::string message = "Internal error";
            try {
                if (ep)
                    std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                message = e.what();
            } catch (...) {
            }
            jsonError(res, 500, error_code::INTERNAL_ERROR, message);
        });

    int port = o.port;
    if (port == 0) {
        port = server->bind_to_any_port(o.host);
        if (port < 0)
            port = 0;
    } else if (!server->bind_to_port(o.host, port)) {
        port = 0;
    }
    if (port <= 0) {
        throw std::runtime_error("Cannot bind the HTTP server to " + o.host + ":" +
                                 std::to_string(o.port));
    }
    server->widenBacklog();
    {
        std::lock_guard lock(state->mutex);
        state->started = true;
        state->server = server;
        state->boundPort = port;
    }
    state->listener = std::thread([state, server] {
        ssh::ThreadNames::setCurrent("mcp-http-listen");
        server->listen_after_bind();
        {
            std::lock_guard lock(state->mutex);
            state->listenerDone = true;
        }
        state->cv.notify_all();
    });
    // stop() only takes effect once the accept loop runs; wait for it (bounded).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server->is_running() && std::chrono::steady_clock::now() < deadline) {
        std::unique_lock lock(state->mutex);
        if (state->listenerDone)
            break;
        state->cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    state->maintenance = std::jthread([state](std::stop_token stop) { state->maintain(stop); });
}

void StreamableHttpServerTransport::closeGracefully(std::chrono::milliseconds bound) {
    auto state = state_;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<std::shared_ptr<HttpSession>> sessions;
    {
        std::unique_lock lock(state->mutex);
        if (!state->started) {
            state->started = true;  // closed before start: never starts
            state->stopped = true;
            state->cv.notify_all();
            return;
        }
        if (state->stopping) {
            state->cv.wait_until(lock, deadline, [&] { return state->stopped; });
            return;
        }
        state->stopping = true;
        for (auto& [id, s] : state->sessions)
            sessions.push_back(std::move(s));
        state->sessions.clear();
    }
    state->cv.notify_all();
    for (auto& s : sessions)
        s->end();  // open SSE streams finish on their next slice
    if (state->maintenance.joinable()) {
        state->maintenance.request_stop();
        state->cv.notify_all();
        state->maintenance.join();
    }
    if (state->server)
        state->server->stop();
    bool done;
    {
        std::unique_lock lock(state->mutex);
        done = state->cv.wait_until(lock, deadline, [&] { return state->listenerDone; });
    }
    if (state->listener.joinable()) {
        if (done && state->listener.get_id() != std::this_thread::get_id()) {
            state->listener.join();
        } else {
            // A worker still inside a handler keeps the pool from finishing; the
            // listener thread owns the server and the state and ends on its own.
            state->listener.detach();
        }
    }
    {
        std::lock_guard lock(state->mutex);
        state->stopped = true;
    }
    state->cv.notify_all();
}

void StreamableHttpServerTransport::close() {
    closeGracefully(std::chrono::seconds(2));
}

int StreamableHttpServerTransport::port() const {
    std::lock_guard lock(state_->mutex);
    return state_->boundPort;
}

std::size_t StreamableHttpServerTransport::sessionCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->sessions.size();
}

bool StreamableHttpServerTransport::awaitStopped(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    if (!state_->started)
        return true;
    return state_->cv.wait_for(lock, timeout, [&] { return state_->stopped; });
}

}  // namespace tarnwell::mcp
