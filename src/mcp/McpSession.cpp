/*
 * Tracks one session's state and its running requests in both directions. For those the server
 * sends, request files a Pending under a fresh id, sends and waits until completeRequest, the
 * time-out or close ends the wait. For those the client sends, beginCall and endCall bracket the
 * run, and cancelCall or close cancels it. mutex_ guards both tables, each Pending has its own
 * mutex, and the two kinds are never held together.
 */
#include "mcp/McpSession.h"

#include "mcp/JsonRpc.h"
#include "mcp/McpError.h"

namespace tarnwell::mcp {

namespace {

std::int64_t nowTicks() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

constexpr int REQUEST_TIMED_OUT = -32001;
constexpr int SESSION_CLOSED = -32000;

// A running call's key: its id, integers and strings kept apart ("#7" and "\"7" differ).
std::string callKey(const Json& id) {
    if (id.is_string())
        return '"' + id.get_ref<const std::string&>();
    // Tested before the signed case, since is_number_integer is true for unsigned values as well.
    // Read as signed, 18446744073709551615 would become -1 and share the key "#-1" with the id -1.
    if (id.is_number_unsigned())
        return '#' + std::to_string(id.get<std::uint64_t>());
    if (id.is_number_integer())
        return '#' + std::to_string(id.get<std::int64_t>());
    return toJsonText(id);
}

}  // namespace

McpSession::McpSession(std::string id, MessageSink sink, std::chrono::milliseconds requestTimeout)
    : id_(std::move(id)),
      sink_(std::move(sink)),
      requestTimeout_(requestTimeout),
      lastActivity_(nowTicks()) {}

McpSession::~McpSession() {
    close();
}

std::string McpSession::protocolVersion() const {
    std::lock_guard lock(mutex_);
    return protocolVersion_;
}

Json McpSession::clientInfo() const {
    std::lock_guard lock(mutex_);
    return clientInfo_;
}

Json McpSession::clientCapabilities() const {
    std::lock_guard lock(mutex_);
    return clientCapabilities_;
}

// The exchange succeeds only from New, so a repeat or a closed session changes nothing. The state
// turns Ready before the fields are set, but their getters take the same mutex and so wait for all
// three.
bool McpSession::markInitialized(std::string protocolVersion, Json clientInfo, Json capabilities) {
    std::lock_guard lock(mutex_);
    State expected = State::New;
    if (!state_.compare_exchange_strong(expected, State::Ready))
        return false;
    protocolVersion_ = std::move(protocolVersion);
    clientInfo_ = std::move(clientInfo);
    clientCapabilities_ = std::move(capabilities);
    return true;
}

Json McpSession::request(const std::string& method, Json params) {
    if (closed())
        throw McpError(SESSION_CLOSED, "Session closed");
    const std::int64_t id = nextRequestId_.fetch_add(1);
    auto pending = std::make_shared<Pending>();
    {
        // Filed before the send, since the answer may arrive on another thread before sink_
        // returns.
        std::lock_guard lock(mutex_);
        pending_[id] = pending;
    }
    auto forget = [&] {
        std::lock_guard lock(mutex_);
        pending_.erase(id);
    };
    if (!sink_ || !sink_(jsonRpcRequest(id, method, std::move(params)))) {
        forget();
        throw McpError(SESSION_CLOSED, "Cannot send " + method + ": no open stream to the client");
    }
    std::unique_lock wait(pending->mutex);
    // The condition is tested before the first wait, so a response that came during the send is
    // taken at once, and a spurious wake-up goes back to waiting.
    const bool done = pending->cv.wait_for(
        wait, requestTimeout_, [&] { return pending->response.has_value() || pending->cancelled; });
    if (!done) {
        wait.unlock();
        forget();
        throw McpError(REQUEST_TIMED_OUT, "Request timed out: " + method);
    }
    if (!pending->response)
        throw McpError(SESSION_CLOSED, "Session closed");
    const Json& response = *pending->response;
    auto errorIt = response.find("error");
    if (errorIt != response.end() && errorIt->is_object()) {
        const Json& error = *errorIt;
        // operator[] on a const value requires the key to exist, hence the contains test first. A
        // code that is missing or not an integer becomes INTERNAL_ERROR.
        const int code = error.contains("code") && error["code"].is_number_integer()
                             ? error["code"].get<int>()
                             : error_code::INTERNAL_ERROR;
        const std::string message = error.contains("message") && error["message"].is_string()
                                        ? error["message"].get<std::string>()
                                        : std::string("Error response");
        throw McpError(code, message, error.value("data", Json()));
    }
    return response.value("result", Json::object());
}

bool McpSession::notify(const std::string& method, Json params) {
    if (closed() || !sink_)
        return false;
    return sink_(jsonRpcNotification(method, std::move(params)));
}

bool McpSession::completeRequest(const Json& id, const Json& response) {
    if (!id.is_number_integer())
        return false;
    std::shared_ptr<Pending> pending;
    {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(id.get<std::int64_t>());
        if (it == pending_.end())
            return false;
        // Removing the entry under the lock means a duplicate response finds nothing and close
        // cannot cancel it as well. The shared pointer keeps it alive if the waiter times out
        // meanwhile.
        pending = std::move(it->second);
        pending_.erase(it);
    }
    {
        std::lock_guard lock(pending->mutex);
        pending->response = response;
    }
    pending->cv.notify_all();
    return true;
}

void McpSession::close() {
    std::map<std::int64_t, std::shared_ptr<Pending>> waiting;
    {
        std::lock_guard lock(mutex_);
        state_.store(State::Closed);
        // Taken out whole so that the waiters are woken after mutex_ is released.
        waiting.swap(pending_);
        for (auto& [id, call] : calls_) {
            call->cancel();
        }
    }
    for (auto& [id, pending] : waiting) {
        {
            std::lock_guard lock(pending->mutex);
            pending->cancelled = true;
        }
        pending->cv.notify_all();
    }
}

std::shared_ptr<CallCancellation> McpSession::beginCall(const Json& id) {
    auto call = std::make_shared<CallCancellation>();
    std::lock_guard lock(mutex_);
    // close sets the state and cancels the listed calls under this same mutex, so a call is either
    // listed in time to be cancelled there or sees Closed here.
    if (closed()) {
        call->cancel();
    }
    // A reused id replaces the earlier entry, after which cancelCall reaches just the newer call.
    calls_[callKey(id)] = call;
    return call;
}

void McpSession::endCall(const Json& id, const std::shared_ptr<CallCancellation>& cancellation) {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(callKey(id));
    // A client that reused the id while this call ran keeps the newer call's entry.
    if (it != calls_.end() && it->second == cancellation) {
        calls_.erase(it);
    }
}

// An id with no entry, such as one whose call has ended, is ignored.
void McpSession::cancelCall(const Json& id) {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(callKey(id));
    if (it != calls_.end()) {
        it->second->cancel();
    }
}

std::chrono::steady_clock::time_point McpSession::lastActivity() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastActivity_.load()));
}

void McpSession::touch() {
    lastActivity_.store(nowTicks());
}

}  // namespace tarnwell::mcp
