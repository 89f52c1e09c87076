// Global requests both ways, the keep-alive ping, the idle check and the stop.
#include "ssh/common/AdaptiveConfiguration.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/connection/ConnectionMessageIds.h"
#include "ssh/connection/ConnectionProtocol.h"
#include "ssh/transport/SshContext.h"
#include "ssh/transport/SshMessage.h"

namespace tarnwell::ssh {

namespace {


// Outgoing form of a global request, for both the waiting and the non-waiting send. It holds its
// own name and bytes because the transport writes it later, when the caller may already have
// changed or dropped the request.
class GlobalRequestMessage : public SshMessage {
  public:
    GlobalRequestMessage(std::string name, bool wantReply, std::vector<std::uint8_t> data)
        : name_(std::move(name)), wantReply_(wantReply), data_(std::move(data)) {}
    bool writeMessageIntoBuffer(ByteArrayWriter& buffer) override {
        buffer.write(ConnectionMessageId::GLOBAL_REQUEST);
        buffer.writeString(name_, "UTF-8");
        buffer.writeBoolean(wantReply_);
        // The request's bytes go out raw, with no length before them: the receiver takes whatever
        // follows the want-reply flag as data, as processGlobalRequest does here with
        // reader.remaining().
        if (!data_.empty()) {
            buffer.write(std::span<const std::uint8_t>(data_));
        }
        return true;
    }
    void messageSent() override {
        Log::debug("Sent SSH_MSG_GLOBAL_REQUEST request={} wantReply={}", name_,
                   wantReply_ ? "true" : "false");
    }
    const char* messageName() const override { return "GlobalRequestMessage"; }

  private:
    const std::string name_;
    const bool wantReply_;
    const std::vector<std::uint8_t> data_;
};

// The answer to a peer's global request. The name serves the log alone and is never written, so
// the peer can match the reply only by its position; replies must therefore leave in the order the
// requests came in.
class GlobalReplyMessage : public SshMessage {
  public:
    // Copies the span, since it usually views the response writer local to processGlobalRequest,
    // which is gone by the time the transport writes the packet.
    GlobalReplyMessage(std::string name, bool success, std::span<const std::uint8_t> data)
        : name_(std::move(name)), success_(success), data_(data.begin(), data.end()) {}
    bool writeMessageIntoBuffer(ByteArrayWriter& buffer) override {
        buffer.write(success_ ? ConnectionMessageId::REQUEST_SUCCESS : ConnectionMessageId::REQUEST_FAILURE);
        // A failure is the message number alone, whatever data was passed in.
        if (success_ && !data_.empty()) {
            buffer.write(std::span<const std::uint8_t>(data_));
        }
        return true;
    }
    void messageSent() override {
        Log::debug(success_ ? "Sent SSH_MSG_GLOBAL_REQUEST_SUCCESS request={}"
                            : "Sent SSH_MSG_GLOBAL_REQUEST_FAILURE request={}",
                   name_);
    }
    const char* messageName() const override {
        return success_ ? "GlobalRequestSuccess" : "GlobalRequestFailure";
    }

  private:
    const std::string name_;
    const bool success_;
    const std::vector<std::uint8_t> data_;
};

}  // namespace

void ConnectionProtocol::addGlobalRequestHandler(
    const std::shared_ptr<GlobalRequestHandler>& handler) {
    std::lock_guard lock(handlersLock_);
    for (const auto& name : handler->supportedRequests()) {
        // One handler may stand under several names; a later registration for the same name
        // replaces the earlier one.
        handlers_[name] = handler;
    }
}

// The request stays out of outstanding_: no reply will come for it, and an entry there would
// swallow the reply meant for the next waiting request.
void ConnectionProtocol::sendGlobalRequest(const GlobalRequestPtr& request) {
    Log::debug("Sending SSH_MSG_GLOBAL_REQUEST request={} wantReply=false", request->getName());
    postMessage(std::make_shared<GlobalRequestMessage>(request->getName(), false, request->getData()));
}

void ConnectionProtocol::sendGlobalRequestAndWait(const GlobalRequestPtr& request,
                                                  std::int64_t timeoutMillis) {
    {
        // Entering the queue and posting are one step, so that the queue's order is the order
        // on the wire, which is the order of the replies.
        std::lock_guard lock(globalLock_);
        outstanding_.push_back(request);
        Log::debug("Sending SSH_MSG_GLOBAL_REQUEST request={} wantReply=true", request->getName());
        try {
            postMessage(
                std::make_shared<GlobalRequestMessage>(request->getName(), true, request->getData()));
        } catch (...) {
            // Still under the lock taken before push_back, so the last entry is this request. Left
            // in place, a request that was never sent would shift every later reply by one.
            outstanding_.pop_back();
            throw;
        }
    }
    // Waits after the lock is released, because processGlobalRequestReply needs the same lock to
    // take the request off the queue and complete it.
    request->waitFor(timeoutMillis);
    if (!request->isDone()) {
        // The entry stays queued. Say A times out and B is sent next: the first reply takes A off
        // the front and logs a warning, the second completes B. A reply landing just before this
        // mark still calls done on the request.
        request->markAbandoned();
    }
}

std::size_t ConnectionProtocol::outstandingGlobalRequests() const {
    std::lock_guard lock(globalLock_);
    return outstanding_.size();
}

void ConnectionProtocol::sendGlobalRequestSuccess(const std::string& name,
                                                  std::span<const std::uint8_t> data) {
    postMessage(std::make_shared<GlobalReplyMessage>(name, true, data));
}

void ConnectionProtocol::sendGlobalRequestFailure(const std::string& name) {
    postMessage(std::make_shared<GlobalReplyMessage>(name, false, std::span<const std::uint8_t>()));
}

void ConnectionProtocol::processGlobalRequest(ByteArrayReader& reader) {
    const std::string name = reader.readString();
    validateField("global request name", name);
    const int flag = reader.read();
    const bool wantReply = flag != 0;  // -1 (the message ended) counts as true
    Log::debug("Received SSH_MSG_GLOBAL_REQUEST request={} wantReply={}", name,
               wantReply ? "true" : "false");
    // The context's handler wins; the registered ones are looked up only when it has none for the
    // name.
    std::shared_ptr<GlobalRequestHandler> handler = findContextGlobalRequestHandler(name);
    if (!handler) {
        // Held for the lookup alone. The copied pointer keeps the handler alive while it runs
        // without the lock, so it may itself call addGlobalRequestHandler.
        std::lock_guard lock(handlersLock_);
        if (auto it = handlers_.find(name); it != handlers_.end()) {
            handler = it->second;
        }
    }
    bool accepted = false;
    ByteArrayWriter response;
    if (handler) {
        const auto rest = reader.remaining();
        GlobalRequest request(name, getConnection(), std::vector<std::uint8_t>(rest.begin(), rest.end()));
        accepted = handler->processGlobalRequest(request, *this, wantReply, response);
    } else {
        // Forwarding requests from a server are always refused; our own ping is answered.
        accepted = name == KEEP_ALIVE_REQUEST;
    }
    // The handler has run all the same; just the answer is left out. An unasked reply would be
    // taken by the peer for the answer to another of its requests.
    if (!wantReply) {
        return;
    }
    if (accepted) {
        sendGlobalRequestSuccess(name, response.view());
    } else {
        sendGlobalRequestFailure(name);
    }
}

void ConnectionProtocol::processGlobalRequestReply(ByteArrayReader& reader, bool success) {
    GlobalRequestPtr request;
    {
        std::lock_guard lock(globalLock_);
        if (!outstanding_.empty()) {
            // A reply carries no name or number, so it belongs to the oldest request still queued.
            request = std::move(outstanding_.front());
            outstanding_.pop_front();
        }
    }
    const char* kind = success ? "SUCCESS" : "FAILURE";
    if (!request || request->isAbandoned()) {
        Log::warn(std::string("Received SSH_MSG_GLOBAL_REQUEST_") + kind +
                  " but there was no request object waiting. Did the request timeout?");
        // A reply with nothing queued is dropped and the connection goes on; an abandoned request
        // is still completed below.
        if (!request) {
            return;
        }
    } else {
        Log::debug(std::string("Received SSH_MSG_GLOBAL_REQUEST_") + kind + " for " +
                   request->getName());
    }
    if (success) {
        const auto rest = reader.remaining();
        // Set before done(), so that the woken waiter finds the reply's bytes already there.
        request->setData(std::vector<std::uint8_t>(rest.begin(), rest.end()));
    }
    request->done(success);
}

// ---- service ----

std::string ConnectionProtocol::idleLogText() const {
    return std::to_string(channelCount()) + " channels currently open";
}

int ConnectionProtocol::getIdleTimeoutSeconds() {
    return context_ ? context_->getKeepAliveInterval() : 30;
}

bool ConnectionProtocol::idle() {
    if (Log::isDebugEnabled()) {
        for (const auto& channel : channels()) {
            try {
                channel->log();
            } catch (const std::exception& e) {
                Log::error("Error processing channel idle", e);
            }
        }
    }
    // The exchange comes last, so the flag is raised only when a ping is really about to be
    // queued. It keeps pings to one at a time: with an idle interval of 30 s and a PingTimeout of
    // 60000 ms, an idle call 30 s into an unanswered ping queues nothing.
    if (context_ && context_->getIdleConnectionTimeout() == 0 && !pingInFlight_.exchange(true)) {
        auto self = shared_from_this();
        try {
            addConnectionTask(KEEP_ALIVE, [self] { self->runKeepAlivePing(); });
        } catch (...) {
            // Without this reset, a ping that could not be queued would block all later ones.
            pingInFlight_.store(false);
            throw;
        }
    }
    return false;
}

void ConnectionProtocol::runKeepAlivePing() {
    const std::int64_t timeout =
        AdaptiveConfiguration::getConfiguration().getLong("PingTimeout", 60000);
    auto request = std::make_shared<GlobalRequest>(KEEP_ALIVE_REQUEST, getConnection());
    try {
        sendGlobalRequestAndWait(request, timeout);
    } catch (...) {
        pingInFlight_.store(false);
        throw;
    }
    pingInFlight_.store(false);
    // Any answer proves the peer alive, so a FAILURE reply counts as well. The done(false) from
    // stop() also ends the wait here, and no kill follows.
    if (request->isDone()) {
        Log::debug("Remote node successfully responded to the ping.");
        return;
    }
    Log::error("Remote node did not respond to the ping within the timeout period {}ms!", timeout);
    transport_->kill();
}

void ConnectionProtocol::stop() {
    Log::debug("Cleaning up connection protocol references");
    // The transport stops its service under its own lock; the forced closes tell listeners, so
    // they run on the callbacks queue instead (here only when that queue is gone). They take
    // no lock of the table: a close takes the channel's lock, and an open holds the channel's
    // lock while it takes the table's.
    // No reply can come any more: whoever waits for one (a forwarding's cancel at shutdown)
    // is told now instead of at its time-out.
    std::deque<GlobalRequestPtr> unanswered;
    {
        std::lock_guard lock(globalLock_);
        // Emptied under the lock but completed outside it, so that waking the waiters never holds
        // up the queue. A reply arriving later finds no entry and is just logged.
        unanswered.swap(outstanding_);
    }
    for (const auto& request : unanswered) {
        request->done(false);
    }
    auto channelsNow = channels();
    // Holds the channels themselves and not this object, so the task can run after the protocol is
    // gone.
    auto closeAll = [channelsNow] {
        for (const auto& channel : channelsNow) {
            try {
                channel->close(true);
            } catch (const std::exception& e) {
                // Caught per channel, so that one failing close does not leave the rest open.
                Log::warn("Channel close failed while stopping", e);
            }
        }
    };
    try {
        // Passed as a copy, which leaves closeAll intact for the fallback below.
        addConnectionTask(CALLBACKS, closeAll);
    } catch (const std::exception&) {
        closeAll();
    }
}

}  // namespace tarnwell::ssh
