/*
 * Gives tool calls TCP sockets and listeners: connecting, binding, accepting, exchanging bytes and
 * setting options. Connect, listen and accept each register what they create and return a handle,
 * by which the other calls find the object again. A socket or listener that fails during setup is
 * closed before it gets a handle. Reads and accepts that would wait share one process-wide count
 * of waiters and are refused when it is full.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tools/McpToolset.h"
#include "tools/ToolBase64.h"

namespace tarnwell::tools {

namespace H = app::McpToolsetHelpers;

namespace {

// A value that is not an object, such as null, counts as having no keys, so callers can pass
// missing options straight through. A key whose value is null still counts as present.
bool has(const Json& options, const char* key) {
    return options.is_object() && options.contains(key);
}

// Waits a tool argument asks for are cut to this, and lingering on close to 60 s: a call
// must not hold its worker for days.
constexpr int MAX_WAIT_MS = 600000;
constexpr int MAX_LINGER_SECONDS = 60;

// Cuts only from above: 900000 becomes 600000, while zero and negative values pass unchanged and
// are later treated as not waiting when admission is checked.
int cappedWait(int ms) {
    return std::min(ms, MAX_WAIT_MS);
}

// Calls waiting on sockets at once, process-wide. Beyond this a wait is refused, so that
// the transports' workers (and the stdio requests in flight) are never all held by socket
// waits: a socket_close, or any other call, still finds one free.
constexpr int MAX_SOCKET_WAITERS = 32;
// Changed only by SocketWait, which pairs each increment with a decrement. It can rise above the
// limit for a moment, as refused calls are counted too until they return.
std::atomic<int> socketWaiters{0};

// Holds one place in the waiter count for as long as it lives, so the place is given back on every
// way out of the scope, exceptions included. Refusal is not thrown: the caller has to check
// admitted() before it waits.
class SocketWait {
  public:
    // fetch_add returns the count before this call: the 32nd caller sees 31 and is admitted, the
    // 33rd sees 32 and is not. Counting and testing in one atomic step keeps two callers from both
    // taking the last place.
    SocketWait() : admitted_(socketWaiters.fetch_add(1) < MAX_SOCKET_WAITERS) {}
    // Subtracts whether or not the call was admitted, because the constructor added in both cases.
    ~SocketWait() { socketWaiters.fetch_sub(1); }
    // A copy would subtract a second time for a single increment.
    SocketWait(const SocketWait&) = delete;
    SocketWait& operator=(const SocketWait&) = delete;
    bool admitted() const { return admitted_; }

  private:
    const bool admitted_;
};

std::string tooManyWaiters(const char* tool) {
    return std::string(tool) + " failed: " + std::to_string(MAX_SOCKET_WAITERS) +
           " calls are already waiting on sockets; try again with a shorter wait, or close one";
}

// Absent text holds no NUL, so an optional argument can be checked without testing it first.
bool holdsNul(const std::optional<std::string>& text) {
    return text && text->find('\0') != std::string::npos;
}

// The port argument, or -1 when it is not a port. A number is judged by its value first, so that
// one beyond 64 bits is refused with the port's range rather than the reader's.
int portArg(const Json& args, const char* name) {
    const Json* raw = has(args, name) ? &args.at(name) : nullptr;
    // The comparison is negated so that NaN is refused as well. A value such as 1e30 stops here;
    // smaller ones, fractions included, go on to longArg.
    if (raw != nullptr && raw->is_number() && !(std::abs(raw->get<double>()) < 65536.0)) {
        return -1;
    }
    // The default of -1 makes a missing port fail the range check below, so it is reported like
    // one out of range. Port 0 is accepted.
    std::int64_t port = H::longArg(args, name, -1);
    return port >= 0 && port <= 65535 ? static_cast<int>(port) : -1;
}

// Picks the port or the address text, and gives JSON null when the address is unknown, so the key
// still appears in the result.
Json addressOrNull(const std::optional<app::SocketAddress>& a, bool port) {
    if (!a) {
        return nullptr;
    }
    return port ? Json(a->port) : Json(a->address);
}

}  // namespace

// Touches only the options that are present and ignores keys it does not know. The setters run one
// after another, so when one throws, those before it have already taken effect.
void McpToolset::applySocketOptions(app::TcpSocket& socket, const Json& options) {
    if (has(options, "tcpNoDelay"))
        socket.setTcpNoDelay(H::boolArg(options, "tcpNoDelay", false));
    if (has(options, "keepAlive"))
        socket.setKeepAlive(H::boolArg(options, "keepAlive", false));
    if (has(options, "reuseAddress")) {
        socket.setReuseAddress(H::boolArg(options, "reuseAddress", false));
    }
    if (has(options, "oobInline"))
        socket.setOobInline(H::boolArg(options, "oobInline", false));
    if (has(options, "sendBufferSize")) {
        socket.setSendBufferSize(H::intArg(options, "sendBufferSize", 0));
    }
    if (has(options, "receiveBufferSize")) {
        socket.setReceiveBufferSize(H::intArg(options, "receiveBufferSize", 0));
    }
    if (has(options, "soTimeoutMs"))
        socket.setSoTimeout(H::intArg(options, "soTimeoutMs", 0));
    if (has(options, "lingerSeconds")) {
        // Only the upper end is limited: 300 becomes 60, while a negative value reaches the setter
        // unchanged.
        socket.setSoLinger(std::min(H::intArg(options, "lingerSeconds", -1), MAX_LINGER_SECONDS));
    }
    if (has(options, "trafficClass")) {
        socket.setTrafficClass(H::intArg(options, "trafficClass", 0));
    }
}

mcp::CallToolResult McpToolset::socketOpen(const Json& args, app::HandleRegistry& registry) {
    return guardedTool("socket_open", [&] {
        std::string host = *H::stringArg(args, "host", true);
        if (holdsNul(host)) {
            // The resolver takes a C string: a NUL would connect to the host before it.
            return H::error("socket_open requires a host without NUL characters");
        }
        int port = portArg(args, "port");
        if (port < 0) {
            return H::error("socket_open requires port in range 0..65535");
        }
        int timeoutMs = cappedWait(H::intArg(args, "connectTimeoutMs", 30000));
        Json options = H::mapArg(args, "options");
        auto socket = std::make_shared<app::TcpSocket>();
        try {
            // The first pass has to precede connect, because some options, the receive buffer size
            // among them, influence the TCP handshake itself.
            applySocketOptions(*socket, options);
            socket->connect(host, port, timeoutMs);
            // Sets the same values again on the connected socket. A setter that throws here still
            // fails the call, and the connection is closed although it was made.
            applySocketOptions(*socket, options);
        } catch (...) {
            // No handle exists yet, so no later call could close this socket.
            socket->close();
            throw;
        }
        std::string id = registry.put(socket);
        auto local = socket->localAddress();
        Json result = Json::object();
        result["socketHandle"] = id;
        result["host"] = host;
        result["port"] = port;
        result["connected"] = true;
        result["localAddress"] = addressOrNull(local, false);
        result["localPort"] = addressOrNull(local, true);
        return H::ok(result);
    });
}

mcp::CallToolResult McpToolset::socketStatus(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "socketHandle", true);
    auto socket = registry.socket(id);
    if (!socket) {
        return H::error("Unknown socketHandle: " + id);
    }
    auto local = socket->localAddress();
    auto remote = socket->remoteAddress();
    Json result = Json::object();
    result["socketHandle"] = id;
    result["connected"] = socket->isConnected();
    result["closed"] = socket->isClosed();
    result["inputShutdown"] = socket->isInputShutdown();
    result["outputShutdown"] = socket->isOutputShutdown();
    result["localAddress"] = addressOrNull(local, false);
    result["localPort"] = addressOrNull(local, true);
    // Without a peer the remote keys are left out altogether, whereas the local ones above are
    // present as null.
    if (remote) {
        result["remoteAddress"] = remote->address;
        result["remotePort"] = remote->port;
    }
    return H::ok(result);
}

mcp::CallToolResult McpToolset::socketSetOptions(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "socketHandle", true);
    auto socket = registry.socket(id);
    if (!socket) {
        return H::error("Unknown socketHandle: " + id);
    }
    return guardedTool("socket_set_options", [&] {
        // Reaching the result means that no setter threw. Options without a known key change
        // nothing and still report updated as true.
        applySocketOptions(*socket, H::mapArg(args, "options"));
        Json result = Json::object();
        result["socketHandle"] = id;
        result["updated"] = true;
        return H::ok(result);
    });
}

mcp::CallToolResult McpToolset::socketWrite(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "socketHandle", true);
    std::string data = *H::stringArg(args, "data", true);
    bool base64 = H::boolArg(args, "base64", false);
    (void)H::boolArg(args, "flush", true);  // writes are not buffered: nothing to flush
    auto socket = registry.socket(id);
    if (!socket) {
        return H::error("Unknown socketHandle: " + id);
    }
    return guardedTool("socket_write", [&] {
        std::size_t written = 0;
        // Decoding runs inside the guarded call, ahead of the write, so if it throws nothing has
        // been sent. As an example, "AAEC" goes out as the three bytes 0, 1 and 2.
        if (base64) {
            auto bytes = ToolBase64::decode(data);
            written = socket->write(bytes);
        } else {
            // Text is sent as the bytes it has, and unlike shell_write no newline is added.
            written = socket->write(
                std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
        }
        Json result = Json::object();
        result["socketHandle"] = id;
        result["bytesWritten"] = written;
        return H::ok(result);
    });
}

mcp::CallToolResult McpToolset::socketRead(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "socketHandle", true);
    int maxBytes = H::intArg(args, "maxBytes", 8192);
    int waitMs = cappedWait(H::intArg(args, "waitMs", 250));
    bool base64 = H::boolArg(args, "base64", false);
    auto socket = registry.socket(id);
    if (!socket) {
        return H::error("Unknown socketHandle: " + id);
    }
    // Refused here, whereas shell_read raises such a value to 1.
    if (maxBytes < 1) {
        return H::error("socket_read requires maxBytes > 0");
    }
    return guardedTool("socket_read", [&] {
        // Created for a read with waitMs 0 as well, which is counted but not refused: polling
        // still works when all 32 places are taken. The place is held until the result has been
        // built.
        SocketWait wait;
        if (waitMs > 0 && !wait.admitted()) {
            return H::error(tooManyWaiters("socket_read"));
        }
        // The size is capped before the allocation, so a huge maxBytes cannot reserve more than
        // MAX_READ_BYTES.
        std::vector<std::uint8_t> buffer(
            static_cast<std::size_t>(std::min(maxBytes, MAX_READ_BYTES)));
        auto r = socket->read(buffer, waitMs);
        // Only the first bytesRead bytes came from the socket; the rest of the buffer is still its
        // initial zeros and must not reach the result.
        auto bytes = std::span<const std::uint8_t>(buffer.data(), r.bytesRead);
        Json result = Json::object();
        result["socketHandle"] = id;
        result["bytesRead"] = r.bytesRead;
        result["timedOut"] = r.timedOut;
        result["eof"] = r.eof;
        result["data"] = ToolBase64::payloadText(bytes, base64);
        result["encoding"] = base64 ? "base64" : "utf-8";
        return H::ok(std::move(result));
    });
}

// Works like applySocketOptions, on the options a listener takes. It is called before bind, since
// reuseAddress has to be set by then to affect whether the address can be bound.
void McpToolset::applyServerSocketOptions(app::TcpListener& listener, const Json& options) {
    if (has(options, "reuseAddress")) {
        listener.setReuseAddress(H::boolArg(options, "reuseAddress", false));
    }
    if (has(options, "receiveBufferSize")) {
        listener.setReceiveBufferSize(H::intArg(options, "receiveBufferSize", 0));
    }
    if (has(options, "soTimeoutMs"))
        listener.setSoTimeout(H::intArg(options, "soTimeoutMs", 0));
}

mcp::CallToolResult McpToolset::socketListenOpen(const Json& args, app::HandleRegistry& registry) {
    return guardedTool("socket_listen_open", [&] {
        auto bindAddress = H::stringArg(args, "bindAddress", false);
        // A missing or blank address means loopback, so other hosts can reach the listener only if
        // the caller names an address for it.
        if (!bindAddress || bindAddress->find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
            bindAddress = "127.0.0.1";
        }
        if (holdsNul(bindAddress)) {
            return H::error("socket_listen_open requires a bindAddress without NUL characters");
        }
        // bindPort has no default: leaving it out is an error, and a caller who wants the system
        // to pick a free port passes 0.
        int bindPort = portArg(args, "bindPort");
        if (bindPort < 0) {
            return H::error("socket_listen_open requires bindPort in range 0..65535");
        }
        int backlog = H::intArg(args, "backlog", 50);
        Json options = H::mapArg(args, "options");
        auto listener = std::make_shared<app::TcpListener>();
        try {
            applyServerSocketOptions(*listener, options);
            listener->bind(*bindAddress, bindPort, backlog);
        } catch (...) {
            listener->close();
            throw;
        }
        std::string id = registry.put(listener);
        // Read back from the bound listener rather than copied from the arguments: after bindPort
        // 0 this is how the caller learns the port chosen.
        auto local = listener->localAddress();
        Json result = Json::object();
        result["socketListenerHandle"] = id;
        result["bindAddress"] = addressOrNull(local, false);
        result["bindPort"] = addressOrNull(local, true);
        result["backlog"] = backlog;
        return H::ok(result);
    });
}

mcp::CallToolResult McpToolset::socketListenAccept(const Json& args,
                                                   app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "socketListenerHandle", true);
    int timeoutMs = cappedWait(H::intArg(args, "timeoutMs", 30000));
    auto listener = registry.socketListener(id);
    if (!listener) {
        return H::error("Unknown socketListenerHandle: " + id);
    }
    return guardedTool("socket_listen_accept", [&] {
        SocketWait wait;
        // Same rule as in socketRead: only an accept that would wait can be refused.
        if (timeoutMs > 0 && !wait.admitted()) {
            return H::error(tooManyWaiters("socket_listen_accept"));
        }
        std::shared_ptr<app::TcpSocket> socket = listener->accept(timeoutMs);
        // No connection in time is an ordinary outcome, returned as ok with accepted false. The
        // listener stays registered, so the caller can try again with the same handle.
        if (!socket) {
            Json result = Json::object();
            result["socketListenerHandle"] = id;
            result["accepted"] = false;
            result["message"] = "Accept timed out.";
            return H::ok(result);
        }
        try {
            // The peer is already connected at this point. If an option fails, the socket is
            // closed and that connection is gone, while the listener is left as it was.
            applySocketOptions(*socket, H::mapArg(args, "options"));
        } catch (...) {
            socket->close();
            throw;
        }
        // The accepted socket gets its own handle, separate from the listener's, and is then read,
        // written and configured like one from socket_open.
        std::string socketId = registry.put(socket);
        auto remote = socket->remoteAddress();
        auto local = socket->localAddress();
        Json result = Json::object();
        result["socketListenerHandle"] = id;
        result["accepted"] = true;
        result["socketHandle"] = socketId;
        result["remoteAddress"] = addressOrNull(remote, false);
        result["remotePort"] = addressOrNull(remote, true);
        result["localAddress"] = addressOrNull(local, false);
        result["localPort"] = addressOrNull(local, true);
        return H::ok(result);
    });
}

}  // namespace tarnwell::tools
