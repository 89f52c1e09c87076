/*
 * Carries bytes both ways between one socket and one SSH channel, and closes each side when the
 * other ends. Socket reads fill channelCache_, which one sender at a time, marked by sending_,
 * empties into channel messages; channel data goes straight to the socket, and what the socket
 * does not take waits in cache() for write events. A channel that connects out first matches the
 * peer's open request to a forwarding of its own connection, then answers once through
 * claimAnswer(), and its socket is registered for reads and writes after the confirmation.
 * socketDead_, readEOF_, outputShut_ and closePending_ record how far each direction has ended,
 * and evaluateClosure() is run again after each step that may let the channel close.
 */
#include "ssh/connection/SocketForwardingChannel.h"

#include <algorithm>
#include <limits>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/ChannelOpenException.h"
#include "ssh/common/DeferredWrites.h"
#include "ssh/common/ExecutorOperationSupport.h"
#include "ssh/common/Log.h"
#include "ssh/common/Properties.h"
#include "ssh/connection/ConnectionProtocol.h"
#include "ssh/connection/ForwardingManager.h"
#include "ssh/connection/ForwardingPolicy.h"
#include "ssh/connection/WriteOperationRequest.h"
#include "ssh/transport/Connection.h"
#include "ssh/transport/SelectorThread.h"
#include "ssh/transport/SshContext.h"
#include "ssh/transport/SshEngine.h"

namespace tarnwell::ssh {

namespace {

// Falls back to a default-constructed policy when there is no connection or no context. The
// channel's constructor relies on this: its member initializers call it before the body has
// refused a null context.
std::shared_ptr<ForwardingPolicy> policyOf(const std::shared_ptr<Connection>& connection) {
    auto context = connection ? connection->getContext() : nullptr;
    return context ? context->getPolicy<ForwardingPolicy>() : std::make_shared<ForwardingPolicy>();
}

// The CONNECT check of the destination the server named; refused with reason 1.
void checkDestination(const std::shared_ptr<Connection>& connection, const std::string& type,
                      const ForwardingRequest& destination, const std::string& target) {
    // Asked as a CONNECT for REMOTE forwarding, because here this side opens the outgoing socket
    // on the peer's behalf. It runs before any socket exists, so a denied destination sees no
    // connection attempt.
    const bool allowed =
        policyOf(connection)
            ->validate(ForwardingRole::CONNECT, ForwardingType::REMOTE, destination);
    Log::debug("Forwarding policy has {} {} {} a {} forwarding channel to {}",
               allowed ? "authorized" : "denied", connection ? connection->getUsername() : "",
               allowed ? "to open" : "from opening", type, target);
    if (!allowed) {
        throw ChannelOpenException("User does not have permission",
                                   ChannelOpenException::ADMINISTRATIVELY_PROHIBITED);
    }
}

// The context's own engine is preferred; the default instance steps in when the context is null or
// has no engine set.
std::shared_ptr<SshEngine> engineOf(const std::shared_ptr<SshContext>& context) {
    auto engine = context ? context->getEngine() : nullptr;
    return engine ? engine : SshEngine::getDefaultInstance();
}

}  // namespace

// The channel's own ordered queues on the shared executor: "in" for socket events, "out" for
// the sends that may block on the remote window.
class SocketForwardingChannel::Queues : public ExecutorOperationSupport {
  public:
    // A null context is accepted here, since the channel builds its queues before it tests
    // context_. getContext() dereferences the pointer, so no task may be queued before that test
    // has passed.
    explicit Queues(std::shared_ptr<SshContext> context)
        : ExecutorOperationSupport("forwarding-channel"), context_(std::move(context)) {}
    SshContextBase& getContext() override { return *context_; }

  private:
    // Held strongly, so the reference that getContext() hands out stays valid as long as the
    // queues do.
    const std::shared_ptr<SshContext> context_;
};

// Takes its packet and window limits from the policy and gives channelCache_ the size of the
// maximum window. The property behind singleWrite_ is read once, so a later change does not affect
// a channel that already exists.
SocketForwardingChannel::SocketForwardingChannel(std::string channelType,
                                                 const std::shared_ptr<Connection>& connection,
                                                 std::shared_ptr<SocketChannel> socket)
    : ForwardingChannel(std::move(channelType), policyOf(connection)->getMaxPacket(),
                        policyOf(connection)->getMaxWindow(), policyOf(connection)->getMaxWindow(),
                        policyOf(connection)->getMinWindow()),
      context_(connection ? connection->getContext() : nullptr),
      queues_(std::make_shared<Queues>(context_)),
      connection_(connection),
      socket_(std::move(socket)),
      channelCache_(std::make_unique<CachingDataWindow>(
          static_cast<std::size_t>(policyOf(connection)->getMaxWindow().longValue()), nullptr)),
      singleWrite_(Properties::isTrue("tarnwell.disableMaximumWrite")) {
    // Tested after the initializers have run, which is why they all have to cope with a null
    // connection. Past this point context_ can be used without a test.
    if (!context_) {
        throw IllegalArgumentException(std::string("A forwarding channel needs a connection"));
    }
}

SocketForwardingChannel::~SocketForwardingChannel() {
    // Read without socketLock_: no other owner is left by the time a destructor runs.
    if (auto s = socket_) {
        s->close();
    }
}

// This cache holds the peer's bytes for the socket and is given the channel as its second
// argument. channelCache_, for the opposite direction, is built with nullptr there.
std::unique_ptr<CachingDataWindow> SocketForwardingChannel::createCache(std::size_t size) {
    return std::make_unique<CachingDataWindow>(size, this);
}

// Hands out a counted copy, so a caller can do socket calls without holding socketLock_ and keeps
// its socket object even if setSocket() replaces the field meanwhile.
std::shared_ptr<SocketChannel> SocketForwardingChannel::socket() const {
    std::lock_guard lock(socketLock_);
    return socket_;
}

void SocketForwardingChannel::setSocket(std::shared_ptr<SocketChannel> socket) {
    std::lock_guard lock(socketLock_);
    socket_ = std::move(socket);
}

// ---- engine side ----

void SocketForwardingChannel::registrationCompleted(const std::shared_ptr<SelectableChannel>&,
                                                    const std::shared_ptr<SelectionKey>& key,
                                                    SelectorThread& thread) {
    Log::trace("Forwarding channel selector thread registration completed");
    {
        // The key is stored before socketDead_ is read, while cleanupSocket() sets the flag before
        // it takes the key. Whichever thread comes second therefore sees the other's step, and the
        // key is cancelled in either order.
        std::lock_guard lock(socketLock_);
        selectionKey_ = key;
        selectorThread_ = thread.weak_from_this();
    }
    if (socketDead_.load()) {
        // Cleaned up before the key existed: nothing else would take it out of the selector.
        key->cancel();
        return;
    }
    // The peer may send the moment it has our confirmation, so data can be in the cache already;
    // a write interest asked for before the key was stored had nothing to go to. Asked for after
    // it, it is queued behind this on the selector thread.
    key->interestOps(wantedOps());
    onRegistrationComplete();
}

void SocketForwardingChannel::setSelectionKey(const std::shared_ptr<SelectionKey>& key) {
    std::lock_guard lock(socketLock_);
    selectionKey_ = key;
}

void SocketForwardingChannel::addTask(std::shared_ptr<ConnectionAwareTask> task) {
    queues_->addTask(ExecutorOperationSupport::IN, std::move(task));
}

void SocketForwardingChannel::runOrAddTask(std::shared_ptr<ConnectionAwareTask> task) {
    const ExecutorOperationSupport::OneTaskScope oneTask;
    queues_->runOrAddTask(ExecutorOperationSupport::IN, std::move(task));
}

// Queues work that may block, away from the selector and message threads. An exception from
// addTask() reaches the caller, and both callers catch it: one to release the sending flag, the
// other to refuse the open.
void SocketForwardingChannel::addOutTask(std::function<void()> task) {
    std::shared_ptr<Runnable> runnable;
    if (auto connection = connection_.lock()) {
        // The wrapper owns the connection from here on, so the connection outlives the queued
        // task.
        runnable = std::make_shared<ConnectionTaskWrapper>(std::move(connection), std::move(task));
    } else {
        // With the connection gone the task still runs, since it may be what finishes the channel.
        // Errors are logged here so that they do not escape into the queue's thread.
        struct Plain : Runnable {
            std::function<void()> f;
            void run() override {
                try {
                    f();
                } catch (const std::exception& e) {
                    Log::error("Connection task failed with an error", e);
                }
            }
        };
        auto plain = std::make_shared<Plain>();
        plain->f = std::move(task);
        runnable = std::move(plain);
    }
    queues_->addTask(ExecutorOperationSupport::OUT, std::move(runnable));
}

std::shared_ptr<SshConnection> SocketForwardingChannel::getConnection() {
    return connection_.lock();
}

// Null before registration and again once the thread object is gone, because only a weak reference
// is kept.
std::shared_ptr<SelectorThread> SocketForwardingChannel::getSelectorThread() {
    std::lock_guard lock(socketLock_);
    return selectorThread_.lock();
}

void SocketForwardingChannel::setThread(std::shared_ptr<SelectorThread> thread) {
    std::lock_guard lock(socketLock_);
    selectorThread_ = thread;
}

// Reading stops while the cache has paused its fills, so a slow peer holds back the local
// application through the socket's own buffers. It also stops at end of stream, where a socket
// would keep reporting itself readable, and outside the open state, where the bytes could not be
// sent.
bool SocketForwardingChannel::wantsRead() {
    return !readEOF_.load() && !socketDead_.load() && !channelCache_->fillPaused() &&
           getState() == CHANNEL_OPEN;
}

// Looks at the cache alone. Gathered pieces need no write event of their own: flushGathered()
// tries the socket first and moves the remainder into the cache.
bool SocketForwardingChannel::wantsWrite() {
    return !socketDead_.load() && cache().hasRemaining();
}

// Throws when there is no open socket, and the confirmation callbacks turn that into an abort. The
// key comes later, through registrationCompleted(), so until then interest changes have nothing to
// act on.
void SocketForwardingChannel::registerSocket() {
    auto s = socket();
    if (!s || !s->isOpen()) {
        throw IOException(std::string("Socket is closed"));
    }
    auto self = std::static_pointer_cast<SocketForwardingChannel>(shared_from_this());
    engineOf(context_)->registerHandler(self, s);
}

// Before registration, or after cleanup, there is no key and the call does nothing. No wish is
// lost by that, as registrationCompleted() works out the wanted operations afresh.
void SocketForwardingChannel::changeInterestedOps() {
    std::shared_ptr<SelectionKey> key;
    {
        std::lock_guard lock(socketLock_);
        key = selectionKey_;
    }
    if (!key || !key->isValid()) {
        return;
    }
    // Armed from this thread, without waking the selector thread for it. Only added: what is no
    // longer wanted goes at the end of the next event (which looks again, so an interest added
    // while it runs is not lost).
    try {
        key->addInterest(wantedOps());
    } catch (const IOException& e) {
        // Only a descriptor epoll no longer knows; its close is on its way.
        Log::debug("Could not change the forwarding socket's interest: {}", std::string(e.what()));
    }
}

// Computed anew from current state on each call instead of being stored. For example, after the
// socket's end of stream with peer bytes still cached the result is OP_WRITE alone, and once those
// are written it is 0.
int SocketForwardingChannel::wantedOps() {
    const bool write = wantsWrite();
    const int ops = (wantsRead() ? OP_READ : 0) | (write ? OP_WRITE : 0);
    if (Log::isTraceEnabled()) {
        Log::trace("{} channel={} ops={} has state {}", getChannelType(), getLocalId(), ops,
                   write ? "READ/WRITE" : "READ");
    }
    return ops;
}

// ---- socket to channel ----

bool SocketForwardingChannel::processReadEvent() {
    // The result is true when the socket is gone, closed or has failed, and false otherwise. End
    // of stream gives false, because the other direction may still have bytes to write.
    Log::trace("Processing FORWARDING READ");
    auto s = socket();
    if (!s || !s->isOpen() || socketDead_.load()) {
        Log::trace("Forwarding socket is closed");
        return true;
    }
    // Nothing is read in these states; whatever the socket holds stays in the kernel's buffer.
    if (readEOF_.load() || getState() != CHANNEL_OPEN) {
        return false;
    }
    bool eof = false;
    try {
        // The socket reads directly into the cache's free room, without a buffer in between. One
        // call can both add bytes and report the end of the stream, so the two results are handled
        // separately below.
        const std::size_t n = channelCache_->fillFrom(
            [&s](std::span<std::uint8_t> room) { return s->read(room); }, eof);
        if (n > 0) {
            in_.fetch_add(n);
            if (Log::isDebugEnabled()) {
                log("Processing", "FORWARDING READ read=" + std::to_string(n));
            }
        }
    } catch (const IOException& e) {
        socketFailed("processReadEvent() failed to read from socket", e);
        return true;
    }
    if (eof) {
        Log::debug("Received EOF from forwarding socket channel={}", getLocalId());
        // Set before scheduleSend(), so that the sender it starts finds the end of stream after
        // the last byte and sends the EOF. Set later, the EOF could be left with no sender to
        // carry it.
        readEOF_.store(true);
    }
    scheduleSend();
    return false;
}

void SocketForwardingChannel::scheduleSend() {
    // sending_ belongs to whoever turns it from false to true, and only that sender removes bytes
    // from channelCache_. Finding it set is no loss: the active sender looks at the cache again
    // after clearing it.
    if (sending_.exchange(true)) {
        return;
    }
    // A short piece (a request, an answer) that the peer's window takes whole goes out from
    // here, copied into its message, instead of from the out queue's thread woken for it.
    constexpr std::size_t kSendHere = 16 * 1024;
    // The piece must be everything the cache holds, so that nothing is left half sent. With the
    // limit at 16384 bytes, 3000 bytes go out here if the peer's window allows, while 20000 go to
    // the out queue. Once the end of stream is known the queue takes over, which keeps the EOF
    // behind the data. If the try is refused, sending_ stays set for the queued task.
    if (const auto piece = channelCache_->peek(); !piece.empty() && piece.size() <= kSendHere &&
                                                  piece.size() == channelCache_->remaining() &&
                                                  !readEOF_.load() && trySendChannelData(piece)) {
        // Removed only after the message has its copy. A true result leads to a new look at the
        // read interest, which a full cache may have had switched off.
        if (channelCache_->skip(piece.size())) {
            changeInterestedOps();
        }
        // Cleared before the next look at the cache. In the other order, bytes arriving between
        // the two steps would find the flag set and start no sender.
        sending_.store(false);
        // An end of stream, or bytes that came after the look, go through the out queue.
        if (!(channelCache_->hasRemaining() || readEOF_.load()) || sending_.exchange(true)) {
            return;
        }
    }
    auto self = std::static_pointer_cast<SocketForwardingChannel>(shared_from_this());
    try {
        // The captured pointer keeps the channel alive until the task has run. The task inherits
        // the sending_ flag and clears it itself.
        addOutTask([self] { self->runSend(); });
    } catch (const std::exception& e) {
        // Without this the flag would stay set with no sender behind it, and later reads could
        // start none.
        sending_.store(false);
        Log::debug("Forwarding data task could not be queued", e);
    }
}

void SocketForwardingChannel::runSend() {
    try {
        for (;;) {
            auto piece = channelCache_->peek();
            if (!piece.empty()) {
                // May wait for the peer to open its window, which is why this runs on the out
                // queue. The piece is a view into the cache, so it must not be skipped before the
                // send returns.
                sendChannelDataAndBlock(piece);
                // Only this task makes room, and a fill cannot come between the look and the
                // removal: a cache whose fills paused had its read interest turned off.
                if (channelCache_->skip(piece.size())) {
                    changeInterestedOps();
                }
                continue;
            }
            if (readEOF_.load()) {
                // The socket's end of stream, after every byte read before it.
                sending_.store(false);
                Log::debug("The socket has returned EOF channel={}", getLocalId());
                deferred_writes::Scope writes;
                // The EOF goes first because evaluateClosure() counts this direction as finished
                // by isLocalEOF(). If the socket's output has been shut already, the channel
                // closes right here.
                sendEOF();
                evaluateClosure();
                writes.write();
                return;
            }
            // The flag is given up first and the cache looked at second, as in scheduleSend(). The
            // exchange below decides between this task and a reader that starts a sender at the
            // same moment, so just one of them goes on.
            sending_.store(false);
            // What came after the look above starts another round here.
            if ((channelCache_->hasRemaining() || readEOF_.load()) && !sending_.exchange(true)) {
                continue;
            }
            return;
        }
    } catch (const IOException& e) {
        sending_.store(false);
        if (Log::isDebugEnabled()) {
            log("Channel I/O error", e.what());
        }
        // The unsent bytes have nowhere to go after a failed send, so the socket and the channel
        // both end.
        abort();
    }
}

// ---- channel to socket ----

namespace {
// What the socket takes of the bytes now.
// One piece or several, in one socket write.
template <class Bytes>
std::size_t writeSome(SocketChannel& s, const Bytes& bytes) {
    // Zero and negative results both count as nothing taken, so the bytes stay with the caller for
    // a later attempt. A real failure arrives as an exception instead.
    const long written = s.write(bytes);
    return written > 0 ? static_cast<std::size_t>(written) : std::size_t{0};
}
}  // namespace

void SocketForwardingChannel::countWritten(std::size_t n) {
    if (n == 0) {
        return;
    }
    out_.fetch_add(n);
    if (Log::isDebugEnabled()) {
        log("Processed", "FORWARDING WRITE written=" + std::to_string(n));
    }
}

void SocketForwardingChannel::onChannelData(std::span<const std::uint8_t> data) {
    // Order matters in this method: bytes may be kept for a joint write, else older kept bytes are
    // flushed, then these are tried on the socket, and only the remainder is copied. Skipping a
    // step would let newer bytes overtake older ones.
    if (socketDead_.load()) {
        // Nobody will read it: charged at once so that the peer is not held up.
        consumeWindowSpace(static_cast<std::int64_t>(data.size()));
        return;
    }
    // True means the bytes were kept, not written; flushGathered() then takes over the writing,
    // the counting and the closing check.
    if (gatherData(data)) {
        return;
    }
    // Bytes kept before these go first.
    flushGathered();
    bool wroteStraight = false;
    if (auto s = socket()) {
        // With nothing of the peer's waiting ahead of them, the bytes go to the socket straight
        // from the packet as far as it takes them; only the rest is copied into the cache.
        try {
            // For example, of 1000 bytes the socket takes 600: n is 600, the subspan leaves 400,
            // and those 400 go to the cache below. When the cache already holds bytes, n is 0 and
            // the whole packet queues up behind them.
            const std::size_t n =
                cache().passThrough(CachingDataWindow::Pieces(&data, 1),
                                    [&s](CachingDataWindow::Pieces p) { return writeSome(*s, p); });
            countWritten(n);
            data = data.subspan(n);
            wroteStraight = n > 0;
        } catch (const IOException& e) {
            socketFailed("processWriteEvent() failed to write to socket", e);
            // Nobody will read the rest: charged at once so that the peer is not held up.
            consumeWindowSpace(static_cast<std::int64_t>(data.size()));
            return;
        }
        // Nothing was left to cache, so a close or half-close that was waiting for these bytes can
        // go ahead.
        if (data.empty()) {
            evaluateClosure();
            return;
        }
    }
    try {
        // Appends behind whatever is waiting, which keeps the peer's byte order.
        cache().put(data);
    } catch (const EOFException&) {
        Log::error("Attempt to write data to channel cache failed because the cache is closed");
        close(false);
        return;
    }
    // With one socket write per event, the rest waits for the socket's next write event.
    if (!(singleWrite_ && wroteStraight)) {
        flushToSocket();
    }
    // Write interest is asked for only while bytes are left over. A socket with buffer room is
    // almost constantly writable, so a standing interest would wake the selector for nothing.
    if (cache().hasRemaining()) {
        changeInterestedOps();
    }
}

// Keeps a packet's bytes for one joint socket write. It declines, leaving the caller to write at
// once, when one write per event is demanded, the bytes are not keepable, the cache is ahead of
// them or no flush can be deferred.
bool SocketForwardingChannel::gatherData(std::span<const std::uint8_t> data) {
    if (singleWrite_ || !gathered_writes::keepable(data)) {
        return false;
    }
    // A full array is written out now. The flush resets the count to 0 on each of its paths, so
    // the next test treats this packet as the first of a new batch and checks the cache again.
    if (gatheredCount_ == kGatherPieces) {
        flushGathered();
    }
    if (gatheredCount_ == 0) {
        // Bytes waiting in the cache go first.
        if (cache().hasRemaining() || !socket()) {
            return false;
        }
        auto self = std::static_pointer_cast<SocketForwardingChannel>(shared_from_this());
        // Arranged once per batch, by its first piece. The pointer shares ownership with the
        // channel, so the channel cannot go away while the deferred flush still refers to it.
        if (!gathered_writes::defer(std::shared_ptr<gathered_writes::Flusher>(self, self.get()))) {
            return false;
        }
    }
    // Stores the view and not a copy, so the bytes behind it must stay in place until the flush.
    gathered_[gatheredCount_++] = data;
    // The closing checks read this total; without it the channel could be closed or half-closed
    // over bytes that are in neither the cache nor the socket.
    gatheredBytes_.fetch_add(data.size());
    return true;
}

// Ends the batch in one of three ways: written, moved into the cache or dropped with the socket.
// Standard exceptions are caught inside and end in an abort, since one leaving a noexcept function
// would terminate the process.
void SocketForwardingChannel::flushGathered() noexcept {
    if (gatheredCount_ == 0) {
        return;
    }
    const CachingDataWindow::Pieces pieces(gathered_.data(), gatheredCount_);
    const std::size_t total = gatheredBytes_.load();
    // On the failure paths this runs before the channel is closed, so the closing code does not
    // count bytes that will not be written. The total was copied beforehand because the window
    // still has to be credited with it.
    const auto forget = [this] {
        gatheredCount_ = 0;
        gatheredBytes_.store(0);
    };
    try {
        auto s = socket();
        if (!s || socketDead_.load()) {
            forget();
            // Nobody will read it: charged at once so that the peer is not held up.
            consumeWindowSpace(static_cast<std::int64_t>(total));
            return;
        }
        std::size_t n = 0;
        try {
            // All pieces are offered together, so several small packets can cost a single system
            // call.
            n = cache().passThrough(pieces,
                                    [&s](CachingDataWindow::Pieces p) { return writeSome(*s, p); });
        } catch (const IOException& e) {
            forget();
            socketFailed("processWriteEvent() failed to write to socket", e);
            consumeWindowSpace(static_cast<std::int64_t>(total));
            return;
        }
        countWritten(n);
        // What the socket did not take waits in the cache, in order, for its write events.
        try {
            // Spreads the written count over the pieces. With pieces of 100, 200 and 300 bytes and
            // n = 250, the first is done and leaves n = 150; the second has its last 50 bytes
            // cached and leaves n = 0; the third is cached whole.
            for (auto piece : pieces) {
                const std::size_t done = std::min(n, piece.size());
                n -= done;
                if (done < piece.size()) {
                    cache().put(piece.subspan(done));
                }
            }
        } catch (const EOFException&) {
            forget();
            Log::error("Attempt to write data to channel cache failed because the cache is closed");
            close(false);
            return;
        }
        // Comes after the remainder is in the cache, so a concurrent closing check finds the bytes
        // in one place or the other. It comes before evaluateClosure(), which would otherwise
        // still see them as pending.
        forget();
        if (cache().hasRemaining()) {
            changeInterestedOps();
        }
        evaluateClosure();
    } catch (const std::exception& e) {
        forget();
        Log::debug("Writing the forwarded data failed", e);
        // The abort may throw too, and that exception must not leave this function either.
        try {
            abort();
        } catch (const std::exception&) {
        }
    }
}

std::size_t SocketForwardingChannel::writeToSocket(CachingDataWindow& cache, SocketChannel& socket,
                                                   bool singleWrite) {
    bool wrote = false;
    // With singleWrite a second piece is answered with 0 and without a system call, just as if the
    // socket had taken nothing, and it stays in the cache. The result is the number of bytes
    // drained.
    return cache.drainTo([&](std::span<const std::uint8_t> bytes) {
        if (singleWrite && wrote) {
            return std::size_t{0};
        }
        wrote = true;
        return writeSome(socket, bytes);
    });
}

// Shared by the write event and the direct path after cache().put(). The closing check at the end
// is needed because emptying the cache may have removed the last obstacle to a half-close or a
// close.
void SocketForwardingChannel::flushToSocket() {
    auto s = socket();
    if (!s || socketDead_.load()) {
        return;
    }
    try {
        countWritten(writeToSocket(cache(), *s, singleWrite_));
    } catch (const IOException& e) {
        socketFailed("processWriteEvent() failed to write to socket", e);
        return;
    }
    evaluateClosure();
}

bool SocketForwardingChannel::processWriteEvent() {
    Log::trace("Processing FORWARDING WRITE");
    auto s = socket();
    if (!s || !s->isOpen()) {
        Log::trace("Forwarding socket is closed");
        return true;
    }
    flushToSocket();
    // The flush may itself have failed and marked the socket dead; true reports that as well as a
    // socket found closed on entry.
    return socketDead_.load();
}

void SocketForwardingChannel::socketFailed(const char* what, const std::exception& e) {
    if (Log::isTraceEnabled()) {
        Log::trace("{}: {}", what, std::string(e.what()));
    }
    // Set before closing, because canClose() lets pending bytes hold the channel back only while
    // the socket lives.
    socketDead_.store(true);
    readEOF_.store(true);
    cleanupSocket();
    // What the socket still owed the peer is lost with it; the peer learns of the end first.
    sendEOF();
    closePending_.store(true);
    close(false);
}

// ---- closing ----

bool SocketForwardingChannel::canClose() {
    // evaluateClosure() and onRemoteClose() call this with the channel lock held, so that lock has
    // to be recursive.
    std::lock_guard lock(channelLock());
    // Bytes from the peer that the socket has not taken yet, cached or gathered, delay the close.
    // With a dead socket they no longer count.
    if (!socketDead_.load() && (cache().hasRemaining() || gatheredBytes_.load() > 0)) {
        Log::trace("Not closing due to socket cache");
        return false;
    }
    // Bytes read from the socket delay the close only while they can still be sent: the channel is
    // open, no EOF has gone out and the peer has not closed.
    if (!socketDead_.load() && channelCache_->hasRemaining() && getState() == CHANNEL_OPEN &&
        !isLocalEOF() && !isReceivedClose()) {
        Log::trace("Not closing due to channel cache");
        return false;
    }
    return true;
}

void SocketForwardingChannel::evaluateClosure() {
    std::lock_guard lock(channelLock());
    if (getState() != CHANNEL_OPEN) {
        return;
    }
    // Passes the peer's EOF on to the local application, but only after its last byte has been
    // written; an earlier shutdown would cut the stream short. The opposite direction stays
    // usable.
    if (isRemoteEOF() && !socketDead_.load() && !outputShut_.load() && !cache().hasRemaining() &&
        gatheredBytes_.load() == 0) {
        if (auto s = socket()) {
            try {
                s->shutdownOutput();
            } catch (const IOException& e) {
                Log::trace("Half-closing the forwarding socket failed: {}", std::string(e.what()));
            }
        }
        // Also set when there is no socket or the shutdown failed: it is attempted once, and this
        // direction counts as finished either way.
        outputShut_.store(true);
    }
    // Normally both directions must be done. If the peer sends EOF first, outputShut_ becomes true
    // while isLocalEOF() is false, so the channel stays open for the answer; when runSend() later
    // sends its EOF and calls this again, both are true and it closes. After a close from the
    // peer, closePending_ allows it as soon as canClose() agrees.
    const bool inboundDone = socketDead_.load() || outputShut_.load();
    const bool outboundDone = socketDead_.load() || isLocalEOF();
    if ((inboundDone && outboundDone) || (closePending_.load() && canClose())) {
        close(false);
    }
}

void SocketForwardingChannel::onRemoteClose() {
    // Recorded first, so that if bytes still wait for the socket, the evaluateClosure() after a
    // later write finishes the job.
    closePending_.store(true);
    {
        std::lock_guard lock(channelLock());
        if (canClose()) {
            close(false);
            return;
        }
    }
    evaluateClosure();
}

void SocketForwardingChannel::onExtendedData(std::span<const std::uint8_t>, int) {
    // The peer broke this channel's rules, not the connection's: only the channel ends.
    abort();
    throw IllegalStateException(
        std::string("Extended data is not supported on forwarding channels"));
}

// Ends the channel at once and, unlike socketFailed(), without sending an EOF first. Setting the
// flags before close() keeps cached bytes from delaying it.
void SocketForwardingChannel::abort() {
    socketDead_.store(true);
    readEOF_.store(true);
    cleanupSocket();
    closePending_.store(true);
    close(false);
}

void SocketForwardingChannel::onChannelClosed() {
    cleanupSocket();
}

void SocketForwardingChannel::cleanupSocket() {
    // Set before the key is taken: a registration that stores its key after this sees it and
    // cancels the key itself.
    socketDead_.store(true);
    std::shared_ptr<SocketChannel> s;
    std::shared_ptr<SelectionKey> key;
    {
        // Both are taken under the lock but closed and cancelled outside it. The key is moved out,
        // so one caller alone cancels it; the socket is copied and stays in socket_, where later
        // isOpen() tests find it closed.
        std::lock_guard lock(socketLock_);
        s = socket_;
        key = std::move(selectionKey_);
        selectionKey_.reset();
    }
    if (s) {
        Log::trace("Closing SocketChannel");
        s->close();
        Log::trace("Socket is closed channel={} remote={}", getLocalId(), getRemoteId());
    }
    if (key) {
        key->cancel();
    }
}

void SocketForwardingChannel::log() {
    ChannelNG::log();
    if (!Log::isInfoEnabled()) {
        return;
    }
    auto s = socket();
    Log::info("socketCache={} channelCache={} closePending={} connected={} in={} out={}",
              cache().remaining(), channelCache_->remaining(), closePending_.load(),
              s && s->isOpen(), in_.load(), out_.load());
}

// ---- local half ----

void AbstractLocalSocketForwardingChannel::onChannelOpenConfirmation() {
    // The socket is registered only once the peer has accepted the channel. What the local
    // application sent earlier waits in the socket, as wantsRead() requires an open channel.
    std::lock_guard lock(channelLock());
    try {
        registerSocket();
    } catch (const IOException& e) {
        Log::debug("Failed to register the protocol handler for local forwarding channel", e);
        abort();
    }
}

void AbstractLocalSocketForwardingChannel::onChannelOpenFailure() {
    // The peer refused the channel, so the local application is told in the one way left, by
    // closing its connection.
    if (auto s = socket()) {
        s->close();
    }
}

void AbstractLocalSocketForwardingChannel::onRegistrationComplete() {
    Log::debug("Registration Complete channel={}", getLocalId());
}

// ---- remote half ----

// The channel's registration with a connect selector thread. It holds the channel weakly (the
// channel holds it), and watches the deadline from the thread's idle service, which runs on the
// same thread as the readiness call, so the two never overlap.
class AbstractRemoteSocketForwardingChannel::Connector
    : public ClientConnector,
      public IdleStateListener,
      public std::enable_shared_from_this<AbstractRemoteSocketForwardingChannel::Connector> {
  public:
    // The socket is held strongly, unlike the channel, so that it can still be closed when the
    // channel has gone before the connect finished.
    Connector(std::weak_ptr<AbstractRemoteSocketForwardingChannel> channel,
              std::shared_ptr<SocketChannel> socket, std::int64_t deadline)
        : channel_(std::move(channel)), socket_(std::move(socket)), deadline_(deadline) {}

    void registrationCompleted(const std::shared_ptr<SelectableChannel>&,
                               const std::shared_ptr<SelectionKey>& key,
                               SelectorThread& thread) override {
        key_ = key;
        thread.getIdleStates().registerListener(shared_from_this());
    }
    bool finishConnect(const std::shared_ptr<SelectionKey>&) override {
        // True is returned on both paths: success and failure alike are answered inside the
        // channel, and no second readiness call is wanted.
        if (auto channel = channel_.lock()) {
            channel->finishConnect();
        } else {
            socket_->close();
        }
        return true;
    }
    bool idle() override {
        // True means there is nothing left to watch, because the channel is gone, already answered
        // or just timed out; false keeps the deadline under watch.
        auto channel = channel_.lock();
        if (!channel || channel->connectFinished_.load()) {
            return true;
        }
        // A socket closed meanwhile (the channel was aborted) never becomes ready.
        if (socket_->isOpen() && IdleStateManager::steadyMillis() < deadline_) {
            return false;
        }
        // Cancelled before the refusal, so a connect that completes late does not bring a
        // readiness call for an attempt already given up.
        if (key_) {
            key_->cancel();
        }
        channel->connectTimedOut();
        return true;
    }

  private:
    const std::weak_ptr<AbstractRemoteSocketForwardingChannel> channel_;
    const std::shared_ptr<SocketChannel> socket_;
    const std::int64_t deadline_;
    std::shared_ptr<SelectionKey> key_;  // connect selector thread only
};

// There are three outcomes. An empty result means the connect has finished and the channel can be
// confirmed now; ChannelOpenException refuses it; WriteOperationRequest leaves the answer to
// confirmConnected() or refuseConnect(), called later from another thread.
std::vector<std::uint8_t> AbstractRemoteSocketForwardingChannel::openChannel(
    std::span<const std::uint8_t> requestData) {
    SocketAddress address;
    try {
        // Must come before knownAddress(), since it fills in the destination that the address is
        // made from.
        matchForwarding(requestData);
        address = knownAddress();
    } catch (const ChannelOpenException&) {
        throw;
    } catch (const std::exception& e) {
        Log::debug("Refusing {}: {}", getChannelType(), std::string(e.what()));
        throw ChannelOpenException("Connection failed.", ChannelOpenException::CONNECT_FAILED);
    }
    if (address.empty()) {
        // Resolving a name may take long: never on the connection's message task.
        auto self =
            std::static_pointer_cast<AbstractRemoteSocketForwardingChannel>(shared_from_this());
        try {
            addOutTask([self] { self->connectNamedDestination(); });
        } catch (const std::exception& e) {
            Log::debug("Connect task could not be queued", e);
            throw ChannelOpenException("Connection failed.", ChannelOpenException::CONNECT_FAILED);
        }
        throw WriteOperationRequest{};
    }
    try {
        if (startConnect(address)) {
            // Marks the open as answered, so a later claimAnswer() fails and no second answer is
            // sent.
            connectFinished_.store(true);
            Log::info(
                "Remote forwarding socket to {} has connected [synchronously] channel={} remote={}",
                targetToConnect(), getLocalId(), getRemoteId());
            return {};
        }
        awaitConnect();
    } catch (const std::exception& e) {
        // The peer learns only that it failed; local error texts stay here.
        Log::info("Remote forwarding socket to {} has failed \"{}\" channel={} remote={}",
                  targetToConnect(), std::string(e.what()), getLocalId(), getRemoteId());
        if (auto s = socket()) {
            s->close();
        }
        throw ChannelOpenException("Connection failed.", ChannelOpenException::CONNECT_FAILED);
    }
    throw WriteOperationRequest{};
}

bool AbstractRemoteSocketForwardingChannel::startConnect(const SocketAddress& address) {
    auto s = SocketChannel::open(address.family());
    // Stored before it is configured or connected, so the failure path in openChannel() finds it
    // through socket() and closes it.
    setSocket(s);
    s->configureBlocking(false);
    // TCP_NODELAY is a TCP option and has no meaning for a Unix domain socket.
    if (!address.isUnix()) {
        s->setTcpNoDelay(true);
    }
    // A loopback connect has completed by the time the call returns, though it reports one in
    // progress: asking costs a system call, waiting for the selector a thread hand-off.
    return s->connectNonBlocking(address) || s->finishConnect();
}

void AbstractRemoteSocketForwardingChannel::awaitConnect() {
    auto s = socket();
    auto self = std::static_pointer_cast<AbstractRemoteSocketForwardingChannel>(shared_from_this());
    // Measured on the steady clock that idle() compares with, so changes of the system time do not
    // matter. At 1000000 ms with a time-out of 30000 ms the deadline is 1030000. A time-out of 0
    // or less gives the largest value, which is in effect no limit.
    const std::int64_t deadline = connectTimeoutMs_ > 0
                                      ? IdleStateManager::steadyMillis() + connectTimeoutMs_
                                      : std::numeric_limits<std::int64_t>::max();
    connector_ = std::make_shared<Connector>(self, s, deadline);
    engineOf(context())->registerConnector(connector_, s);
}

bool AbstractRemoteSocketForwardingChannel::claimAnswer() {
    // The exchange lets exactly one caller through, so the peer gets one confirmation or one
    // refusal even if readiness and the time-out both report.
    if (connectFinished_.exchange(true)) {
        Log::warn("Duplicate finishConnect call to {} channel={}", targetToConnect(), getLocalId());
        return false;
    }
    return true;
}

void AbstractRemoteSocketForwardingChannel::finishConnect() {
    if (!claimAnswer()) {
        return;
    }
    auto s = socket();
    try {
        // Readiness means only that the attempt is over; this call tells whether it succeeded.
        if (!s || !s->finishConnect()) {
            throw IOException(std::string("Connect did not complete"));
        }
    } catch (const std::exception& e) {
        refuseConnect(e.what());
        return;
    }
    confirmConnected();
}

void AbstractRemoteSocketForwardingChannel::connectTimedOut() {
    if (claimAnswer()) {
        refuseConnect("Connect timed out");
    }
}

// Claims the answer before connecting, not after: no connector watches this path, so success,
// failure and time-out all come back through connectByName(). It blocks, which the out queue
// permits.
void AbstractRemoteSocketForwardingChannel::connectNamedDestination() {
    if (!claimAnswer()) {
        return;
    }
    try {
        setSocket(connectByName());
    } catch (const std::exception& e) {
        refuseConnect(e.what());
        return;
    }
    confirmConnected();
}

// The default for channels whose destination needs no name lookup. A subclass whose knownAddress()
// can come back empty has to override it, or each such open is refused.
std::shared_ptr<SocketChannel> AbstractRemoteSocketForwardingChannel::connectByName() {
    throw IOException("No address for " + targetToConnect());
}

void AbstractRemoteSocketForwardingChannel::confirmConnected() {
    auto protocol = getConnectionProtocol();
    // Without a protocol the peer can be told nothing, so the new socket is closed instead of
    // being left connected with no channel behind it.
    if (!protocol) {
        if (auto s = socket()) {
            s->close();
        }
        return;
    }
    Log::info("Remote forwarding socket to {} has connected [asynchronously] channel={} remote={}",
              targetToConnect(), getLocalId(), getRemoteId());
    // Written from this thread, which holds no lock, instead of by a selector woken for it.
    deferred_writes::Scope writes;
    protocol->sendChannelOpenConfirmation(shared_from_this());
    writes.write();
}

void AbstractRemoteSocketForwardingChannel::refuseConnect(const std::string& why) {
    // The peer learns only that it failed; local error texts stay here.
    Log::info("Remote forwarding socket to {} has failed \"{}\" channel={} remote={}",
              targetToConnect(), why, getLocalId(), getRemoteId());
    // Closed before the refusal goes out, so no descriptor stays behind once the peer has its
    // answer.
    if (auto s = socket()) {
        s->close();
    }
    if (auto protocol = getConnectionProtocol()) {
        protocol->sendChannelOpenFailure(shared_from_this(), ChannelOpenException::CONNECT_FAILED,
                                         "Connection failed.");
    }
}

void AbstractRemoteSocketForwardingChannel::onChannelOpenConfirmation() {
    try {
        // Registered after the confirmation, so no socket data is read and sent on a channel the
        // peer does not know to be open yet.
        registerSocket();
    } catch (const IOException& e) {
        Log::trace("Failed to register channel with a selector: {}", std::string(e.what()));
        abort();
    }
}

void AbstractRemoteSocketForwardingChannel::onChannelOpenFailure() {
    if (auto s = socket()) {
        s->close();
    }
}

void AbstractRemoteSocketForwardingChannel::onRegistrationComplete() {
    Log::trace("Registration Complete channel={}", getLocalId());
}

// ---- leaves ----

LocalForwardingChannel::LocalForwardingChannel(const std::shared_ptr<Connection>& connection,
                                               std::string hostToConnect,
                                               std::int32_t portToConnect,
                                               std::shared_ptr<SocketChannel> socket)
    : AbstractLocalSocketForwardingChannel("direct-tcpip", connection, std::move(socket)),
      host_(std::move(hostToConnect)),
      port_(portToConnect) {}

// Builds the type-specific part of a direct-tcpip open in the order the protocol fixes:
// destination host and port, then originator address and port. Host "db" and port 5432 start it
// with 00 00 00 02 64 62 00 00 15 38.
std::vector<std::uint8_t> LocalForwardingChannel::createChannel() {
    ByteArrayWriter writer;
    writer.writeString(host_);
    writer.writeInt(static_cast<std::uint32_t>(port_));
    // The originator is the application at the far end of the accepted socket. Without a socket an
    // empty address stands in, so that the fields are still present.
    const auto peer = socket() ? socket()->remoteAddress() : SocketAddress();
    writer.writeString(peer.host());
    writer.writeInt(static_cast<std::uint32_t>(peer.port()));
    return writer.toByteArray();
}

std::string LocalForwardingChannel::targetToConnect() const {
    return host_ + ":" + std::to_string(port_);
}

UnixDomainSocketLocalForwardingChannel::UnixDomainSocketLocalForwardingChannel(
    const std::shared_ptr<Connection>& connection, std::string pathToConnect,
    std::shared_ptr<SocketChannel> socket)
    : AbstractLocalSocketForwardingChannel("direct-streamlocal@openssh.com", connection,
                                           std::move(socket)),
      path_(std::move(pathToConnect)) {}

std::vector<std::uint8_t> UnixDomainSocketLocalForwardingChannel::createChannel() {
    ByteArrayWriter writer;
    writer.writeString(path_);
    // The streamlocal open has a reserved string and a reserved number after the path; both must
    // be written for the message to have its full length.
    writer.writeString("");
    writer.writeInt(0u);
    return writer.toByteArray();
}

std::string RemoteForwardingChannel::targetToConnect() const {
    return host_ + ":" + std::to_string(port_);
}

void RemoteForwardingChannel::matchForwarding(std::span<const std::uint8_t> requestData) {
    ByteArrayReader reader(requestData);
    const std::string address = reader.readString();
    const auto port = static_cast<std::int64_t>(reader.readInt());
    reader.readString();  // originator address
    reader.readInt();     // originator port
    auto connection = ChannelNG::getConnection();
    std::shared_ptr<const ForwardingRequest> matched;
    if (connection) {
        // Only forwardings attached to this connection are searched, so the peer cannot use one
        // that belongs to another connection.
        for (const auto& handle :
             ForwardingManager::attached(ForwardingType::REMOTE, *connection)) {
            auto request = handle->request();
            if (!request || request->protocol() != ForwardingRequest::Protocol::TCP) {
                continue;
            }
            Log::debug("Checking remote forwarding {} against {}:{}", handle->toString(), address,
                       port);
            if (request->bindAddress() == address && handle->boundPort().value_or(0) == port) {
                matched = request;
                break;
            }
        }
    }
    if (!matched) {
        throw ChannelOpenException("Remote forwarding not available",
                                   ChannelOpenException::ADMINISTRATIVELY_PROHIBITED);
    }
    // The destination comes from the matched forwarding and not from the message; the peer merely
    // selects among destinations set up on this side. Both fields are set before the check because
    // targetToConnect() reads them.
    host_ = matched->destinationAddress();
    port_ = matched->destinationPort();
    checkDestination(connection, getChannelType(),
                     ForwardingRequest::ofTcpDestination(host_, port_), targetToConnect());
}

SocketAddress RemoteForwardingChannel::knownAddress() const {
    // An empty result, for a host that is a name and not a numeric address, sends openChannel() to
    // connectNamedDestination().
    return SocketAddress::numeric(host_, port_);
}

std::shared_ptr<SocketChannel> RemoteForwardingChannel::connectByName() {
    // Every address the name has is tried in turn, within the one time-out.
    auto s = SocketChannel::connect(host_, port_, connectTimeoutMs());
    // The connect above is made in blocking fashion; the selector that serves the socket
    // afterwards needs it non-blocking.
    s->configureBlocking(false);
    s->setTcpNoDelay(true);
    return s;
}

void UnixDomainSocketRemoteForwardingChannel::matchForwarding(
    std::span<const std::uint8_t> requestData) {
    ByteArrayReader reader(requestData);
    const std::string path = reader.readString();
    reader.readString();  // reserved
    auto connection = ChannelNG::getConnection();
    std::shared_ptr<const ForwardingRequest> matched;
    if (connection) {
        for (const auto& handle :
             ForwardingManager::attached(ForwardingType::REMOTE, *connection)) {
            auto request = handle->request();
            // TCP forwardings and those without a bind path are passed over before the paths are
            // compared, and the path must be equal character for character.
            if (request && request->protocol() == ForwardingRequest::Protocol::DOMAIN_SOCKETS &&
                request->hasBindPath() && request->bindPath() == path) {
                matched = request;
                break;
            }
        }
    }
    if (!matched) {
        throw ChannelOpenException("Remote forwarding not available",
                                   ChannelOpenException::ADMINISTRATIVELY_PROHIBITED);
    }
    // As with TCP, the path to connect to is the forwarding's own; the one in the message serves
    // only to find it.
    path_ = matched->destinationPath();
    checkDestination(connection, getChannelType(),
                     ForwardingRequest::ofDomainSocketDestination(path_), path_);
}

}  // namespace tarnwell::ssh
