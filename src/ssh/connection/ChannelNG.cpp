#include "ssh/connection/ChannelNG.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/ChannelOpenException.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/DeferredWrites.h"
#include "ssh/common/Log.h"
#include "ssh/common/Properties.h"
#include "ssh/common/SecretSendScope.h"
#include "ssh/common/WakeSignal.h"
#include "ssh/connection/ChannelInputStream.h"
#include "ssh/connection/ChannelOutputStream.h"
#include "ssh/connection/ConnectionMessageIds.h"
#include "ssh/connection/ConnectionProtocol.h"
#include "ssh/transport/SshMessage.h"

namespace tarnwell::ssh {

namespace {


// A message whose payload is the id and the recipient channel only.
class ChannelControlMessage : public SshMessage {
  public:
    ChannelControlMessage(std::weak_ptr<ChannelNG> channel, int id, std::int32_t recipient,
                          const char* name)
        : channel_(std::move(channel)), id_(id), recipient_(recipient), name_(name) {}
    bool writeMessageIntoBuffer(ByteArrayWriter& buffer) override {
        buffer.write(id_);
        buffer.writeInt(static_cast<std::uint32_t>(recipient_));
        return true;
    }
    void messageSent() override {
        if (Log::isDebugEnabled()) {
            if (auto channel = channel_.lock()) {
                channel->logMessage(name_);
            }
        }
    }
    const char* messageName() const override { return name_; }

  protected:
    std::weak_ptr<ChannelNG> channel_;

  private:
    const int id_;
    const std::int32_t recipient_;
    const char* const name_;
};

class ChannelCloseMessage : public ChannelControlMessage {
  public:
    ChannelCloseMessage(std::shared_ptr<ChannelNG> channel, bool receivedCloseAtCreation)
        : ChannelControlMessage(channel, ConnectionMessageId::CHANNEL_CLOSE, channel->getRemoteId(),
                                "SSH_MSG_CHANNEL_CLOSE"),
          strong_(std::move(channel)),
          receivedClose_(receivedCloseAtCreation) {}
    void messageSent() override {
        if (receivedClose_) {
            // The close that posted this behind the peer's CLOSE has queued the completion.
            strong_->completeClose(true);
        }
        ChannelControlMessage::messageSent();
        strong_.reset();
    }

  private:
    std::shared_ptr<ChannelNG> strong_;
    const bool receivedClose_;
};

class ChannelRequestMessage : public SshMessage {
  public:
    ChannelRequestMessage(std::weak_ptr<ChannelNG> channel, std::int32_t recipient,
                          std::string type, bool wantReply, std::span<const std::uint8_t> data)
        : channel_(std::move(channel)),
          recipient_(recipient),
          type_(std::move(type)),
          wantReply_(wantReply),
          data_(data.begin(), data.end()) {}
    bool writeMessageIntoBuffer(ByteArrayWriter& buffer) override {
        buffer.write(ConnectionMessageId::CHANNEL_REQUEST);
        buffer.writeInt(static_cast<std::uint32_t>(recipient_));
        buffer.writeString(type_, "UTF-8");
        buffer.writeBoolean(wantReply_);
        if (!data_.empty()) {
            buffer.write(std::span<const std::uint8_t>(data_));
        }
        return true;
    }
    void messageSent() override {
        if (Log::isDebugEnabled()) {
            if (auto channel = channel_.lock()) {
                channel->logMessage("SSH_MSG_CHANNEL_REQUEST request=" + type_ +
                                    " wantReply=" + (wantReply_ ? "true" : "false"));
            }
        }
    }
    const char* messageName() const override { return "ChannelRequest"; }

  private:
    std::weak_ptr<ChannelNG> channel_;
    const std::int32_t recipient_;
    const std::string type_;
    const bool wantReply_;
    const std::vector<std::uint8_t> data_;
};

std::string boolText(bool b) {
    return b ? "true" : "false";
}

}  // namespace

// One slice of a send. It refers to the caller's bytes until written; a send that fails
// detaches its unwritten slices (they copy their bytes) before the caller's buffer is released.
class ChannelNG::ChannelData : public SshMessage {
  public:
    ChannelData(std::weak_ptr<ChannelNG> channel, std::int32_t recipient, int type,
                std::span<const std::uint8_t> data)
        : channel_(std::move(channel)), recipient_(recipient), type_(type), view_(data),
          length_(data.size()), secret_(SecretSendScope::active()) {}

    bool writeMessageIntoBuffer(ByteArrayWriter& buffer) override {
        std::lock_guard lock(lock_);
        std::array<std::uint8_t, MAX_HEADER> header;
        buffer.write(std::span<const std::uint8_t>(header.data(), headerInto(header.data())));
        buffer.write(view_);
        releaseLocked();
        return true;
    }
    std::size_t placedLength() const override { return headerLength() + length_; }
    bool writeMessageInto(std::span<std::uint8_t> out) override {
        std::lock_guard lock(lock_);
        if (written_ || headerLength() + view_.size() > out.size()) {
            return false;
        }
        const std::size_t n = headerInto(out.data());
        if (!view_.empty()) {
            std::memcpy(out.data() + n, view_.data(), view_.size());
        }
        releaseLocked();
        return true;
    }
    void messageSent() override {
        if (Log::isDebugEnabled()) {
            if (auto channel = channel_.lock()) {
                char text[96];
                std::snprintf(text, sizeof text, "%s len=%zu",
                              type_ >= 1 ? "SSH_MSG_CHANNEL_EXTENDED_DATA" : "SSH_MSG_CHANNEL_DATA",
                              length_);
                channel->logMessage(text);
            }
        }
        {
            std::lock_guard lock(lock_);
            sent_ = true;
        }
        cv_.notify_all();
    }
    const char* messageName() const override { return "ChannelData"; }
    bool isSecret() const noexcept override { return secret_; }

    // Under lock_: the payload before the data (message id, recipient, the data type of
    // extended data, the data's length).
    static constexpr std::size_t MAX_HEADER = 1 + 4 + 4 + 4;
    std::size_t headerLength() const noexcept { return type_ >= 1 ? MAX_HEADER : MAX_HEADER - 4; }
    std::size_t headerInto(std::uint8_t* out) const noexcept {
        const bool extended = type_ >= 1;
        std::uint8_t* p = out;
        *p++ = static_cast<std::uint8_t>(extended ? ConnectionMessageId::CHANNEL_EXTENDED_DATA
                                                  : ConnectionMessageId::CHANNEL_DATA);
        const auto put32 = [&p](std::uint32_t v) {
            ByteArrayWriter::encodeInt(p, v);
            p += 4;
        };
        put32(static_cast<std::uint32_t>(recipient_));
        if (extended) {
            put32(static_cast<std::uint32_t>(type_));
        }
        put32(static_cast<std::uint32_t>(view_.size()));
        return static_cast<std::size_t>(p - out);
    }
    // Under lock_, once the bytes are in the packet: the caller's buffer is no longer read.
    void releaseLocked() {
        view_ = {};
        owned_.clear();
        owned_.shrink_to_fit();
        written_ = true;
    }
    void detach() {
        std::lock_guard lock(lock_);
        if (!written_ && owned_.empty() && !view_.empty()) {
            owned_.assign(view_.begin(), view_.end());
            view_ = owned_;
        }
    }
    bool isSent() {
        std::lock_guard lock(lock_);
        return sent_;
    }
    // Waits until sent, the time passed or closing() holds; true when sent.
    template <class Pred>
    bool waitSent(std::chrono::milliseconds limit, Pred closing) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(lock_);
        while (!sent_) {
            if (closing() || std::chrono::steady_clock::now() >= deadline) {
                return sent_;
            }
            Log::trace("Waiting for sent data notification");
            cv_.wait_for(lock, std::chrono::milliseconds(200));
        }
        Log::trace("Received sent data notification");
        return true;
    }

  private:
    std::weak_ptr<ChannelNG> channel_;
    const std::int32_t recipient_;
    const int type_;
    std::mutex lock_;
    std::condition_variable cv_;
    std::span<const std::uint8_t> view_;
    std::vector<std::uint8_t> owned_;
    const std::size_t length_;
    const bool secret_;
    bool written_ = false;
    bool sent_ = false;
};

class ChannelNG::WindowAdjust : public SshMessage {
  public:
    WindowAdjust(std::weak_ptr<ChannelNG> channel, std::int32_t recipient, std::int64_t count,
                 std::int64_t window)
        : channel_(std::move(channel)), recipient_(recipient), count_(count), window_(window) {}
    bool writeMessageIntoBuffer(ByteArrayWriter& buffer) override {
        buffer.write(ConnectionMessageId::CHANNEL_WINDOW_ADJUST);
        buffer.writeInt(static_cast<std::uint32_t>(recipient_));
        buffer.writeInt(static_cast<std::uint32_t>(count_));
        return true;
    }
    void messageSent() override {
        if (Log::isDebugEnabled()) {
            if (auto channel = channel_.lock()) {
                channel->logMessage("SSH_MSG_CHANNEL_WINDOW_ADJUST count=" +
                                    std::to_string(count_) + " window=" + std::to_string(window_));
            }
        }
    }
    const char* messageName() const override { return "WindowAdjust"; }

  private:
    std::weak_ptr<ChannelNG> channel_;
    const std::int32_t recipient_;
    const std::int64_t count_;
    const std::int64_t window_;
};

ChannelNG::ChannelNG(std::string channelType, std::int32_t maxPacket,
                     UnsignedInteger32 initialWindow, UnsignedInteger32 maxWindow,
                     UnsignedInteger32 minWindow, std::shared_ptr<ChannelRequestFuture> closeFuture,
                     bool autoConsume)
    : channelType_(std::move(channelType)),
      autoConsume_(autoConsume),
      localWindow_(initialWindow, maxWindow, minWindow, maxPacket),
      peerWindow_(initialWindow.longValue()),
      outputStream_(std::make_unique<ChannelOutputStream>(*this)),
      listeners_(std::make_shared<const std::vector<ChannelEventListenerPtr>>()),
      openFuture_(std::make_shared<ChannelRequestFuture>()),
      closeFuture_(closeFuture ? std::move(closeFuture) : std::make_shared<ChannelRequestFuture>()) {}

ChannelNG::~ChannelNG() = default;

// ---- identity ----

std::shared_ptr<ChannelDataWindow> ChannelNG::getRemoteWindow() const {
    std::lock_guard lock(remoteWindowLock_);
    return remoteWindow_;
}

std::shared_ptr<Connection> ChannelNG::getConnection() const {
    std::lock_guard lock(refsLock_);
    return connection_.lock();
}

std::shared_ptr<ConnectionProtocol> ChannelNG::getConnectionProtocol() const {
    std::lock_guard lock(refsLock_);
    return protocol_.lock();
}

void ChannelNG::attach(const std::shared_ptr<ConnectionProtocol>& protocol,
                       const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(refsLock_);
    protocol_ = protocol;
    connection_ = connection;
    attached_ = true;
}

void ChannelNG::setOpenFailure(std::uint32_t code, const std::string& description) {
    std::lock_guard lock(refsLock_);
    openFailure_ = (description.empty() ? std::string("no reason given") : description) +
                   " (reason " + std::to_string(code) + ")";
}

std::string ChannelNG::getOpenFailure() const {
    std::lock_guard lock(refsLock_);
    return openFailure_;
}

void ChannelNG::setRemote(std::int32_t remoteId, UnsignedInteger32 window, std::int64_t maxPacket) {
    remoteId_.store(remoteId, std::memory_order_release);
    hasRemoteId_.store(true, std::memory_order_release);
    auto remote = std::make_shared<ChannelDataWindow>(window, window, UnsignedInteger32(0), maxPacket);
    std::lock_guard lock(remoteWindowLock_);
    remoteWindow_ = std::move(remote);
}

void ChannelNG::addEventListener(ChannelEventListenerPtr listener) {
    if (!listener) {
        return;
    }
    std::lock_guard lock(listenersLock_);
    auto next = std::make_shared<std::vector<ChannelEventListenerPtr>>(*listeners_);
    next->push_back(std::move(listener));
    listeners_ = std::move(next);
}

std::vector<ChannelEventListenerPtr> ChannelNG::listenersSnapshot() const {
    std::lock_guard lock(listenersLock_);
    return *listeners_;
}

template <class F>
void ChannelNG::notifyListeners(F&& call) {
    std::shared_ptr<const std::vector<ChannelEventListenerPtr>> list;
    {
        std::lock_guard lock(listenersLock_);
        list = listeners_;
    }
    for (const auto& listener : *list) {
        try {
            call(*listener);
        } catch (const std::exception& e) {
            Log::warn("Channel listener failed", e);
        }
    }
}

bool ChannelNG::isConnected() const {
    auto protocol = getConnectionProtocol();
    return protocol && protocol->isConnected();
}

void ChannelNG::post(std::shared_ptr<SshMessage> message) {
    if (auto protocol = getConnectionProtocol()) {
        protocol->postMessage(std::move(message));
    }
}

// ---- open ----

void ChannelNG::confirmOpen(const std::function<void()>& announce) {
    {
        std::lock_guard lock(lock_);
        if (state_.load() != CHANNEL_OPENING) {
            throw IllegalStateException(std::string("Duplicate channel open confirmation"));
        }
        state_.store(CHANNEL_OPEN, std::memory_order_release);
    }
    if (announce) {
        announce();
    }
    releaseHeld(true);
    openFuture_->done(true);
    onChannelOpenConfirmation();
    notifyListeners([this](ChannelEventListener& l) { l.onChannelOpen(*this); });
}

void ChannelNG::fail() {
    releaseHeld(false);
    openFuture_->done(false);
    onChannelOpenFailure();
}

void ChannelNG::releaseHeld(bool post) {
    std::vector<HeldRequest> requests;
    {
        std::lock_guard order(localWindow_.mutex());
        if (held_ != Held::WAITING) {
            return;
        }
        held_ = post ? Held::POSTED : Held::REFUSED;
        requests.swap(heldRequests_);
        const bool eof = std::exchange(heldEOF_, false);
        // Under the lock every request and our CLOSE are posted under: they go out first, in
        // the order asked for, and never behind a CLOSE.
        if (post && !sentClose_.load()) {
            for (auto& r : requests) {
                postRequestLocked(r.type, r.wantReply, r.data, r.future);
            }
            if (eof) {
                postEOFLocked();
            }
            return;
        }
    }
    for (auto& r : requests) {
        if (r.future) {
            try {
                r.future->done(false);
            } catch (const std::exception& e) {
                Log::warn("Channel request listener failed", e);
            }
        }
    }
}

void ChannelNG::postRequestLocked(const std::string& type, bool wantReply,
                                  std::span<const std::uint8_t> data,
                                  const std::shared_ptr<ChannelRequestFuture>& future) {
    if (wantReply && future) {
        std::lock_guard lock(requestsLock_);
        outstandingRequests_.push_back(future);
    }
    post(std::make_shared<ChannelRequestMessage>(weak_from_this(), getRemoteId(), type, wantReply,
                                                 data));
}

void ChannelNG::postEOFLocked() {
    post(std::make_shared<ChannelControlMessage>(weak_from_this(), ConnectionMessageId::CHANNEL_EOF,
                                                 getRemoteId(), "SSH_MSG_CHANNEL_EOF"));
}

std::vector<std::uint8_t> ChannelNG::openChannel(std::span<const std::uint8_t> /*requestData*/) {
    throw ChannelOpenException(channelType_ + " cannot be opened by the peer",
                               ChannelOpenException::ADMINISTRATIVELY_PROHIBITED);
}

// ---- close ----

void ChannelNG::close() {
    close(false);
}

bool ChannelNG::isClosed() const {
    return getState() == CHANNEL_CLOSING;
}

void ChannelNG::postClose() {
    auto self = shared_from_this();
    // Under the local window's lock, so that no window adjustment can follow our CLOSE.
    std::lock_guard windowLock(localWindow_.mutex());
    post(std::make_shared<ChannelCloseMessage>(self, receivedClose_.load()));
}

void ChannelNG::close(bool force) {
    if (ExecutorOperationSupport::runsOneTaskOnly() && !endsInPlace()) {
        // Reached from data handled on the selector thread: closing runs listeners that may
        // wait, so it goes to a pool thread, behind the channel's data already queued.
        if (auto protocol = getConnectionProtocol()) {
            try {
                protocol->addConnectionTask(ConnectionProtocol::CHANNEL_DATA_IN,
                                            [self = shared_from_this(), force] { self->close(force); });
                return;
            } catch (const std::exception& e) {
                Log::debug("Channel close could not be queued; closing here", e);
            }
        }
    }
    if (Log::isDebugEnabled()) {
        log("Checking", "close state force=" + boolText(force) + " channelType=" + channelType_);
    }
    bool began = false;
    {
        std::lock_guard lock(lock_);
        const bool mayGo = force || canClose();
        if (!sentClose_.load() && mayGo) {
            sentClose_.store(true, std::memory_order_release);
            state_.store(CHANNEL_CLOSING, std::memory_order_release);
            began = true;
        }
    }
    if (began) {
        notifyListeners([this](ChannelEventListener& l) { l.onChannelClosing(*this); });
        try {
            onChannelClosing();
        } catch (const std::exception& e) {
            Log::warn("Channel closing hook failed", e);
        }
        Log::trace("Adding our close message to queue");
        cv_.notify_all();
        wakeReaders();
    }
    const bool connected = isConnected();
    const bool hasRemote = hasRemoteId_.load(std::memory_order_acquire);
    if (began && connected && hasRemote) {
        postClose();
    }
    if (connected && !force) {
        // A completion already on its way would only find the work done: each queued one is a
        // hand-off to the pool. After a refused open no CLOSE is owed either way, and an open of
        // ours not yet answered owes none yet: the connection protocol keeps its number and
        // closes the channel the peer may still confirm.
        if ((receivedClose_.load() || refusedOpen() || (!hasRemote && sentClose_.load())) &&
            !completionQueued_.load(std::memory_order_acquire)) {
            Log::trace("We've already received the remote close message");
            completeClose();
        }
        return;
    }
    Log::trace("Requesting to complete the close operation connected={} forceClose={}", connected,
               force);
    if (force) {
        const IOException error(std::string("Channel has been forced to close"));
        notifyListeners([&](ChannelEventListener& l) { l.onChannelError(*this, error); });
        try {
            onChannelError(error);
        } catch (const std::exception& e) {
            Log::warn("Channel error hook failed", e);
        }
    }
    completeClose();
}

void ChannelNG::completeClose(bool unlessQueued) {
    if (completedClose_.load(std::memory_order_acquire) ||
        (unlessQueued && completionQueued_.load(std::memory_order_acquire))) {
        return;
    }
    auto protocol = getConnectionProtocol();
    auto self = shared_from_this();
    if (protocol) {
        try {
            // Bound to one task on the thread that read the peer's CLOSE, a completion that
            // cannot wait runs there when its queue is idle, instead of waking a pool thread.
            const bool here = ExecutorOperationSupport::runsOneTaskOnly() && endsInPlace();
            completionQueued_.store(true, std::memory_order_release);
            protocol->addConnectionTask(ExecutorOperationSupport::CALLBACKS, here,
                                        [self] { self->runCompletion(); });
            return;
        } catch (const std::exception& e) {
            Log::debug("Close completion could not be queued; completing here", e);
        }
    }
    runCompletion();
}

void ChannelNG::runCompletion() {
    {
        std::lock_guard lock(lock_);
        if (completedClose_.load() || completing_.exchange(true)) {
            return;
        }
    }
    Log::trace("Completing the close operation");
    // Requests asked for before a confirmation that never came.
    releaseHeld(false);
    // Every step runs even when one fails, so that a throwing listener or hook can never keep
    // the channel in the table or its number in use.
    notifyListeners([this](ChannelEventListener& l) { l.onChannelClose(*this); });
    {
        std::lock_guard lock(listenersLock_);
        listeners_ = std::make_shared<const std::vector<ChannelEventListenerPtr>>();
    }
    if (auto* cache = cachePtr_.load(std::memory_order_acquire)) {
        cache->dispose();
    }
    try {
        onChannelClosed();
    } catch (const std::exception& e) {
        Log::warn("Channel closed hook failed", e);
    }
    // Out of the table before anyone sees the close completed, so that its number is free by
    // then.
    if (auto protocol = getConnectionProtocol()) {
        protocol->freeChannel(*this);
    }
    // Requests that the peer will never answer now fail before the close is seen as complete,
    // so that whoever waited for the close finds them ended.
    std::deque<std::shared_ptr<ChannelRequestFuture>> pending;
    {
        std::lock_guard lock(requestsLock_);
        pending.swap(outstandingRequests_);
    }
    for (auto& future : pending) {
        try {
            future->done(false);
        } catch (const std::exception& e) {
            Log::warn("Channel request listener failed", e);
        }
    }
    {
        std::lock_guard lock(lock_);
        completedClose_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
    wakeReaders();
    try {
        if (!openFuture_->isDone()) {
            openFuture_->done(false);
        }
        closeFuture_->done(true);
    } catch (const std::exception& e) {
        Log::warn("Channel close listener failed", e);
    }
    freeChannelState();
}

void ChannelNG::freeChannelState() {
    bool attached;
    {
        std::lock_guard lock(refsLock_);
        attached = attached_;
    }
    if (attached) {
        Log::trace("Freeing channel");
    }
    try {
        onChannelFree();
    } catch (const std::exception& e) {
        Log::warn("Channel free hook failed", e);
    }
}

bool ChannelNG::refusedOpen() const {
    return !hasRemoteId_.load(std::memory_order_acquire) && openFuture_->isDone() &&
           !openFuture_->isSuccess();
}

bool ChannelNG::endsInPlace() const {
    if (!hooksRunInPlace() || closeFuture_->hasListeners()) {
        return false;
    }
    {
        std::lock_guard lock(requestsLock_);
        if (!outstandingRequests_.empty()) {
            return false;
        }
    }
    std::lock_guard lock(listenersLock_);
    return listeners_->empty();
}

bool ChannelNG::waitForClose(std::chrono::milliseconds timeout, std::stop_token stop) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto busy = channelWait();
    std::unique_lock lock(lock_);
    return cv_.wait_until(lock, stop, deadline, [this] { return completedClose_.load(); });
}

// ---- EOF ----

void ChannelNG::sendEOF() {
    {
        std::lock_guard lock(lock_);
        const int state = state_.load();
        if ((state != CHANNEL_OPEN && state != CHANNEL_OPENING) || sentClose_.load() ||
            localEOF_.load()) {
            return;
        }
        localEOF_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
    {
        // Under the lock our CLOSE is posted under, and only before it: an EOF behind the CLOSE
        // names a channel the peer may already have freed, which ends the connection.
        std::lock_guard order(localWindow_.mutex());
        if (held_ == Held::WAITING) {
            // Before the confirmation: it goes out with it, behind the requests asked for.
            heldEOF_ = true;
        } else if (held_ == Held::POSTED && !sentClose_.load()) {
            postEOFLocked();
        }
    }
    onLocalEOF();
}

void ChannelNG::processChannelEOF() {
    notifyListeners([this](ChannelEventListener& l) { l.onChannelEOF(*this); });
    remoteEOF_.store(true, std::memory_order_release);
    onRemoteEOF();
    wakeReaders();
    cv_.notify_all();
}

void ChannelNG::processChannelClose() {
    receivedClose_.store(true, std::memory_order_release);
    onRemoteClose();
}

bool ChannelNG::markRemoteEOFValidated() noexcept {
    bool expected = false;
    return remoteEOFValidated_.compare_exchange_strong(expected, true);
}

bool ChannelNG::markRemoteCloseValidated() noexcept {
    bool expected = false;
    return remoteCloseValidated_.compare_exchange_strong(expected, true);
}

// ---- requests ----

void ChannelNG::sendChannelRequest(const std::string& type, bool wantReply,
                                   std::span<const std::uint8_t> data,
                                   std::shared_ptr<ChannelRequestFuture> future) {
    {
        // Nothing may follow our CLOSE, and a request the peer gets after its own CLOSE has no
        // channel left to answer it: such a request is refused here. The CLOSE is posted under
        // the same lock, so the check and the post cannot straddle it.
        std::lock_guard order(localWindow_.mutex());
        if (!sentClose_.load() && !remoteCloseValidated_.load()) {
            if (held_ == Held::WAITING) {
                // The peer's number comes with the confirmation: the request goes out with it.
                heldRequests_.push_back(HeldRequest{type, wantReply, {data.begin(), data.end()},
                                                    wantReply ? future : nullptr});
                return;
            }
            if (held_ == Held::POSTED) {
                postRequestLocked(type, wantReply, data, future);
                return;
            }
        }
    }
    if (future) {
        future->done(false);
    }
}

void ChannelNG::processChannelRequestResponse(bool success) {
    std::shared_ptr<ChannelRequestFuture> future;
    {
        std::lock_guard lock(requestsLock_);
        if (outstandingRequests_.empty()) {
            throw IllegalStateException(std::string("Unsolicited channel request response"));
        }
        future = std::move(outstandingRequests_.front());
        outstandingRequests_.pop_front();
    }
    if (Log::isDebugEnabled()) {
        log("Received", success ? "SSH_MSG_CHANNEL_SUCCESS" : "SSH_MSG_CHANNEL_FAILURE");
    }
    future->done(success);
}

void ChannelNG::sendRequestResponse(bool success) {
    std::lock_guard order(localWindow_.mutex());
    if (sentClose_.load()) {
        return;
    }
    post(std::make_shared<ChannelControlMessage>(
        weak_from_this(), success ? ConnectionMessageId::CHANNEL_SUCCESS : ConnectionMessageId::CHANNEL_FAILURE, getRemoteId(),
        success ? "SSH_MSG_CHANNEL_SUCCESS" : "SSH_MSG_CHANNEL_FAILURE"));
}

void ChannelNG::onChannelRequest(const std::string& /*type*/, bool wantReply,
                                 std::span<const std::uint8_t> /*data*/) {
    if (wantReply) {
        sendRequestResponse(false);
    }
}

// ---- receive path ----

std::unique_ptr<CachingDataWindow> ChannelNG::createCache(std::size_t size) {
    return std::make_unique<CachingDataWindow>(size, this);
}

CachingDataWindow& ChannelNG::cache() {
    if (auto* made = cachePtr_.load(std::memory_order_acquire)) {
        return *made;
    }
    // A lock, not std::call_once: glibc's once makes a futex call on every first use, one per
    // channel.
    std::lock_guard lock(cacheLock_);
    if (!cache_) {
        const auto size = std::max(localWindow_.getMaximumWindowSpace(),
                                   peerWindow_.load(std::memory_order_relaxed));
        cache_ = createCache(static_cast<std::size_t>(size));
        cachePtr_.store(cache_.get(), std::memory_order_release);
    }
    return *cache_;
}

ChannelInputStream& ChannelNG::getInputStream() {
    if (autoConsume_) {
        throw IllegalStateException(std::string(
            "Channel is configured to auto consume input, therefore, ChannelInputStream is not "
            "available"));
    }
    std::lock_guard lock(streamLock_);
    if (!inputStream_) {
        inputStream_ = std::make_unique<ChannelInputStream>(*this, cache());
    }
    return *inputStream_;
}

void ChannelNG::wakeReaders() {
    if (auto* cache = cachePtr_.load(std::memory_order_acquire)) {
        cache->wakeAll();
    }
}

bool ChannelNG::chargePeerWindow(std::int64_t length) noexcept {
    // Only the active-service task takes from it, so the check and the charge cannot race with
    // another charge; adjustments only add.
    if (length > peerWindow_.load(std::memory_order_acquire)) {
        return false;
    }
    peerWindow_.fetch_sub(length, std::memory_order_acq_rel);
    return true;
}

void ChannelNG::processChannelData(std::span<const std::uint8_t> data) {
    if (Log::isDebugEnabled()) {
        log("Received", "SSH_MSG_CHANNEL_DATA len=" + std::to_string(data.size()));
    }
    onChannelData(data);
}

void ChannelNG::onChannelData(std::span<const std::uint8_t> data) {
    notifyListeners([&](ChannelEventListener& l) { l.onChannelDataIn(*this, data); });
    if (autoConsume_) {
        consumeWindowSpace(static_cast<std::int64_t>(data.size()));
        return;
    }
    try {
        cache().put(data);
    } catch (const EOFException&) {
        Log::error("Attempt to write data to channel cache failed because the cache is closed");
        close();
    }
}

void ChannelNG::processExtendedData(int type, std::span<const std::uint8_t> data) {
    if (Log::isDebugEnabled()) {
        log("Received", "SSH_MSG_CHANNEL_EXTENDED_DATA len=" + std::to_string(data.size()) +
                            " type=" + std::to_string(type));
    }
    if (!chargesExtendedDataOnRead(type)) {
        consumeWindowSpace(static_cast<std::int64_t>(data.size()));
    }
    onExtendedData(data, type);
}

void ChannelNG::onExtendedData(std::span<const std::uint8_t> data, int type) {
    notifyListeners([&](ChannelEventListener& l) { l.onExtendedDataIn(*this, data, type); });
}

// ---- local window ----

std::int64_t ChannelNG::reserveAdjustLocked() {
    // After either CLOSE the peer may already have forgotten the channel; an adjustment for a
    // channel it does not know would end the connection.
    if (sentClose_.load() || remoteCloseValidated_.load()) {
        return 0;
    }
    const std::int64_t space = localWindow_.spaceLocked();
    const std::int64_t amount = localWindow_.getMaximumWindowSpace() - space;
    if (amount <= 0) {
        return 0;
    }
    localWindow_.setSpaceLocked(space + amount);
    peerWindow_.fetch_add(amount, std::memory_order_acq_rel);
    return amount;
}

void ChannelNG::postWindowAdjust(std::int64_t count, std::int64_t before) {
    post(std::make_shared<WindowAdjust>(weak_from_this(), getRemoteId(), count, before));
}

void ChannelNG::consumeWindowSpace(std::int64_t count) {
    std::int64_t space;
    std::int64_t adjusted = 0;
    {
        std::lock_guard lock(localWindow_.mutex());
        space = localWindow_.spaceLocked();
        if (count > space) {
            throw IOException("Data length of " + std::to_string(count) +
                              " bytes exceeded available window space of " +
                              std::to_string(space) + " bytes.");
        }
        localWindow_.setSpaceLocked(space - count);
        if (space - count < reopenLevel() && getState() == CHANNEL_OPEN) {
            adjusted = reserveAdjustLocked();
            if (adjusted > 0) {
                // Posted under the window's lock: the message and the window agree, and
                // nothing can slip in after a CLOSE that takes the same lock.
                postWindowAdjust(adjusted, space - count);
            }
        }
    }
    // The diagnostic lines read the window again: never under its lock.
    if (Log::isTraceEnabled()) {
        log("Consumed", std::to_string(count) + " bytes local window space before=" +
                            std::to_string(space) + " after=" + std::to_string(space - count));
        Log::trace("Checking window space on channel={} window={} minimum={} cached={}",
                   getLocalId(), space - count, localWindow_.getMinimumWindowSpace(),
                   cachedBytes());
        if (adjusted > 0) {
            log("Increasing", "window space by " + std::to_string(adjusted) + " bytes");
        }
    }
}

bool ChannelNG::checkWindowSpace() const {
    const std::int64_t space = localWindow_.getWindowSpace();
    const std::size_t cached = cachedBytes();
    Log::trace("Checking window space on channel={} window={} cached={}", getLocalId(), space,
               cached);
    return space + static_cast<std::int64_t>(cached) <= localWindow_.getMinimumWindowSpace();
}

void ChannelNG::sendWindowAdjust() {
    std::int64_t amount;
    {
        std::lock_guard lock(localWindow_.mutex());
        const std::int64_t before = localWindow_.spaceLocked();
        amount = reserveAdjustLocked();
        if (amount > 0) {
            postWindowAdjust(amount, before);
        }
    }
    if (amount > 0 && Log::isTraceEnabled()) {
        log("Increasing", "window space by " + std::to_string(amount) + " bytes");
    }
}

// ---- remote window and send path ----

void ChannelNG::adjustWindow(UnsignedInteger32 count) {
    std::int64_t space = 0;
    if (auto remote = getRemoteWindow()) {
        space = remote->adjust(count.longValue());
    }
    lastAdjust_.store(count.longValue(), std::memory_order_relaxed);
    // Peers may open with an empty window and grant it all at once later.
    if (space > windowPeak_.load(std::memory_order_relaxed)) {
        windowPeak_.store(space, std::memory_order_relaxed);
    }
    // Only a sender that found the window shut waits for this; it counts itself before its
    // last look at the window, so either it sees this space or this sees it waiting.
    if (windowWaiters_.load() > 0 && space >= windowWanted_.load()) {
        { std::lock_guard lock(sendLock_); }
        cv_.notify_all();
    }
    notifyListeners([&](ChannelEventListener& l) { l.onWindowAdjust(*this, space); });
}

std::int64_t ChannelNG::windowBatchFor(const ChannelDataWindow& remote) const {
    // More than this send needs: a sender that drained the window is streaming, and the next
    // sends then find space without waiting.
    const std::int64_t peak = std::max(windowPeak_.load(), remote.getMaximumWindowSpace());
    return std::max<std::int64_t>(1, std::min(windowBatch_, peak / 2));
}

std::chrono::milliseconds ChannelNG::sendTimeout() const {
    auto protocol = getConnectionProtocol();
    return std::chrono::milliseconds(protocol ? protocol->sendTimeoutMillis() : 30000);
}

ChannelWaitGuard ChannelNG::channelWait() const {
    auto protocol = getConnectionProtocol();
    return ChannelWaitGuard(protocol ? protocol->getConnectionTransport() : nullptr);
}

bool ChannelNG::pumpInput(std::chrono::milliseconds wait, const std::function<PumpWant(std::size_t&)>& want,
                          const std::function<void()>& atEnd,
                          const std::shared_ptr<WakeSignal>& signal) const {
    auto protocol = getConnectionProtocol();
    if (!protocol) {
        return false;
    }
    const auto& transport = protocol->getConnectionTransport();
    return transport && transport->pumpInput(wait, want, atEnd, signal);
}

bool ChannelNG::serveSocket(std::chrono::steady_clock::time_point until,
                            const std::function<PumpWant(std::size_t&)>& want) {
    // A send nested in another one's listener would hold the outer send's locks across I/O.
    if (!deferred_writes::outermost()) {
        return false;
    }
    const auto& signal = WakeSignal::forThisThread();
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!signal || wait.count() <= 0 || !pumpInput(wait, want, {}, signal)) {
        return false;
    }
    // Ended early (the connection's end, or input that must go to a pool thread): the caller
    // waits as usual.
    std::size_t unused = 1;
    return want(unused) == PumpWant::Done || std::chrono::steady_clock::now() >= until;
}

PumpWant ChannelNG::windowWant(const ChannelDataWindow& remote, std::int64_t wanted,
                               std::size_t& lowWater) const {
    const std::int64_t space = remote.getWindowSpace();
    if (localEOF_.load() || getState() == CHANNEL_CLOSING || isClosed() || space >= wanted) {
        return PumpWant::Done;
    }
    // Woken once the adjustments that likely make up the rest are here, not for each: a peer
    // grants in steps of about the same size, and no packet is smaller than this. A guess too
    // high costs no more than the wait's end.
    constexpr std::int64_t kSmallestPacket = 32;
    constexpr std::int64_t kMostAdjustments = 256;
    if (const std::int64_t step = lastAdjust_.load(std::memory_order_relaxed); step > 0) {
        const std::int64_t adjustments =
            std::min((wanted - space + step - 1) / step, kMostAdjustments);
        lowWater = static_cast<std::size_t>(adjustments * kSmallestPacket);
    }
    return PumpWant::More;
}

bool ChannelNG::trySendChannelData(std::span<const std::uint8_t> data) {
    // Held by a send under way: its slices go first.
    std::unique_lock lock(sendLock_, std::try_to_lock);
    auto protocol = getConnectionProtocol();
    auto remote = getRemoteWindow();
    const auto n = static_cast<std::int64_t>(data.size());
    if (!lock || !protocol || !remote || data.empty() || localEOF_.load() ||
        getState() != CHANNEL_OPEN || n > std::min(remote->getMaximumPacketSize(), MAX_SLICE) ||
        !remote->takeAll(n)) {
        return false;
    }
    notifyListeners([&](ChannelEventListener& l) { l.onChannelDataOut(*this, data); });
    auto message = std::make_shared<ChannelData>(weak_from_this(), getRemoteId(), 0, data);
    message->detach();
    std::lock_guard order(localWindow_.mutex());
    if (sentClose_.load()) {
        // The window taken no longer matters: the channel is closing.
        return false;
    }
    protocol->postMessage(std::move(message));
    return true;
}

void ChannelNG::sendChannelDataAndBlock(std::span<const std::uint8_t> data, int type,
                                        std::function<void()> completion) {
    auto protocol = getConnectionProtocol();
    if (protocol && protocol->isSelectorThread()) {
        throw IllegalStateException(std::string(
            "You appear to be calling sendChannelData on a selector thread. Use "
            "TransportProtocol.addOutgoingTask to place on the outgoing message queue."));
    }
    if (Log::isTraceEnabled()) {
        Log::debug("Queue Buffer rem={} pos={} limit={} capacity={}", data.size(), 0, data.size(),
                   data.size());
    }
    std::vector<std::shared_ptr<ChannelData>> posted;
    auto detachAll = [&posted] {
        for (auto& message : posted) {
            message->detach();
        }
    };
    std::shared_ptr<ChannelData> last;
    // What this sends is written from this thread once the locks below are released, unless
    // the socket is busy; the selector then writes it, as it does what a throw leaves.
    deferred_writes::Scope writes;
    try {
        std::unique_lock lock(sendLock_);
        const auto timeout = sendTimeout();
        auto lastProgress = std::chrono::steady_clock::now();
        std::optional<ChannelWaitGuard> waiting;
        bool batchWaited = false;
        for (;;) {
            if (localEOF_.load() || getState() == CHANNEL_CLOSING) {
                throw IOException(std::string("Channel has been closed"));
            }
            if (data.empty()) {
                break;
            }
            auto remote = getRemoteWindow();
            if (!remote || !protocol) {
                throw IOException(std::string("Channel is not open"));
            }
            const std::int64_t remaining = static_cast<std::int64_t>(data.size());
            const std::int64_t want =
                std::min({remaining, remote->getMaximumPacketSize(), MAX_SLICE});
            const std::int64_t n = remote->take(want);
            if (n <= 0) {
                // The time-out measures a lack of progress: a long transfer that keeps moving
                // never times out. Checked after the close test, so a close wins over it.
                const auto giveUp = lastProgress + timeout;
                if (std::chrono::steady_clock::now() >= giveUp) {
                    throw IOException("Timeout whilst waiting for window space on channel " +
                                      channelType_ + " id=" + std::to_string(getLocalId()) +
                                      ": the server granted no window space for " +
                                      std::to_string(timeout.count()) + " ms");
                }
                if (Log::isDebugEnabled()) {
                    log("Waiting", "for " + std::to_string(remaining) + " bytes of remote window");
                }
                if (!waiting) {
                    waiting.emplace(channelWait());
                }
                // With the window drained, wait until a good part of it is back rather than
                // waking for each small adjustment. A peer that never grants that much is
                // found by a short wait that ends with less: the batch shrinks to what it
                // grants, and a wait that follows in the same send takes any adjustment.
                const std::int64_t wanted = batchWaited ? 1 : windowBatchFor(*remote);
                windowWanted_.store(wanted);
                struct Counted {
                    std::atomic<int>& count;
                    explicit Counted(std::atomic<int>& c) : count(c) { count.fetch_add(1); }
                    ~Counted() { count.fetch_sub(1); }
                } counted(windowWaiters_);
                if (remote->getWindowSpace() >= wanted) {
                    continue;
                }
                const auto slice = wanted > 1 ? BATCH_WAIT : std::chrono::milliseconds(500);
                const auto until = std::min(giveUp, std::chrono::steady_clock::now() + slice);
                // This thread serves the socket itself while it waits when the transport lets
                // it: it writes what was posted and takes the adjustments as they come, so the
                // selector thread is not woken for each of them and then wakes this one.
                lock.unlock();
                const bool served = serveSocket(until, [&](std::size_t& lowWater) {
                    return windowWant(*remote, wanted, lowWater);
                });
                lock.lock();
                bool timedOut = served && remote->getWindowSpace() < wanted;
                if (!served) {
                    // The peer grants more only once it has what was posted already.
                    deferred_writes::flush();
                    // Woken by a window adjustment or the close; the slice bounds a missed wake.
                    timedOut = cv_.wait_until(lock, until) == std::cv_status::timeout;
                }
                if (wanted > 1) {
                    batchWaited = true;
                    const std::int64_t space = remote->getWindowSpace();
                    if (timedOut && space > 0 && space < wanted) {
                        windowBatch_ = std::max(space, wanted / 2);
                        batchesMet_ = 0;
                    } else if (!timedOut && space >= wanted && ++batchesMet_ >= 16) {
                        // Tries a larger batch again now and then: the peer may grant more now.
                        windowBatch_ = std::min(windowBatch_ * 2, std::int64_t{1} << 30);
                        batchesMet_ = 0;
                    }
                }
                continue;
            }
            batchWaited = false;
            lastProgress = std::chrono::steady_clock::now();
            auto slice = data.first(static_cast<std::size_t>(n));
            data = data.subspan(static_cast<std::size_t>(n));
            notifyListeners([&](ChannelEventListener& l) { l.onChannelDataOut(*this, slice); });
            auto message = std::make_shared<ChannelData>(weak_from_this(), getRemoteId(), type, slice);
            {
                // Never behind our CLOSE (posted under this lock): the peer may have freed the
                // channel by then, and data for it ends the connection.
                std::lock_guard order(localWindow_.mutex());
                if (sentClose_.load()) {
                    throw IOException(std::string("Channel has been closed"));
                }
                posted.push_back(message);
                protocol->postMessage(message);
            }
            if (data.empty()) {
                last = std::move(message);
                break;
            }
        }
    } catch (...) {
        detachAll();
        throw;
    }
    writes.write();
    constexpr std::chrono::milliseconds kSentLimit{120000};
    const auto sentBy = std::chrono::steady_clock::now() + kSentLimit;
    // What the socket did not take yet: this thread writes it as the socket takes it, serving
    // the rest of the connection meanwhile, rather than waking the selector for it and then
    // being woken. In slices, so that the socket goes back to its selector now and then.
    auto sent = [&](std::size_t&) {
        return last->isSent() || isClosed() ? PumpWant::Done : PumpWant::More;
    };
    while (last && !last->isSent() && !isClosed() &&
           serveSocket(std::min(sentBy, std::chrono::steady_clock::now() + std::chrono::seconds(1)),
                       sent)) {
    }
    if (last && !last->waitSent(std::chrono::ceil<std::chrono::milliseconds>(
                                    sentBy - std::chrono::steady_clock::now()),
                                [this] { return isClosed(); })) {
        detachAll();
        // A close that ended the wait is what happened, as it is for a wait for window space.
        if (isClosed()) {
            throw IOException(std::string("Channel has been closed"));
        }
        throw IOException("Timeout waiting for data to be sent on channel " +
                          std::to_string(getLocalId()));
    }
    if (completion && protocol) {
        protocol->addConnectionTask(ExecutorOperationSupport::CALLBACKS, std::move(completion));
    } else if (completion) {
        completion();
    }
}

// ---- diagnostics ----

void ChannelNG::log() {
    if (!Log::isInfoEnabled() || !Properties::isTrue("tarnwell.channelDebug")) {
        return;
    }
    auto remote = getRemoteWindow();
    Log::info(
        "Channel id={} type={} localEOF={} remoteEOF={} sentClose={} receivedClose={} "
        "completedClose={} remoteWindow={} localWindow={}",
        getLocalId(), channelType_, isLocalEOF(), isRemoteEOF(), isSentClose(), isReceivedClose(),
        isCompletedClose(), remote ? std::to_string(remote->peekWindowSpace()) : "<null>",
        localWindow_.peekWindowSpace());
}

void ChannelNG::log(std::string_view action, std::string_view detail) const {
    auto remote = getRemoteWindow();
    Log::debug("{} {} channel={} remote={} localWindow={} remoteWindow={}", action, detail,
               getLocalId(), getRemoteId(), localWindow_.peekWindowSpace(),
               remote ? std::to_string(remote->peekWindowSpace()) : std::string("<null>"));
}

}  // namespace tarnwell::ssh
