/*
 * Serves MCP JSON-RPC over HTTP. Io threads accept connections and read requests, each connection
 * on its own strand; a parsed request goes to the worker pool, where it is routed, and the answer
 * is sent by that worker or handed back to the strand. Initialize puts a session into a shared map
 * under a random id, and later requests find it by their session header. Messages from the server
 * wait in the session's queue until the connection that carries its GET stream writes them as
 * events. Filters and mounts are added before start, and closing ends the sessions first, then
 * connections, workers and io threads.
 */
#include "mcp/StreamableHttpServerTransport.h"

#include <malloc.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "mcp/ElasticTaskQueue.h"
#include "mcp/FreedMemoryBound.h"
#include "mcp/HttpHeaderValues.h"
#include "mcp/JsonRpc.h"
#include "mcp/McpError.h"
#include "mcp/ServerProtocol.h"
#include "mcp/Types.h"
#include "ssh/common/ThreadNames.h"

namespace tarnwell::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* SESSION_HEADER = "Mcp-Session-Id";
constexpr const char* VERSION_HEADER = "MCP-Protocol-Version";
// The maintenance thread sleeps at most this long between looks at the clock, so pings and sweeps
// can be about half a second late.
constexpr auto MAINTENANCE_TICK = std::chrono::milliseconds(500);
// Counts events, not bytes, for one session. With 1024 waiting, push refuses the next one instead
// of letting the queue grow.
constexpr std::size_t MAX_QUEUED_EVENTS = 1024;
// After an answer that ends a connection whose request was not read to its end, what
// the client still sends is drained for this long, so that its own close does not
// reset the connection before it has read the answer.
constexpr auto LINGER = std::chrono::seconds(2);
// Whichever limit comes first ends the drain: this many bytes (16 full reads of 65536) or the
// LINGER time.
constexpr std::size_t LINGER_BYTES = 1 << 20;

std::string_view view(beast::string_view s) {
    return {s.data(), s.size()};
}

// Writes 32 random bytes as 64 lowercase hex digits, high half first, so the byte 0xA7 becomes
// "a7". When the random source fails it throws rather than giving out a weaker id; route turns
// that into a 500 answer.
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

// Builds a JSON-RPC error with a null id, for failures found before or outside the handling of a
// particular message. The HTTP status and the JSON-RPC code are chosen separately by the caller,
// and headers already set on the response stay.
void jsonError(HttpResponse& res, int status, int code, const std::string& message) {
    res.status = status;
    res.setContent(toJsonText(jsonRpcError(nullptr, code, message)), "application/json");
}

// One server-sent event around a JSON-RPC message (which has no line end of its own).
constexpr std::string_view SSE_EVENT_HEAD = "event: message\ndata: ";
constexpr std::string_view SSE_EVENT_END = "\n\n";

std::string sseEvent(const std::string& data) {
    std::string event;
    event.reserve(SSE_EVENT_HEAD.size() + data.size() + SSE_EVENT_END.size());
    event += SSE_EVENT_HEAD;
    event += data;
    event += SSE_EVENT_END;
    return event;
}

// Frames data for chunked transfer coding: the length in hex, a line end, the data, a line end.
// The 15 bytes of ": stream open\n\n" go out behind "f\r\n". Empty data must be skipped, because a
// chunk of length zero would end the body. The size buffer holds 16 hex digits, the line end and
// the terminating null.
void appendChunk(std::string& out, std::string_view data) {
    if (data.empty())
        return;
    char size[20];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    out.append(size, static_cast<std::size_t>(n));
    out.append(data);
    out.append("\r\n");
}

struct AcceptTypes {
    bool json = false;
    bool sse = false;
};

AcceptTypes acceptTypes(const HttpRequest& req) {
    const auto accept = req.headers.get("Accept");
    if (!accept)
        return {true, true};
    AcceptTypes types;
    forEachMediaRange(*accept, [&](std::string_view range) {
        types.json |= range == "application/json" || range == "application/*" || range == "*/*";
        types.sse |= range == "text/event-stream" || range == "text/*" || range == "*/*";
    });
    return types;
}

class Connection;

// One HTTP session: the protocol session and the queue of its GET stream.
struct HttpSession {
    std::shared_ptr<McpSession> mcp;
    std::mutex mutex;
    std::deque<std::string> outbound;  // SSE events waiting for the GET stream
    // Grows with each GET that opens a stream. A connection remembers the number it was given, so
    // it can tell when a later stream has taken its place and must leave that stream's fields
    // alone.
    std::uint64_t streamGeneration = 0;
    std::weak_ptr<Connection> stream;  // the connection that carries the GET stream
    // Becomes true in get(), before the connection has registered itself in stream. Events pushed
    // in between are queued without waking anyone, and go out once the response head has been
    // written.
    bool streamOpen = false;
    bool ended = false;

    bool push(std::string text);
    void wakeStream();
    // The flag is set under the lock, but the lock is released before wakeStream, which takes the
    // same non-recursive mutex. From then on push refuses messages, and a flush writes what is
    // queued followed by the last chunk.
    void end() {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        wakeStream();
        if (mcp)
            mcp->close();
    }
};

struct Mount {
    std::string base;  // path matched exactly, or as a prefix when prefix is set
    bool prefix = false;
    HttpHandler handler;

    // With the prefix base "/mcp", both "/mcp" and "/mcp/x" match but "/mcpx" does not, since the
    // base must be followed by a slash or by nothing. An empty prefix base matches every path.
    bool matches(const std::string& path) const {
        if (!prefix)
            return path == base;
        if (path.size() < base.size() || path.compare(0, base.size(), base) != 0)
            return false;
        return path.size() == base.size() || base.empty() || path[base.size()] == '/';
    }
};

// What a handler made of a request: an answer, or a GET stream to open.
struct Outcome {
    HttpResponse response;
    std::shared_ptr<HttpSession> stream;
    std::uint64_t generation = 0;
};

}  // namespace

// Everything the transport's threads share. Worker jobs, io threads and the maintenance thread
// hold it strongly, so it can outlive the transport object; connections and pending accepts hold
// it weakly. Workers read filters and mounts without a lock, which works because adding to either
// throws once started is set.
struct StreamableHttpServerTransport::State : std::enable_shared_from_this<State> {
    HttpTransportOptions options;
    std::string endpoint;  // normalized
    Mount endpointMatch;
    bool protect = false;
    std::size_t maxStreams = 1;
    std::shared_ptr<const ServerProtocol> protocol;
    std::vector<HttpFilter> filters;
    std::vector<Mount> mounts;

    // Declared first: destroyed last, after everything that holds its sockets.
    asio::io_context io;
    // Keeps io.run() from returning while no operation is pending. It is dropped late in closing,
    // so that the io threads can still finish the connections' work.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::optional<tcp::acceptor> acceptor;
    // Accepting, retrying after an error and closing the acceptor all run here, so two threads do
    // not use the acceptor at once.
    asio::strand<asio::io_context::executor_type> acceptStrand{io.get_executor()};
    std::vector<std::thread> ioThreads;
    std::unique_ptr<ElasticTaskQueue> workers;
    std::jthread maintenance;

    mutable std::mutex mutex;  // guards sessions and the lifecycle flags
    // Shared by the maintenance thread, which waits for the stop, and by callers waiting for
    // stopped; hence notify_all rather than notify_one.
    std::condition_variable cv;
    std::unordered_map<std::string, std::shared_ptr<HttpSession>> sessions;
    bool started = false;
    bool stopping = false;
    bool stopped = false;
    int boundPort = 0;
    // Set together with stopping when a started transport closes. Answers finished after that end
    // their connection instead of keeping it alive.
    std::atomic<bool> closing{false};  // read by io threads without the lock
    FreedMemoryBound freedMemory;
    std::atomic<std::size_t> openStreams{0};
    std::atomic<std::uint64_t> pingCounter{0};

    std::mutex connectionsMutex;  // guards connections; never held across I/O
    std::condition_variable connectionsChanged;
    // Weak, so the list keeps no connection alive: a connection lives through the handlers of its
    // pending operations. closeNow takes its entry out, and closeGracefully waits for the list to
    // become empty.
    std::list<std::weak_ptr<Connection>> connections;

    // Hands out a strong pointer, so a request that has found its session can go on using it even
    // when a DELETE or the sweep removes it from the map meanwhile.
    std::shared_ptr<HttpSession> findSession(std::string_view id) const {
        std::lock_guard lock(mutex);
        auto it = sessions.find(std::string(id));
        return it == sessions.end() ? nullptr : it->second;
    }

    // Only headers that are present are tested. A request with neither Host nor Origin passes,
    // while either one naming something other than loopback is enough to refuse.
    bool hostAllowed(const HttpRequest& req) const {
        if (auto host = req.headers.get("Host"); host && !isLoopbackAuthority(*host))
            return false;
        if (auto origin = req.headers.get("Origin"); origin && !isLoopbackOrigin(*origin))
            return false;
        return true;
    }

    // The session a non-initialize request names, or an error answer already set.
    std::shared_ptr<HttpSession> requireSession(const HttpRequest& req, HttpResponse& res) const {
        const auto id = req.headers.get(SESSION_HEADER);
        if (!id) {
            jsonError(res, 400, -32000, "Bad Request: Mcp-Session-Id header is required");
            return nullptr;
        }
        auto session = findSession(*id);
        if (!session) {
            jsonError(res, 404, -32001, "Session not found");
            return nullptr;
        }
        // The version header is optional: a request without it is accepted, and one naming an
        // unsupported version gets 400. It is tested last, so an unknown session is reported as
        // 404 whatever the version says.
        if (auto version = req.headers.get(VERSION_HEADER)) {
            if (!isSupportedProtocolVersion(std::string(*version))) {
                jsonError(res, 400, -32000,
                          "Bad Request: Unsupported protocol version: " + std::string(*version));
                return nullptr;
            }
        }
        return session;
    }

    Outcome route(const HttpRequest& req) {
        Outcome out;
        HttpResponse& res = out.response;
        try {
            routeTo(req, out);
        } catch (const std::exception& e) {
            // Assigning a fresh Outcome discards headers or content set before the exception. The
            // object stays the same, so the reference res still points at its response.
            out = Outcome{};
            jsonError(res, 500, error_code::INTERNAL_ERROR, e.what());
        } catch (...) {
            out = Outcome{};
            jsonError(res, 500, error_code::INTERNAL_ERROR, "Internal error");
        }
        return out;
    }

    // The order decides what applies to whom. The Host and Origin test covers mounts as well as
    // the endpoint; mounts come next and the first match in order of adding wins, even over the
    // endpoint; filters run for endpoint requests only.
    void routeTo(const HttpRequest& req, Outcome& out) {
        HttpResponse& res = out.response;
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
            res.setContent("Not Found", "text/plain");
            return;
        }
        // The first filter that reports Handled ends the request with the answer it has set.
        // Headers set by a filter that lets the request through stay on the response, and on a GET
        // they are copied into the head of the stream.
        for (const auto& filter : filters) {
            if (filter(req, res) == FilterResult::Handled)
                return;
        }
        if (req.method == "POST") {
            post(req, res);
        } else if (req.method == "GET") {
            get(req, out);
        } else if (req.method == "DELETE") {
            remove(req, res);
        } else if (req.method == "OPTIONS") {
            res.status = 204;
            res.setHeader("Allow", "GET, POST, DELETE, OPTIONS");
        } else {
            res.setHeader("Allow", "GET, POST, DELETE, OPTIONS");
            jsonError(res, 405, -32000, "Method not allowed");
        }
    }

    static void reply(HttpResponse& res, const Json& message, bool sse, int status = 200) {
        res.status = status;
        if (sse) {
            res.setHeader("Cache-Control", "no-cache");
            res.setContent(sseEvent(toJsonText(message)), "text/event-stream");
        } else {
            res.setContent(toJsonText(message), "application/json");
        }
    }

    // The answer is written once, by the protocol, straight into the body: behind the event's
    // head when it goes out as one.
    static std::string replyBody(bool sse) {
        return std::string(sse ? SSE_EVENT_HEAD : std::string_view());
    }
    // Completes a body begun by replyBody. Both must be given the same sse value, or the event
    // would have a head without an end, or the reverse.
    static void replyWritten(HttpResponse& res, std::string body, bool sse) {
        if (sse) {
            body += SSE_EVENT_END;
            res.setHeader("Cache-Control", "no-cache");
        }
        res.setContent(std::move(body), sse ? "text/event-stream" : "application/json");
    }

    void post(const HttpRequest& req, HttpResponse& res) {
        const AcceptTypes accept = acceptTypes(req);
        if (!accept.json && !accept.sse) {
            jsonError(res, 406, -32000,
                      "Not Acceptable: the client must accept application/json or "
                      "text/event-stream");
            return;
        }
        if (auto type = req.headers.get("Content-Type");
            type && !mediaTypeIs(*type, "application/json")) {
            jsonError(res, 415, -32000, "Unsupported Media Type: application/json is required");
            return;
        }
        // JSON is preferred whenever it is accepted. "application/json, text/event-stream" gets
        // plain JSON; "text/event-stream" alone gets the answer as a single event.
        const bool sse = !accept.json;
        const JsonRpcInput input = parseJsonRpc(req.body);
        // A single message that did not parse is answered with 400 before any session is looked
        // up, so this error needs no session header. A batch with bad entries goes on to the
        // protocol instead.
        if (!input.isBatch && input.entries.front().errorResponse) {
            reply(res, *input.entries.front().errorResponse, sse, 400);
            return;
        }
        const auto& first = input.entries.front();
        // Initialize is recognized only as a single request. Inside a batch it takes the ordinary
        // path below and needs an existing session.
        if (!input.isBatch && first.message &&
            first.message->kind == JsonRpcMessage::Kind::Request &&
            first.message->method == "initialize") {
            if (req.headers.has(SESSION_HEADER)) {
                jsonError(res, 400, -32600,
                          "Bad Request: initialize must not name a session; send it without "
                          "Mcp-Session-Id to start a new one");
                return;
            }
            initialize(input, res, sse);
            return;
        }
        auto session = requireSession(req, res);
        if (!session)
            return;
        std::string body = replyBody(sse);
        // False means there is nothing to send back. The prepared body, which may already hold an
        // event head, is dropped and the client gets 202 without content.
        if (!protocol->writeReply(session->mcp, input, body)) {
            res.status = 202;
            return;
        }
        replyWritten(res, std::move(body), sse);
    }

    bool sessionsFull() const {
        std::lock_guard lock(mutex);
        return sessions.size() >= options.maxSessions;
    }

    void initialize(const JsonRpcInput& input, HttpResponse& res, bool sse) {
        // An early test that spares the work of building a session. The lock is released again, so
        // other initializes may take the last places meanwhile; the limit is therefore tested once
        // more where the session is added.
        if (sessionsFull()) {
            res.setHeader("Retry-After", "30");
            jsonError(res, 503, -32000, "Too many sessions");
            return;
        }
        auto session = std::make_shared<HttpSession>();
        // The session owns the protocol session, and the sender given to that one needs the
        // session. Capturing it weakly avoids a cycle that would keep both alive. When the session
        // is gone, sending reports false.
        std::weak_ptr<HttpSession> weak = session;
        const std::string id = newSessionId();
        session->mcp = protocol->newSession(id, [weak](const Json& message) {
            auto s = weak.lock();
            return s && s->push(toJsonText(message));
        });
        std::string body = replyBody(sse);
        if (!protocol->writeReply(session->mcp, input, body)) {
            body += "{}";
        }
        // Only a session the protocol reports as ready is registered and named to the client.
        // Otherwise the written reply still goes out, without a session header, and the session is
        // released on return.
        if (session->mcp->ready()) {
            {
                std::lock_guard lock(mutex);
                // closeGracefully sets stopping and empties the map under this same lock. Testing
                // it here means no session can slip in after the map was emptied and then miss its
                // end.
                if (stopping) {
                    jsonError(res, 503, -32000, "Server is shutting down");
                    return;
                }
                if (sessions.size() >= options.maxSessions) {
                    res.setHeader("Retry-After", "30");
                    jsonError(res, 503, -32000, "Too many sessions");
                    return;
                }
                sessions.emplace(id, session);
            }
            res.setHeader(SESSION_HEADER, id);
        }
        replyWritten(res, std::move(body), sse);
    }

    void get(const HttpRequest& req, Outcome& out) {
        HttpResponse& res = out.response;
        if (req.headers.has("Accept") && !acceptTypes(req).sse) {
            jsonError(res, 406, -32000, "Not Acceptable: the client must accept text/event-stream");
            return;
        }
        auto session = requireSession(req, res);
        if (!session)
            return;
        // fetch_add returns the count before the addition. With maxStreams 4, the fifth request
        // sees 4, takes its addition back and gets 503. A slot that was taken is given back by
        // releaseStreamSlot when the connection lets go of the stream, or when it closed before
        // the stream could open.
        if (openStreams.fetch_add(1) >= maxStreams) {
            openStreams.fetch_sub(1);
            res.setHeader("Retry-After", "5");
            jsonError(res, 503, -32000, "Too many open streams");
            return;
        }
        // Declared outside the locked block on purpose. If this turns out to be the last
        // reference, the connection's destructor releases its stream slot and locks
        // session->mutex, which would deadlock while the lock is still held.
        std::shared_ptr<Connection> replaced;
        {
            std::lock_guard lock(session->mutex);
            // A new GET stream replaces an earlier one the client may have lost.
            out.generation = ++session->streamGeneration;
            session->streamOpen = true;
            replaced = session->stream.lock();
            session->stream.reset();
        }
        out.stream = session;
        if (replaced)
            session->wakeStream();
    }

    void remove(const HttpRequest& req, HttpResponse& res) {
        if (!requireSession(req, res))
            return;
        std::shared_ptr<HttpSession> session;
        {
            // The lookup is repeated because requireSession has released the lock, and two DELETEs
            // may both have passed it. The one that takes the entry out of the map ends the
            // session; the other answers 404. Ending happens after the lock is released.
            std::lock_guard lock(mutex);
            auto it = sessions.find(std::string(*req.headers.get(SESSION_HEADER)));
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

    void maintain(std::stop_token stop);

    // Connection bookkeeping (any thread).
    void accept();
    void admit(tcp::socket socket);
    // Compares owners rather than addresses: two weak pointers belong to the same object when
    // neither is ordered before the other. This also works for a connection that has already
    // expired. The notification wakes a close waiting for the list to become empty.
    void forget(const std::weak_ptr<Connection>& gone) {
        {
            std::lock_guard lock(connectionsMutex);
            connections.remove_if([&](const std::weak_ptr<Connection>& c) {
                return !c.owner_before(gone) && !gone.owner_before(c);
            });
        }
        connectionsChanged.notify_all();
    }
    std::size_t connectionCount() {
        std::lock_guard lock(connectionsMutex);
        return connections.size();
    }
    // Collects strong pointers under the lock so that callers can act on the connections without
    // holding it. Expired entries are passed over, not removed.
    std::vector<std::shared_ptr<Connection>> liveConnections() {
        std::vector<std::shared_ptr<Connection>> out;
        std::lock_guard lock(connectionsMutex);
        for (auto& c : connections) {
            if (auto s = c.lock())
                out.push_back(std::move(s));
        }
        return out;
    }
};

namespace {

using State = StreamableHttpServerTransport::State;

// One client connection. Every member runs on the connection's strand; the handler of a
// request runs on the worker pool and hands its outcome back to the strand. Between
// requests the connection holds no worker and no thread.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // Other threads read the phase to decide what may be interrupted. An Idle connection may be
    // evicted for a new one; Head, Idle and Body are dropped when stopping; Handling and Writing
    // are given time to finish.
    enum Phase { Head, Idle, Body, Handling, Writing, Streaming, Closed };

    Connection(tcp::socket socket, std::weak_ptr<State> server)
        : stream_(std::move(socket)), server_(std::move(server)) {}

    // Covers a connection that goes away without closeNow. After closeNow it does nothing, because
    // the stream session has already been reset.
    ~Connection() { closeStream(); }

    void start(const HttpTransportOptions& options) {
        options_ = &options;
        beast::error_code ec;
        // Fails when the peer has already gone; the address then stays empty and the port 0, and
        // the connection carries on to its first read.
        const auto remote = stream_.socket().remote_endpoint(ec);
        if (!ec) {
            remoteAddress_ = remote.address().to_string();
            remotePort_ = remote.port();
        }
        readHead(false);
    }

    // Answers a connection beyond the cap with a fixed text and ends it.
    void refuseBusy(const HttpTransportOptions& options, const std::string& text) {
        options_ = &options;
        setPhase(Writing);
        stream_.expires_after(options_->writeTimeout);
        // The buffer only points at text, so the caller's string must live until the write is
        // done; a static one serves. The connection is not in the server's list and lives only
        // through these handlers.
        asio::async_write(stream_, asio::buffer(text),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec)
                                  return self->closeNow();
                              self->lingerClose();
                          });
    }

    Phase phase() const { return phase_.load(); }
    Clock::rep idleSince() const { return idleSince_.load(); }

    // Any thread.
    void closeSoon() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
    }
    // Any thread: the transport is stopping; a connection between requests goes now.
    void stopSoon() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            // A connection in Handling or Writing still owes an answer, and closing makes it end
            // afterwards. A Streaming one is ended through its session.
            const Phase p = self->phase_.load();
            if (p == Idle || p == Head || p == Body)
                self->closeNow();
        });
    }
    // post does not run the flush inside this call, so the flush, which takes the session's mutex,
    // does not run on the caller's stack.
    void wakeStream() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->flushStream(); });
    }

  private:
    // The idle time is stamped only on entering Idle. admit compares these stamps from another
    // strand, which is why both fields are atomic.
    void setPhase(Phase p) {
        phase_.store(p);
        if (p == Idle)
            idleSince_.store(Clock::now().time_since_epoch().count());
    }

    void readHead(bool keptAlive) {
        // A Beast parser reads a single message, so each request gets a new one. The limits must
        // be set before the first byte is parsed.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(options_->maxHeaderBytes));
        parser_->body_limit(options_->maxBodyBytes);
        // Bytes left in the buffer belong to a request the client sent without waiting for the
        // previous answer. That request has already begun, so the idle wait is skipped; waiting
        // for more input could stall it.
        if (keptAlive && buffer_.size() == 0) {
            // Idle until the next request begins; then the head has its own deadline.
            setPhase(Idle);
            stream_.expires_after(options_->idleTimeout);
            // Reads whatever comes first and commits it to the buffer; the header read then
            // consumes these bytes before it asks the socket for more.
            stream_.async_read_some(
                buffer_.prepare(4096),
                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                    if (ec || n == 0)
                        return self->closeNow();
                    self->buffer_.commit(n);
                    self->readHeadNow();
                });
            return;
        }
        readHeadNow();
    }

    void readHeadNow() {
        setPhase(Head);
        // One deadline for the whole head. It is not renewed when bytes arrive, so a client
        // sending a byte at a time gains no extra time.
        stream_.expires_after(options_->headTimeout);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
    }

    void onHead(beast::error_code ec) {
        if (ec) {
            if (ec == http::error::header_limit)
                return refuse(431, "Request Header Fields Too Large");
            if (ec == http::error::body_limit)
                return refuse(413, "Payload Too Large");
            if (isClientGone(ec))
                return closeNow();
            return refuse(400, "Bad Request: malformed request");
        }
        const auto& head = parser_->get();
        std::size_t fields = 0;
        for (auto it = head.begin(); it != head.end(); ++it)
            ++fields;
        // The parser's header limit bounds the bytes; this bounds the number of fields, and each
        // has to be counted.
        if (fields > options_->maxHeaderFields)
            return refuse(431, "Request Header Fields Too Large");
        if (auto it = head.find(http::field::content_encoding); it != head.end()) {
            if (!isIdentityEncoding(view(it->value())))
                return refuse(415, "Unsupported Media Type: Content-Encoding is not supported");
        }
        // Refuses by the declared length, before any of the body is read. A chunked body declares
        // none, so for that the parser's body limit stops the read in readBody.
        if (auto length = parser_->content_length(); length && *length > options_->maxBodyBytes)
            return refuse(413, "Payload Too Large");
        // True for a request without a body. It goes straight to the handler, without the body
        // phase and its deadline.
        if (parser_->is_done())
            return dispatch();
        // Such a client may hold its body back until it gets the interim answer, so that must be
        // written before reading. The tests above come first, so a refused client need not send
        // its body at all.
        if (auto it = head.find(http::field::expect); it != head.end()) {
            if (beast::iequals(it->value(), "100-continue")) {
                static const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
                setPhase(Body);
                stream_.expires_after(options_->writeTimeout);
                asio::async_write(stream_, asio::buffer(CONTINUE),
                                  [self = shared_from_this()](beast::error_code e, std::size_t) {
                                      if (e)
                                          return self->closeNow();
                                      self->readBody();
                                  });
                return;
            }
        }
        readBody();
    }

    void readBody() {
        setPhase(Body);
        stream_.expires_after(options_->bodyTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (!ec)
                                 return self->dispatch();
                             if (ec == http::error::body_limit)
                                 return self->refuse(413, "Payload Too Large");
                             if (isClientGone(ec))
                                 return self->closeNow();
                             self->refuse(400, "Bad Request: malformed body");
                         });
    }

    // Errors after which there is nobody to answer, so the connection is closed without one. A
    // timeout belongs here because Beast closes the socket when the deadline passes;
    // operation_aborted comes from cancelling or closing on this side.
    static bool isClientGone(beast::error_code ec) {
        return ec == http::error::end_of_stream || ec == http::error::partial_message ||
               ec == beast::error::timeout || ec == asio::error::eof ||
               ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
               ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor;
    }

    // Spaces and tabs around the value are ignored, and so is case, so " Identity " passes. A list
    // such as "gzip, identity" does not, and neither does an empty value.
    static bool isIdentityEncoding(std::string_view value) {
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        return beast::iequals(beast::string_view(value.data(), value.size()), "identity");
    }

    void dispatch() {
        auto server = server_.lock();
        if (!server)
            return closeNow();
        // Moves the message out of the parser, which is then finished. Bytes already read beyond
        // this request stay in buffer_ for the next one.
        auto message = parser_->release();
        parser_.reset();
        auto request = std::make_shared<HttpRequest>();
        request->method = std::string(message.method_string());
        request->target = std::string(message.target());
        // Splits at the first question mark: "/mcp?a=1" gives the path "/mcp" and the query "a=1".
        // Without one, substr takes the whole target. Nothing is percent-decoded here.
        const auto query = request->target.find('?');
        request->path = request->target.substr(0, query);
        if (query != std::string::npos)
            request->query = request->target.substr(query + 1);
        for (const auto& field : message)
            request->headers.add(std::string(field.name_string()), std::string(field.value()));
        request->body = std::move(message.body());
        request->remoteAddress = remoteAddress_;
        request->remotePort = remotePort_;
        keepAlive_ = message.keep_alive();
        version_ = message.version();
        setPhase(Handling);
        // A handler may take as long as it needs, so the deadline left from reading must not close
        // the connection meanwhile. The write sets a new one.
        stream_.expires_never();
        auto self = shared_from_this();
        // Copies for the worker, which must not read members that belong to the strand.
        const bool keepAlive = keepAlive_;
        const unsigned version = version_;
        // The job holds the connection and the server strongly, so both exist until the handler
        // has returned, even if the client leaves or the transport is destroyed.
        const bool queued = server->workers->enqueue([self, server, request, keepAlive, version] {
            FreedMemoryBound::Call call(server->freedMemory);
            auto outcome = std::make_shared<Outcome>(server->route(*request));
            // closing is read after the handler has returned, so an answer finished during
            // shutdown ends its connection. A stream to open goes to the strand, as do the answers
            // sendFromWorker declines.
            if (!outcome->stream &&
                self->sendFromWorker(outcome->response, keepAlive && !server->closing.load(),
                                     version))
                return;
            asio::post(self->stream_.get_executor(),
                       [self, outcome] { self->respond(std::move(*outcome)); });
        });
        if (!queued) {
            Outcome refused;
            jsonError(refused.response, 503, -32000, "Server is shutting down");
            respond(std::move(refused));
        }
    }

    void respond(Outcome outcome) {
        // The connection may have closed while the handler ran. A stream slot taken in get() must
        // still be given back, or openStreams would stay one too high for good.
        if (phase_.load() == Closed) {
            if (outcome.stream)
                releaseStreamSlot(outcome.stream, outcome.generation);
            return;
        }
        auto server = server_.lock();
        const bool stopping = !server || server->closing.load();
        if (outcome.stream)
            return openStream(std::move(outcome), stopping);
        write(std::move(outcome.response), keepAlive_ && !stopping, false);
    }

    void write(HttpResponse response, bool keepAlive, bool linger) {
        auto res = std::make_shared<http::response<http::string_body>>();
        res->version(version_ == 10 ? 10 : 11);
        res->result(static_cast<unsigned>(response.status));
        // Framing headers from a handler are left out, because keep_alive and prepare_payload set
        // them from the real body and decision; a second value could contradict those. insert,
        // unlike set, keeps headers that occur more than once.
        for (auto& [name, value] : response.headers.fields()) {
            if (HttpHeaders::nameEquals(name, "Content-Length") ||
                HttpHeaders::nameEquals(name, "Transfer-Encoding") ||
                HttpHeaders::nameEquals(name, "Connection"))
                continue;
            res->insert(name, value);
        }
        res->body() = std::move(response.body);
        res->keep_alive(keepAlive);
        res->prepare_payload();
        setPhase(Writing);
        stream_.expires_after(options_->writeTimeout);
        // The handler captures res, which keeps the message alive until the last byte is written.
        // Only then is the next request read, so answers keep the order of the requests.
        http::async_write(
            stream_, *res,
            [self = shared_from_this(), res, keepAlive, linger](beast::error_code ec, std::size_t) {
                if (ec)
                    return self->closeNow();
                if (keepAlive)
                    return self->readHead(true);
                if (linger)
                    return self->lingerClose();
                self->closeNow();
            });
    }

    // Answers a request that cannot be read to its end and ends the connection.
    void refuse(int status, const std::string& message) {
        parser_.reset();
        HttpResponse response;
        jsonError(response, status, -32000, message);
        // The head may not have been parsed, and the field may hold the version of an earlier
        // request, so the refusal goes out as HTTP/1.1.
        version_ = 11;
        write(std::move(response), false, true);
    }

    void lingerClose() {
        beast::error_code ec;
        // Closing only the sending side tells the client that the answer is complete while its
        // remaining bytes can still be received.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        setPhase(Writing);
        stream_.expires_after(LINGER);
        drained_ = 0;
        drain();
    }

    void drain() {
        // What arrives is thrown away before the next read, so draining a large body needs no more
        // than one read's worth of buffer. The deadline set in lingerClose covers the whole loop.
        buffer_.clear();
        stream_.async_read_some(buffer_.prepare(65536),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ >= LINGER_BYTES)
                                        return self->closeNow();
                                    self->drain();
                                });
    }

    void openStream(Outcome outcome, bool stopping) {
        streamSession_ = std::move(outcome.stream);
        streamGeneration_ = outcome.generation;
        {
            std::lock_guard lock(streamSession_->mutex);
            // Another GET for the same session may have come in since this request was handled.
            // The connection then does not register, so it cannot displace the newer stream.
            if (streamSession_->streamGeneration == streamGeneration_)
                streamSession_->stream = weak_from_this();
        }
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
            "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n";
        // Headers set by filters go along, except those written just above and Content-Length,
        // which has no place next to chunked coding.
        for (auto& [name, value] : outcome.response.headers.fields()) {
            if (HttpHeaders::nameEquals(name, "Content-Type") ||
                HttpHeaders::nameEquals(name, "Cache-Control") ||
                HttpHeaders::nameEquals(name, "Content-Length") ||
                HttpHeaders::nameEquals(name, "Transfer-Encoding"))
                continue;
            head += name + ": " + value + "\r\n";
        }
        head += "\r\n";
        // An SSE comment first, so the client sees the stream live at once.
        appendChunk(head, ": stream open\n\n");
        setPhase(Streaming);
        // The write refers to this member, so it must not change until the write has finished.
        // streamWriting_ guards that: flushStream leaves the buffer alone while it is set.
        streamOut_ = std::move(head);
        streamWriting_ = true;
        streamEnding_ = stopping;
        stream_.expires_after(options_->writeTimeout);
        asio::async_write(stream_, asio::buffer(streamOut_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->onStreamWritten(ec);
                          });
        watchStream();
    }

    // Notices a client that goes away while its stream is quiet; what it sends on the
    // stream's connection is not read as requests.
    void watchStream() {
        // Reads from the socket itself and not through stream_, whose write deadlines would
        // otherwise apply to this read and close a stream that is merely quiet. bind_executor
        // brings the completion onto the strand. The bytes read are ignored; an error means the
        // client has gone.
        stream_.socket().async_read_some(
            asio::buffer(watchBuffer_),
            asio::bind_executor(stream_.get_executor(),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec)
                                        return self->closeNow();
                                    if (self->phase_.load() == Streaming)
                                        self->watchStream();
                                }));
    }

    void flushStream() {
        // A wake during a write may be ignored because onStreamWritten flushes again, so events
        // queued meanwhile are picked up then. This also keeps two writes from overlapping.
        if (phase_.load() != Streaming || streamWriting_ || !streamSession_)
            return;
        std::string out;
        {
            std::lock_guard lock(streamSession_->mutex);
            if (streamSession_->ended || streamSession_->streamGeneration != streamGeneration_)
                streamEnding_ = true;
            // Takes all waiting events into one write, each as a chunk of its own. Events queued
            // before the session ended are still sent, ahead of the last chunk.
            while (!streamSession_->outbound.empty()) {
                appendChunk(out, streamSession_->outbound.front());
                streamSession_->outbound.pop_front();
            }
        }
        if (auto server = server_.lock(); !server || server->closing.load())
            streamEnding_ = true;
        // The zero-length chunk ends the response properly, so the client can tell an ended stream
        // from a broken one. onStreamWritten then closes the connection.
        if (streamEnding_)
            out += "0\r\n\r\n";
        if (out.empty())
            return;
        streamOut_ = std::move(out);
        streamWriting_ = true;
        stream_.expires_after(options_->writeTimeout);
        asio::async_write(stream_, asio::buffer(streamOut_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->onStreamWritten(ec);
                          });
    }

    void onStreamWritten(beast::error_code ec) {
        streamWriting_ = false;
        if (ec || streamEnding_)
            return closeNow();
        flushStream();
    }

    void releaseStreamSlot(const std::shared_ptr<HttpSession>& session, std::uint64_t generation);

    // Both closeNow and the destructor come here. Resetting the session makes the second call do
    // nothing, so the slot is given back only once.
    void closeStream() {
        if (!streamSession_)
            return;
        releaseStreamSlot(streamSession_, streamGeneration_);
        streamSession_.reset();
    }

    // On the worker that made the answer: sends it straight away when the socket takes it
    // whole, sparing the hand-over to an io thread on the answer's way out; what the socket
    // does not take is written from the strand. No operation of the strand uses the socket
    // while a request is being handled, and a close takes the same lock. False when the
    // answer is left to the strand entirely; otherwise the body has been moved out of response.
    // The head and the body go out in one gather write, so a large body is never copied.
    bool sendFromWorker(HttpResponse& response, bool keepAlive, unsigned version) {
        const int status = response.status;
        // Interim answers, 204 and 304 carry no ordinary body and need different headers from
        // those built below, so they are left to write(), as are numbers outside the three-digit
        // range.
        if (status < 200 || status == 204 || status == 304 || status > 999)
            return false;
        struct Message {
            std::string head;
            std::string body;
            // What is left to write after the first `done` bytes.
            std::array<asio::const_buffer, 2> after(std::size_t done) const {
                // With a head of 100 bytes and a body of 50, done 30 leaves 70 bytes of the head
                // and the whole body; done 120 leaves the 30 body bytes from offset 20. The
                // buffers point into this message, so it must outlive the write.
                if (done < head.size())
                    return {asio::buffer(head.data() + done, head.size() - done),
                            asio::buffer(body)};
                done -= head.size();
                return {asio::buffer(body.data() + done, body.size() - done), asio::const_buffer()};
            }
        };
        auto message = std::make_shared<Message>();
        std::string& head = message->head;
        head.reserve(256);
        head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        head += std::to_string(status);
        head += ' ';
        const auto reason = http::obsolete_reason(static_cast<http::status>(status));
        head.append(reason.data(), reason.size());
        head += "\r\n";
        for (const auto& [name, value] : response.headers.fields()) {
            if (HttpHeaders::nameEquals(name, "Content-Length") ||
                HttpHeaders::nameEquals(name, "Transfer-Encoding") ||
                HttpHeaders::nameEquals(name, "Connection"))
                continue;
            head += name + ": " + value + "\r\n";
        }
        head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        // HTTP/1.1 keeps connections open unless told otherwise, so only the close is named; for
        // HTTP/1.0 it is the reverse, and keeping alive must be stated.
        if (!keepAlive)
            head += "Connection: close\r\n";
        else if (version == 10)
            head += "Connection: keep-alive\r\n";
        head += "\r\n";
        message->body = std::move(response.body);
        const std::size_t total = head.size() + message->body.size();
        ssize_t sent;
        {
            // A close on the strand could otherwise free the descriptor between reading its number
            // and sending, and the system might already have given that number to another
            // connection. If the close came first, the answer is dropped and counts as dealt with.
            std::lock_guard lock(ioMutex_);
            if (phase_.load() == Closed)
                return true;
            iovec parts[2] = {{head.data(), head.size()},
                              {message->body.data(), message->body.size()}};
            msghdr gather{};
            gather.msg_iov = parts;
            gather.msg_iovlen = message->body.empty() ? 1 : 2;
            // MSG_DONTWAIT keeps a slow client from holding up the worker: the kernel takes what
            // fits. MSG_NOSIGNAL turns a broken connection into an error instead of SIGPIPE, which
            // would end the process by default.
            sent =
                ::sendmsg(stream_.socket().native_handle(), &gather, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        // A full send buffer is not a failure: done stays 0 and the strand writes the whole
        // message. Other errors close the connection.
        const bool failed = sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
        const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
        // The strand takes over from here. If the socket took 200,000 of 1,000,000 bytes, it
        // writes the other 800,000 under the write timeout; if it took everything, it goes on to
        // the next request or closes.
        asio::post(stream_.get_executor(), [self = shared_from_this(), message, total, done, failed,
                                            keepAlive] {
            if (failed || self->phase_.load() == Closed)
                return self->closeNow();
            if (done == total)
                return self->afterAnswer(keepAlive);
            self->setPhase(Writing);
            self->stream_.expires_after(self->options_->writeTimeout);
            asio::async_write(self->stream_, message->after(done),
                              [self, message, keepAlive](beast::error_code ec, std::size_t) {
                                  if (ec)
                                      return self->closeNow();
                                  self->afterAnswer(keepAlive);
                              });
        });
        return true;
    }

    void afterAnswer(bool keepAlive) {
        if (keepAlive)
            return readHead(true);
        closeNow();
    }

    // The parser stays: a cancelled read still holds it until its completion has run.
    void closeNow() {
        beast::error_code ec;
        {
            std::lock_guard lock(ioMutex_);
            // exchange lets only the first call through, so several handlers may fail at once and
            // each call this. The stream slot and the server's list are dealt with after ioMutex_
            // is released, since they take other locks.
            if (phase_.exchange(Closed) == Closed)
                return;
            stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
            stream_.close();
        }
        closeStream();
        if (auto server = server_.lock())
            server->forget(weak_from_this());
    }

    // Its executor is a strand of its own, made when the socket was accepted, so completions on it
    // run one at a time although several io threads run the context.
    beast::tcp_stream stream_;
    std::mutex ioMutex_;  // the socket between a worker's send and a close; held for neither long
    std::weak_ptr<State> server_;
    const HttpTransportOptions* options_ = nullptr;  // owned by the server, which outlives I/O
    // Kept across requests, since a read may already have taken in the start of the next one.
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::atomic<Phase> phase_{Head};
    std::atomic<Clock::rep> idleSince_{0};
    std::string remoteAddress_;
    int remotePort_ = 0;
    bool keepAlive_ = true;
    unsigned version_ = 11;
    std::size_t drained_ = 0;

    std::shared_ptr<HttpSession> streamSession_;
    std::uint64_t streamGeneration_ = 0;
    std::string streamOut_;
    bool streamWriting_ = false;
    bool streamEnding_ = false;
    std::array<char, 512> watchBuffer_{};
};

void Connection::releaseStreamSlot(const std::shared_ptr<HttpSession>& session,
                                   std::uint64_t generation) {
    {
        std::lock_guard lock(session->mutex);
        // A newer stream has a higher number, and then its fields must stay as they are. The slot
        // is given back either way, because each opened stream took its own.
        if (session->streamGeneration == generation) {
            session->streamOpen = false;
            session->stream.reset();
        }
    }
    if (auto server = server_.lock())
        server->openStreams.fetch_sub(1);
}

bool HttpSession::push(std::string text) {
    // Declared outside the lock: if this becomes the last reference, the connection's destructor
    // locks the same session mutex while giving back its stream slot.
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lock(mutex);
        // A client that stopped reading its stream gets no more than this backlog.
        if (ended || !streamOpen || outbound.size() >= MAX_QUEUED_EVENTS)
            return false;
        outbound.push_back(sseEvent(text));
        conn = stream.lock();
    }
    if (conn)
        conn->wakeStream();
    return true;
}

void HttpSession::wakeStream() {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lock(mutex);
        conn = stream.lock();
    }
    if (conn)
        conn->wakeStream();
}

}  // namespace

void StreamableHttpServerTransport::State::accept() {
    // One accept is pending at a time; its completion starts the next. It holds the state weakly,
    // so waiting for a client does not keep a discarded transport alive.
    acceptor->async_accept(
        asio::make_strand(io),
        asio::bind_executor(acceptStrand,
                            [weak = weak_from_this()](beast::error_code ec, tcp::socket socket) {
                                auto self = weak.lock();
                                if (!self || self->closing.load() || !self->acceptor->is_open())
                                    return;
                                if (!ec) {
                                    self->admit(std::move(socket));
                                    return self->accept();
                                }
                                // Out of descriptors or a transient failure: try again shortly,
                                // without spinning.
                                auto timer = std::make_shared<asio::steady_timer>(
                                    self->acceptStrand, std::chrono::milliseconds(50));
                                // The handler captures the timer to keep it alive. Destroying it
                                // would cancel the wait and run the handler at once, which would
                                // undo the pause.
                                timer->async_wait([weak, timer](beast::error_code) {
                                    auto again = weak.lock();
                                    if (again && !again->closing.load())
                                        again->accept();
                                });
                            }));
}

void StreamableHttpServerTransport::State::admit(tcp::socket socket) {
    beast::error_code ec;
    // Sends small answers and events at once instead of letting the system collect them. A failure
    // is ignored, as it only costs delay.
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(std::move(socket), weak_from_this());
    std::shared_ptr<Connection> evicted;
    bool full = false;
    {
        std::lock_guard lock(connectionsMutex);
        if (connections.size() >= options.maxConnections) {
            // The longest-idle keep-alive connection makes room; with none idle, refuse.
            Clock::rep oldest = 0;
            // Finds the smallest idle stamp: of 500, 300 and 900 it picks 300. The first idle
            // connection is taken without looking at oldest, so its starting value of 0 does not
            // matter.
            for (auto& weak : connections) {
                auto c = weak.lock();
                if (c && c->phase() == Connection::Idle && (!evicted || c->idleSince() < oldest)) {
                    evicted = c;
                    oldest = c->idleSince();
                }
            }
            full = !evicted;
        }
        if (!full)
            connections.push_back(connection);
    }
    // Closing happens on the evicted connection's own strand, a little later. Until that has run,
    // the list can hold more than maxConnections entries.
    if (evicted)
        evicted->closeSoon();
    if (full) {
        static const std::string BUSY =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
            "Retry-After: 5\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
            "Too many open connections";
        connection->refuseBusy(options, BUSY);
        return;
    }
    connection->start(options);
}

void StreamableHttpServerTransport::State::maintain(std::stop_token stop) {
    ssh::ThreadNames::setCurrent("mcp-http-sweeper");
    const auto keepAlive = options.keepAliveInterval;
    const auto idle = options.idleSessionTimeout;
    // Sweeps at least once a minute. With an idle limit of ten minutes a session goes at most
    // about a minute after reaching it; with a limit of 20 seconds the sweep runs every 20
    // seconds. A limit of zero turns sweeping off below.
    const auto sweepPeriod = std::min<Clock::duration>(idle, std::chrono::seconds(60));
    auto nextPing = Clock::now() + keepAlive;
    auto nextSweep = Clock::now() + sweepPeriod;
    std::unique_lock lock(mutex);
    while (!stop.stop_requested() && !stopping) {
        // An early or spurious wake does no harm, because what is due is decided by comparing
        // times and not by the wait having run out.
        cv.wait_for(lock, MAINTENANCE_TICK);
        if (stop.stop_requested() || stopping)
            break;
        const auto now = Clock::now();
        std::vector<std::shared_ptr<HttpSession>> expired;
        // Expired sessions leave the map under the lock, so no new request can find them, and are
        // ended only after it is released.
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
        std::vector<std::shared_ptr<HttpSession>> all;
        if (ping) {
            nextPing = now + keepAlive;
            all.reserve(sessions.size());
            for (auto& [id, s] : sessions)
                all.push_back(s);
        }
        // Ending and pinging take the sessions' own locks and call into the protocol, so the
        // state's lock is released first; requests can look up sessions meanwhile. A session
        // without an open stream refuses the ping, and nothing is queued for it.
        lock.unlock();
        for (auto& s : expired)
            s->end();
        for (auto& s : all) {
            // Answers come back as POSTs and count as activity; their ids are not
            // tracked, so they are dropped on arrival.
            s->push(toJsonText(
                jsonRpcRequest("keepalive-" + std::to_string(pingCounter.fetch_add(1)), "ping")));
        }
        lock.lock();
    }
}

StreamableHttpServerTransport::StreamableHttpServerTransport(HttpTransportOptions options)
    : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    auto& o = state_->options;
    state_->endpoint = normalizeEndpoint(o.endpoint);
    std::string base = state_->endpoint;
    // Trailing slashes are cut so that "/mcp/" also serves "/mcp". The endpoint "/" becomes an
    // empty base, which matches every path not taken by a mount.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    state_->endpointMatch = Mount{base, true, nullptr};
    // An explicit option wins. Without one, the Host and Origin test is on exactly when the bind
    // host is a loopback address.
    state_->protect = o.dnsRebindingProtection.value_or(isLoopbackBindAddress(o.host));
    if (o.minWorkers == 0)
        o.minWorkers = 1;
    // The maximum must exceed the minimum by at least one, since the difference becomes the number
    // of streams allowed. Minimum 4 and maximum 4 become 4 and 5, giving one stream; 4 and 20 give
    // 16.
    if (o.maxWorkers < o.minWorkers + 1)
        o.maxWorkers = o.minWorkers + 1;
    if (o.ioThreads == 0)
        o.ioThreads = 1;
    if (o.maxConnections == 0)
        o.maxConnections = 1;
    state_->maxStreams = o.maxWorkers - o.minWorkers;
}

// The io threads hold the state and the state holds the threads; closing breaks that cycle. A
// handler that runs beyond the close keeps the state through its own reference.
StreamableHttpServerTransport::~StreamableHttpServerTransport() {
    close();
}

// A blank endpoint becomes "/mcp" and "api" becomes "/api". One that starts with a slash is
// returned unchanged, trailing slashes included.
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

// Takes no lock, so it belongs before start, which refuses to run without a protocol.
void StreamableHttpServerTransport::setProtocol(std::shared_ptr<const ServerProtocol> protocol) {
    state_->protocol = std::move(protocol);
}

namespace {

// What went wrong with a bind, in the words a user reads at start-up.
std::string bindFailure(const std::string& address, const beast::error_code& ec) {
    if (ec == asio::error::address_in_use)
        return "address " + address + " is already in use";
    if (ec == asio::error::access_denied)
        return "no permission to listen on " + address;
    if (ec == boost::system::errc::address_not_available)
        return "address " + address + " is not an address of this machine";
    return "cannot listen on " + address + ": " + ec.message();
}

tcp::acceptor bindAcceptor(asio::io_context& io, const std::string& host, int port) {
    // An IPv6 address without brackets gets them for the error texts, so "::1" with port 8080
    // reads "[::1]:8080". The resolver needs the bare form, so brackets in the given host are
    // removed below.
    const bool bare6 = host.find(':') != std::string::npos && host.front() != '[';
    const std::string address =
        (bare6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    // The resolver would wrap a number past 65535 (70000 binds 4464), or pick a free port.
    if (port < 0 || port > 65535)
        throw std::runtime_error("port " + std::to_string(port) +
                                 " is outside the range 0-65535");
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    beast::error_code ec;
    tcp::resolver resolver(io);
    const auto results = resolver.resolve(
        name, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec)
        throw std::runtime_error("cannot resolve the HTTP bind host " + host + ": " +
                                 ec.message());
    beast::error_code first;
    // A name can stand for several addresses, such as the IPv6 and IPv4 forms of localhost. They
    // are tried in order and the first that can be opened, bound and listened on is used alone.
    // Reusing the address lets a restarted server bind while old connections still wait to expire.
    for (const auto& entry : results) {
        tcp::acceptor acceptor(io);
        acceptor.open(entry.endpoint().protocol(), ec);
        if (!ec)
            acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor.bind(entry.endpoint(), ec);
        if (!ec)
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec)
            return acceptor;
        // The error of the first address is reported, and later ones do not replace it. An empty
        // result list falls back to not_found.
        if (!first)
            first = ec;
    }
    throw std::runtime_error(bindFailure(address, first ? first : asio::error::not_found));
}

}  // namespace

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
    // Request bodies of megabytes are allocated and freed on many worker threads; with the
    // allocator's sliding threshold they would stay in per-thread arenas after use, so large
    // blocks are always mapped and go back to the system when freed.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    state->freedMemory.start();
    auto acceptor = bindAcceptor(state->io, o.host, o.port);
    // Asks the socket and not the options, because with port 0 the system chooses the number.
    const int port = acceptor.local_endpoint().port();
    state->acceptor.emplace(std::move(acceptor));
    state->workers = std::make_unique<ElasticTaskQueue>(o.minWorkers, o.maxWorkers);
    // Must exist before the io threads start, or run() could return as soon as nothing is pending.
    state->work.emplace(state->io.get_executor());
    {
        std::lock_guard lock(state->mutex);
        state->started = true;
        state->boundPort = port;
    }
    asio::post(state->acceptStrand, [state] { state->accept(); });
    for (std::size_t i = 0; i < o.ioThreads; ++i) {
        state->ioThreads.emplace_back([state] {
            ssh::ThreadNames::setCurrent("mcp-http-io");
            // Blocks SIGPIPE in the io thread alone, so a write to a connection the client has
            // closed gives an error code and does not end the process.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            // An exception from a handler leaves run(), and calling run() again continues with the
            // remaining work. A normal return means the context was stopped or has no work left,
            // and ends the thread.
            for (;;) {
                try {
                    state->io.run();
                    return;
                } catch (...) {
                    // A handler's failure must not end the io thread.
                }
            }
        });
    }
    state->maintenance = std::jthread([state](std::stop_token stop) { state->maintain(stop); });
}

void StreamableHttpServerTransport::closeGracefully(std::chrono::milliseconds bound) {
    auto state = state_;
    const auto deadline = Clock::now() + bound;
    std::vector<std::shared_ptr<HttpSession>> sessions;
    {
        std::unique_lock lock(state->mutex);
        if (!state->started) {
            state->started = true;  // closed before start: never starts
            state->stopping = true;
            state->stopped = true;
            state->cv.notify_all();
            return;
        }
        // Another thread is already closing. This call only waits for it, up to its own bound, and
        // may return before the close is complete.
        if (state->stopping) {
            state->cv.wait_until(lock, deadline, [&] { return state->stopped; });
            return;
        }
        // The flags are set and the sessions taken out under one lock, so an initialize either
        // finishes first and its session is ended here, or sees stopping and is refused.
        state->stopping = true;
        state->closing.store(true);
        for (auto& [id, s] : state->sessions)
            sessions.push_back(std::move(s));
        state->sessions.clear();
    }
    state->cv.notify_all();
    for (auto& s : sessions)
        s->end();  // open SSE streams finish with their last chunk
    // Joined without the state's lock, because the thread needs that lock to notice the stop.
    if (state->maintenance.joinable()) {
        state->maintenance.request_stop();
        state->cv.notify_all();
        state->maintenance.join();
    }
    asio::post(state->acceptStrand, [state] {
        beast::error_code ec;
        if (state->acceptor)
            state->acceptor->close(ec);
    });
    for (auto& c : state->liveConnections())
        c->stopSoon();
    {
        // Connections in a handler answer (without keep-alive) and close on their own.
        std::unique_lock lock(state->connectionsMutex);
        state->connectionsChanged.wait_until(lock, deadline,
                                             [&] { return state->connections.empty(); });
    }
    // What the wait for connections left of the bound, but never less than zero: with a bound of
    // 2000 ms and 1400 ms used, the workers get 600 ms.
    const auto left =
        std::max(std::chrono::milliseconds(0),
                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    // A worker stuck in a handler beyond the bound is left to finish on its own.
    if (state->workers)
        state->workers->shutdown(left);
    // Time is up, so connections still open are closed whatever they are doing. The short wait
    // below lets those closes run, and can make the call last somewhat longer than its bound.
    for (auto& c : state->liveConnections())
        c->closeSoon();
    state->work.reset();
    {
        std::unique_lock lock(state->connectionsMutex);
        state->connectionsChanged.wait_for(lock, std::chrono::milliseconds(200),
                                           [&] { return state->connections.empty(); });
    }
    state->io.stop();
    // A thread cannot join itself, so when the close was called from a handler that io thread is
    // detached and ends once the handler returns. It is then still inside run(), and a context
    // must not be restarted while that is so, which is why the last step is skipped.
    bool onIoThread = false;
    for (auto& t : state->ioThreads) {
        if (t.get_id() == std::this_thread::get_id()) {
            onIoThread = true;
            t.detach();
        } else if (t.joinable()) {
            t.join();
        }
    }
    state->ioThreads.clear();
    if (!onIoThread) {
        // Handlers left queued in the stopped context hold the state, which owns the context:
        // close what is still open and run the aborted completions so they let go of it.
        for (auto& c : state->liveConnections())
            c->closeSoon();
        // Posted again because the context may have been stopped before the earlier request to
        // close the acceptor was run. Closing it twice does no harm.
        asio::post(state->acceptStrand, [state] {
            beast::error_code ec;
            if (state->acceptor)
                state->acceptor->close(ec);
        });
        // A stopped context runs nothing until it is restarted. poll then runs what is ready on
        // this thread and returns without waiting for more.
        state->io.restart();
        try {
            state->io.poll();
        } catch (...) {
            // A failing handler must not stop the close; what it held is released with it.
        }
    }
    {
        // Set last, so a caller waiting for the stop returns only after the io threads have been
        // joined or, for the calling one, detached.
        std::lock_guard lock(state->mutex);
        state->stopped = true;
    }
    state->cv.notify_all();
}

// Two seconds bound the waits for connections and workers, so a close can take about that long
// while a handler is still running.
void StreamableHttpServerTransport::close() {
    closeGracefully(std::chrono::seconds(2));
}

// Gives 0 until start has bound the socket; afterwards the real port, even when the system chose
// it.
int StreamableHttpServerTransport::port() const {
    std::lock_guard lock(state_->mutex);
    return state_->boundPort;
}

std::size_t StreamableHttpServerTransport::sessionCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->sessions.size();
}

// A transport that was never started counts as stopped, so this returns true at once. Otherwise
// false means that the time ran out first.
bool StreamableHttpServerTransport::awaitStopped(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    if (!state_->started)
        return true;
    return state_->cv.wait_for(lock, timeout, [&] { return state_->stopped; });
}

}  // namespace tarnwell::mcp
