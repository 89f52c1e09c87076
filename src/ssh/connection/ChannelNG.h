#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/common/UnsignedInteger32.h"
#include "ssh/connection/CachingDataWindow.h"
#include "ssh/connection/ChannelDataWindow.h"
#include "ssh/connection/ChannelEventListener.h"
#include "ssh/connection/ChannelRequestFuture.h"
#include "ssh/connection/ConnectionTransport.h"

namespace tarnwell::ssh {

class ChannelInputStream;
class ChannelOutputStream;
class Connection;
class ConnectionProtocol;
class SshMessage;

// The base of every SSH channel (RFC 4254 section 5): identity, the open and close state
// machine with the EOF and CLOSE handshake, channel requests and the matching of their replies,
// both flow-control windows, the receive cache with its input stream, and the blocking send
// path.
//
// Ownership: the connection protocol holds every channel that has a number in its table; the
// channel refers back to the protocol and the connection weakly. Users share the channel by
// std::shared_ptr; the streams are members, valid while the channel is.
//
// Threads: the protocol's active-service task calls the process*/confirm/fail operations that
// change state; data, EOF and CLOSE arrive on the connection's data queue; users read, write,
// send requests and close from their own threads. The channel's lock (a recursive mutex, with
// a condition on which blocked senders and close waiters wait) guards the state changes;
// the flags are atomics readable without it. Listeners and hooks are never called with a lock
// of the channel held.
class ChannelNG : public std::enable_shared_from_this<ChannelNG> {
  public:
    static constexpr int CHANNEL_OPENING = 0;
    static constexpr int CHANNEL_OPEN = 1;
    static constexpr int CHANNEL_CLOSING = 2;
    // The largest data payload this side puts in one message, whatever the peer allows: the
    // transport's packet buffer is sized for it.
    static constexpr std::int64_t MAX_SLICE = 32768;
    // How long a sender waits for a batch of window space before it takes what there is.
    static constexpr std::chrono::milliseconds BATCH_WAIT{5};

    // Long form; a null close future is replaced by a new one. autoConsume: incoming data is
    // charged and discarded, and there is no input stream.
    ChannelNG(std::string channelType, std::int32_t maxPacket, UnsignedInteger32 initialWindow,
              UnsignedInteger32 maxWindow, UnsignedInteger32 minWindow,
              std::shared_ptr<ChannelRequestFuture> closeFuture = nullptr,
              bool autoConsume = false);
    virtual ~ChannelNG();
    ChannelNG(const ChannelNG&) = delete;
    ChannelNG& operator=(const ChannelNG&) = delete;

    // ---- What the handle registry and tools rely on (fakes override these two) ----
    // A non-forced close: sends CLOSE once; completes when both sides have closed, or at once
    // for an open of ours the peer has not answered yet. Any thread.
    virtual void close();
    // True once the close has begun (state "closing"); stays true.
    virtual bool isClosed() const;

    // ---- Close ----
    // Starts or advances the close. Forced: completes at once (the listeners see "Channel has
    // been forced to close"). Unforced: nothing while canClose() is false. Never throws for the
    // channel's own reasons; a listener's failure is logged.
    void close(bool force);
    // Whether a non-forced close may go on now.
    virtual bool canClose() { return true; }
    // Waits until the close has completed, the time passed or a stop was requested; true when
    // completed.
    bool waitForClose(std::chrono::milliseconds timeout, std::stop_token stop = {});
    // Held by every blocking wait on the channel, so the connection's idle limit never cuts a
    // caller that is still inside its own time-out. Empty once the connection is gone.
    ChannelWaitGuard channelWait() const;
    // A reader about to block for this channel's input offers its thread to the transport (see
    // ConnectionTransport::pumpInput); false when it was not taken.
    bool pumpInput(std::chrono::milliseconds wait, const std::function<PumpWant(std::size_t&)>& want,
                   const std::function<void()>& atEnd,
                   const std::shared_ptr<WakeSignal>& signal) const;

    // ---- Identity and state; any thread ----
    const std::string& getChannelType() const noexcept { return channelType_; }
    std::int32_t getLocalId() const noexcept { return localId_.load(std::memory_order_acquire); }
    std::int32_t getRemoteId() const noexcept { return remoteId_.load(std::memory_order_acquire); }
    int getState() const noexcept { return state_.load(std::memory_order_acquire); }
    // Whether the connection underneath is still up (through re-keys); false once it has ended,
    // also before its close has reached this channel.
    bool isConnected() const;
    bool isLocalEOF() const noexcept { return localEOF_.load(std::memory_order_acquire); }
    // The peer's EOF has been delivered (after every byte that preceded it).
    bool isRemoteEOF() const noexcept { return remoteEOF_.load(std::memory_order_acquire); }
    bool isSentClose() const noexcept { return sentClose_.load(std::memory_order_acquire); }
    bool isReceivedClose() const noexcept {
        return receivedClose_.load(std::memory_order_acquire);
    }
    bool isCompletedClose() const noexcept {
        return completedClose_.load(std::memory_order_acquire);
    }
    bool isAutoConsume() const noexcept { return autoConsume_; }
    ChannelDataWindow& getLocalWindow() noexcept { return localWindow_; }
    const ChannelDataWindow& getLocalWindow() const noexcept { return localWindow_; }
    // Null until the open is confirmed.
    std::shared_ptr<ChannelDataWindow> getRemoteWindow() const;
    const std::shared_ptr<ChannelRequestFuture>& getOpenFuture() const noexcept {
        return openFuture_;
    }
    const std::shared_ptr<ChannelRequestFuture>& getCloseFuture() const noexcept {
        return closeFuture_;
    }
    // Null before the channel is opened on a protocol, or once the connection is gone.
    std::shared_ptr<Connection> getConnection() const;
    std::shared_ptr<ConnectionProtocol> getConnectionProtocol() const;
    // A null listener is ignored.
    void addEventListener(ChannelEventListenerPtr listener);

    // ---- Streams ----
    // The standard data stream, made on first call; IllegalStateException for an auto-consuming
    // channel.
    ChannelInputStream& getInputStream();
    // The stream whose writes send channel data and whose close sends EOF.
    ChannelOutputStream& getOutputStream() noexcept { return *outputStream_; }

    // ---- Sending; user threads only, never a selector thread ----
    // Sends data (type 0 or below) or extended data of that type, in slices that fit the remote
    // window, the peer's packet size and MAX_SLICE, blocking while the window is empty, and
    // returns once the last slice has been written by the transport; then queues completion.
    // IOException "Channel has been closed" once EOF was sent or the close began, also while it
    // waits for its last slice to be written; IOException "Timeout whilst waiting for window
    // space on channel <type> id=<id>" when the window stays shut for the window time-out
    // without any progress; IOException "Timeout waiting for data to be sent on channel <id>"
    // when the last slice is not written in 120 s. Slices still queued when it fails keep their
    // own copy of the data, so the caller's buffer is free once this returns, either way.
    void sendChannelDataAndBlock(std::span<const std::uint8_t> data, int type = 0,
                                 std::function<void()> completion = {});
    // Posts data at once, copied into one message, when the remote window and the packet sizes
    // take all of it and no other send is under way; never waits, so any thread may call it.
    // False, nothing sent, otherwise (also once EOF was sent or the close began).
    bool trySendChannelData(std::span<const std::uint8_t> data);
    void sendExtendedData(std::span<const std::uint8_t> data, int type) {
        sendChannelDataAndBlock(data, type);
    }
    // Sends EOF once, only while open and before the close began.
    void sendEOF();
    // Posts the request; with want-reply the future is completed by the reply, or with failure
    // when the channel closes first. Asked for before the open is confirmed, the request (and
    // sendEOF's EOF) goes out with the confirmation, in order; it fails when the open does.
    void sendChannelRequest(const std::string& type, bool wantReply,
                            std::span<const std::uint8_t> data,
                            std::shared_ptr<ChannelRequestFuture> future);
    // Answers a request of the peer with CHANNEL_SUCCESS or CHANNEL_FAILURE.
    void sendRequestResponse(bool success);

    // ---- Flow control ----
    // Charges the local window; IOException "Data length of <n> bytes exceeded available
    // window space of <w> bytes." when it holds less. Re-opens the window to its maximum when
    // it falls below reopenLevel() while the channel is open.
    void consumeWindowSpace(std::int64_t count);
    // True when window space plus the unread bytes are at most the minimum.
    bool checkWindowSpace() const;
    // Re-opens the local window to its maximum (nothing once the close has begun on either
    // side, when the peer could no longer know the channel).
    void sendWindowAdjust();

    // ---- Diagnostics (written at DEBUG/INFO; callers test the level) ----
    // The state dump, when INFO is on and the property "tarnwell.channelDebug" is true.
    virtual void log();
    // Reads the windows without their locks, so that a thread holding one may write it (a
    // message's sent notice may run inside its post, under the local window's lock).
    void log(std::string_view action, std::string_view detail) const;
    void logMessage(std::string_view detail) const { log("Sent", detail); }

    // ---- Called by the connection protocol ----
    void attach(const std::shared_ptr<ConnectionProtocol>& protocol,
                const std::shared_ptr<Connection>& connection);
    void setLocalId(std::int32_t id) noexcept { localId_.store(id, std::memory_order_release); }
    // The peer's number and its window and packet size.
    void setRemote(std::int32_t remoteId, UnsignedInteger32 window, std::int64_t maxPacket);
    std::recursive_mutex& channelLock() const noexcept { return lock_; }
    // `announce`, when given, runs once the channel counts as open and before anything else
    // learns it: the confirmation we send for a peer's open goes out there, so data the peer
    // sends at once finds the channel open.
    void confirmOpen(const std::function<void()>& announce = {});
    void fail();
    // Completes the close once (later calls find it done or on its way); unlessQueued: nothing
    // when a completion has been queued already.
    void completeClose(bool unlessQueued = false);
    // Whether the peer's EOF and CLOSE, the close they start and its completion may run on the
    // thread that read them, as its one task: true when this class's hooks only flag and wake,
    // and nothing else (a listener of the channel or of its close, a request still waiting for
    // its reply) would run with them.
    bool endsInPlace() const;
    void processChannelData(std::span<const std::uint8_t> data);
    void processExtendedData(int type, std::span<const std::uint8_t> data);
    void processChannelEOF();
    void processChannelClose();
    void processChannelRequestResponse(bool success);
    void adjustWindow(UnsignedInteger32 count);
    // Accepts the peer's data of that length against what we granted; false when it overruns.
    bool chargePeerWindow(std::int64_t length) noexcept;
    // What the peer may still send before we adjust the window.
    std::int64_t peerWindowLeft() const noexcept { return peerWindow_.load(std::memory_order_acquire); }
    // First-time markers of the peer's EOF and CLOSE, set when the messages are validated.
    bool markRemoteEOFValidated() noexcept;
    bool markRemoteCloseValidated() noexcept;
    bool isRemoteEOFValidated() const noexcept {
        return remoteEOFValidated_.load(std::memory_order_acquire);
    }
    bool isRemoteCloseValidated() const noexcept {
        return remoteCloseValidated_.load(std::memory_order_acquire);
    }
    // Whether the peer's number is known (its open confirmation, or its own open, has come).
    bool hasRemote() const noexcept { return hasRemoteId_.load(std::memory_order_acquire); }
    // The peer's refusal of our open: "<description> (reason <code>)", or empty.
    void setOpenFailure(std::uint32_t code, const std::string& description);
    std::string getOpenFailure() const;
    void postClose();
    // The type-specific bytes of our CHANNEL_OPEN.
    virtual std::vector<std::uint8_t> createChannel() { return {}; }
    // A peer's open of this channel: the confirmation data; ChannelOpenException to refuse,
    // WriteOperationRequest to answer later.
    virtual std::vector<std::uint8_t> openChannel(std::span<const std::uint8_t> requestData);
    virtual void onChannelRequest(const std::string& type, bool wantReply,
                                  std::span<const std::uint8_t> data);

  protected:
    // The receive cache; called once, on first use.
    virtual std::unique_ptr<CachingDataWindow> createCache(std::size_t size);
    CachingDataWindow& cache();

    virtual void onChannelClosed() {}
    virtual void onChannelClosing() {}
    virtual void onChannelData(std::span<const std::uint8_t> data);
    virtual void onChannelError(const std::exception& /*error*/) {}
    virtual void onChannelFree() {}
    virtual void onChannelOpenConfirmation() {}
    virtual void onChannelOpenFailure() {}
    virtual void onExtendedData(std::span<const std::uint8_t> data, int type);
    virtual void onLocalEOF() {}
    virtual void onRemoteClose() { close(false); }
    virtual void onRemoteEOF() {}
    // True when the hooks the end runs (onRemoteEOF, onRemoteClose, onChannelClosing,
    // onChannelClosed, onChannelFree, wakeReaders) never wait and take no lock across I/O.
    virtual bool hooksRunInPlace() const { return false; }
    // True when extended data of this type is kept in a cache that charges the window as it is
    // read (so it is not charged on arrival as well).
    virtual bool chargesExtendedDataOnRead(int /*type*/) const { return false; }
    // The local window's space below which a charge re-opens it: its minimum.
    virtual std::int64_t reopenLevel() const { return localWindow_.getMinimumWindowSpace(); }
    // Wakes every reader of the channel's caches.
    virtual void wakeReaders();
    // Wakes threads waiting on the channel (senders, close waiters).
    void notifyWaiters() {
        // Passing through the lock orders the wake-up after a waiter's check of its condition.
        { std::lock_guard lock(lock_); }
        cv_.notify_all();
    }
    std::condition_variable_any& channelCondition() noexcept { return cv_; }

    void post(std::shared_ptr<SshMessage> message);

  private:
    class ChannelData;
    class WindowAdjust;

    // Under localWindow_'s lock: what was asked for before the open's answer.
    struct HeldRequest {
        std::string type;
        bool wantReply;
        std::vector<std::uint8_t> data;
        std::shared_ptr<ChannelRequestFuture> future;
    };
    enum class Held { WAITING, POSTED, REFUSED };

    std::vector<ChannelEventListenerPtr> listenersSnapshot() const;
    // Once, with the open's answer: posts what was held (or fails its requests' futures).
    void releaseHeld(bool post);
    // Under localWindow_'s lock, the open confirmed and no CLOSE sent: posts a request (its
    // future awaits the reply when one is wanted) or our EOF.
    void postRequestLocked(const std::string& type, bool wantReply,
                           std::span<const std::uint8_t> data,
                           const std::shared_ptr<ChannelRequestFuture>& future);
    void postEOFLocked();
    // The open was answered with a failure (or could not be asked for): no CLOSE is owed.
    bool refusedOpen() const;
    template <class F>
    void notifyListeners(F&& call);
    void runCompletion();
    void freeChannelState();
    std::int64_t reserveAdjustLocked();
    void postWindowAdjust(std::int64_t count, std::int64_t before);
    std::chrono::milliseconds sendTimeout() const;
    // A sender that waits (for window space, or for its data to be written), holding none of
    // the channel's locks, serves the connection's socket itself until want() is Done or
    // `until`, when the transport lets it; false when it did not or it ended early.
    bool serveSocket(std::chrono::steady_clock::time_point until,
                     const std::function<PumpWant(std::size_t&)>& want);
    // What a sender that waits for `wanted` bytes of the peer's window still wants.
    PumpWant windowWant(const ChannelDataWindow& remote, std::int64_t wanted,
                        std::size_t& lowWater) const;
    // Under sendLock_: the window space a sender that drained the window waits for.
    std::int64_t windowBatchFor(const ChannelDataWindow& remote) const;
    std::size_t cachedBytes() const {
        const auto* cache = cachePtr_.load(std::memory_order_acquire);
        return cache ? cache->remaining() : 0;
    }

    const std::string channelType_;
    const bool autoConsume_;
    std::atomic<std::int32_t> localId_{-1};
    std::atomic<std::int32_t> remoteId_{0};
    std::atomic<int> state_{CHANNEL_OPENING};
    std::atomic<bool> localEOF_{false};
    std::atomic<bool> remoteEOF_{false};
    std::atomic<bool> remoteEOFValidated_{false};
    std::atomic<bool> sentClose_{false};
    std::atomic<bool> receivedClose_{false};
    std::atomic<bool> remoteCloseValidated_{false};
    std::atomic<bool> completedClose_{false};
    std::atomic<bool> completing_{false};
    std::atomic<bool> completionQueued_{false};
    std::atomic<bool> hasRemoteId_{false};

    mutable std::recursive_mutex lock_;
    // Serialises senders so that the slices of two sends never interleave; senders wait for
    // window space on cv_ holding it. Order: lock_, then sendLock_, then a window's lock.
    std::recursive_mutex sendLock_;
    std::condition_variable_any cv_;
    // Senders waiting on cv_ for window space, and the space that is worth waking them for.
    std::atomic<int> windowWaiters_{0};
    std::atomic<std::int64_t> windowWanted_{1};
    // The most window space the peer has given at once, and its last grant (set on the thread
    // that reads).
    std::atomic<std::int64_t> windowPeak_{0};
    std::atomic<std::int64_t> lastAdjust_{0};
    // Under sendLock_: at most how much of a drained window a sender waits for (see
    // sendChannelDataAndBlock); shrinks to what a peer that grants less grants.
    std::int64_t windowBatch_ = std::int64_t{1} << 30;
    int batchesMet_ = 0;

    ChannelDataWindow localWindow_;
    // What the peer may still send: the window we granted less what arrived.
    std::atomic<std::int64_t> peerWindow_;
    mutable std::mutex remoteWindowLock_;
    std::shared_ptr<ChannelDataWindow> remoteWindow_;

    std::mutex cacheLock_;  // guards making the cache, once
    std::unique_ptr<CachingDataWindow> cache_;
    // The cache once made, for the threads that only look at it (wake-ups, window checks).
    std::atomic<CachingDataWindow*> cachePtr_{nullptr};
    std::mutex streamLock_;
    std::unique_ptr<ChannelInputStream> inputStream_;
    std::unique_ptr<ChannelOutputStream> outputStream_;

    Held held_ = Held::WAITING;
    std::vector<HeldRequest> heldRequests_;
    bool heldEOF_ = false;

    mutable std::mutex listenersLock_;
    std::shared_ptr<const std::vector<ChannelEventListenerPtr>> listeners_;

    mutable std::mutex requestsLock_;
    std::deque<std::shared_ptr<ChannelRequestFuture>> outstandingRequests_;

    std::shared_ptr<ChannelRequestFuture> openFuture_;
    std::shared_ptr<ChannelRequestFuture> closeFuture_;
    std::string openFailure_;  // guarded by refsLock_

    mutable std::mutex refsLock_;
    std::weak_ptr<ConnectionProtocol> protocol_;
    std::weak_ptr<Connection> connection_;
    bool attached_ = false;
};

using ChannelPtr = std::shared_ptr<ChannelNG>;

}  // namespace tarnwell::ssh
