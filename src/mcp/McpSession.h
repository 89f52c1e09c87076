#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "mcp/CallCancellation.h"
#include "mcp/Json.h"

namespace tarnwell::mcp {

// Delivers one server-originated message (request or notification) to the peer of
// a session. Returns false when the message cannot be delivered (no open stream,
// session closed). Must not block for long: transports queue the message.
using MessageSink = std::function<bool(const Json& message)>;

// The state of one MCP session: its lifecycle, the negotiated revision, what the
// client said of itself, and the requests the server has sent and awaits. Safe for
// concurrent use; no lock is held while a handler runs or while waiting.
class McpSession : public std::enable_shared_from_this<McpSession> {
  public:
    enum class State { New, Ready, Closed };

    McpSession(std::string id, MessageSink sink, std::chrono::milliseconds requestTimeout);
    ~McpSession();

    McpSession(const McpSession&) = delete;
    McpSession& operator=(const McpSession&) = delete;

    const std::string& id() const { return id_; }
    State state() const { return state_.load(); }
    bool ready() const { return state_.load() == State::Ready; }
    bool closed() const { return state_.load() == State::Closed; }
    // True once the client sent notifications/initialized.
    bool clientInitialized() const { return clientInitialized_.load(); }

    // The revision negotiated by initialize ("" before).
    std::string protocolVersion() const;
    Json clientInfo() const;
    Json clientCapabilities() const;

    // Records a successful initialize; false when the session was initialized or
    // closed before (the second initialize is refused).
    bool markInitialized(std::string protocolVersion, Json clientInfo, Json capabilities);
    void markClientInitialized() { clientInitialized_.store(true); }

    // Sends a request and waits for the response up to the session's request
    // time-out. Returns the result; throws McpError for an error response, a time-out
    // (-32001 "Request timed out"), a closed session or a message the sink refused.
    Json request(const std::string& method, Json params = nullptr);
    // Sends a notification; false when the sink refused it.
    bool notify(const std::string& method, Json params = nullptr);

    // Delivers a response the peer sent; false when no request of ours has that id.
    bool completeRequest(const Json& id, const Json& response);

    // Ends the session: later requests are refused, every waiting request fails and every
    // running call is cancelled.
    void close();

    // The cancellation of one running request of the client, by its JSON-RPC id, from its start
    // to its end; cancelCall (notifications/cancelled) sets it. A call begun on a closed session
    // starts cancelled.
    std::shared_ptr<CallCancellation> beginCall(const Json& id);
    void endCall(const Json& id, const std::shared_ptr<CallCancellation>& cancellation);
    void cancelCall(const Json& id);

    // Monotonic time of the last inbound message (for idle sweeping).
    std::chrono::steady_clock::time_point lastActivity() const;
    void touch();

  private:
    struct Pending {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<Json> response;
        bool cancelled = false;
    };

    const std::string id_;
    const MessageSink sink_;
    const std::chrono::milliseconds requestTimeout_;
    std::atomic<State> state_{State::New};
    std::atomic<bool> clientInitialized_{false};
    std::atomic<std::int64_t> lastActivity_;
    std::atomic<std::int64_t> nextRequestId_{1};

    mutable std::mutex mutex_;  // guards the fields below; never held across a send or wait
    std::string protocolVersion_;
    Json clientInfo_;
    Json clientCapabilities_;
    std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
    // Running calls of the client by the text of their id.
    std::unordered_map<std::string, std::shared_ptr<CallCancellation>> calls_;
};

}  // namespace tarnwell::mcp
