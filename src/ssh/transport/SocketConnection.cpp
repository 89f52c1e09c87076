#include "ssh/transport/SocketConnection.h"

#include <algorithm>

#include "ssh/common/DeferredWakeups.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/ExecutorOperationSupport.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshConnection.h"
#include "ssh/common/WakeSignal.h"
#include "ssh/transport/SelectorThread.h"

namespace tarnwell::ssh {

void SocketConnection::initialize(std::shared_ptr<ProtocolEngine> protocolEngine,
                                  std::shared_ptr<ByteBufferPool> bufferPool,
                                  std::shared_ptr<SocketChannel> channel) {
    protocolEngine_ = std::move(protocolEngine);
    bufferPool_ = std::move(bufferPool);
    channel_ = std::move(channel);
    remoteAddress_ = channel_->remoteAddress();
    localAddress_ = channel_->localAddress();
}

void SocketConnection::registrationCompleted(const std::shared_ptr<SelectableChannel>&,
                                             const std::shared_ptr<SelectionKey>& key,
                                             SelectorThread& thread) {
    {
        std::lock_guard lock(keyMutex_);
        thread_ = thread.shared_from_this();
        key_ = key;
    }
    protocolEngine_->onSocketConnect(shared_from_this());
}

void SocketConnection::setSelectionKey(const std::shared_ptr<SelectionKey>& key) {
    std::lock_guard lock(keyMutex_);
    key_ = key;
}

std::shared_ptr<SelectionKey> SocketConnection::getSelectionKey() const {
    std::lock_guard lock(keyMutex_);
    return key_;
}

void SocketConnection::setThread(std::shared_ptr<SelectorThread> thread) {
    std::lock_guard lock(keyMutex_);
    thread_ = std::move(thread);
}

std::shared_ptr<SelectorThread> SocketConnection::getSelectorThread() {
    std::lock_guard lock(keyMutex_);
    return thread_;
}

void SocketConnection::addTask(std::shared_ptr<ConnectionAwareTask> task) {
    protocolEngine_->addSocketTask(std::move(task));
}

void SocketConnection::runOrAddTask(std::shared_ptr<ConnectionAwareTask> task) {
    protocolEngine_->runOrAddSocketTask(std::move(task));
}

bool SocketConnection::hasDeferredInput() {
    return protocolEngine_ && protocolEngine_->hasDeferredInput();
}

std::shared_ptr<SshConnection> SocketConnection::getConnection() {
    return protocolEngine_ ? protocolEngine_->getConnection() : nullptr;
}

std::string SocketConnection::getName() {
    return protocolEngine_ ? protocolEngine_->getName() : std::string("null");
}

IdleStateManager& SocketConnection::getIdleStates() {
    return getSelectorThread()->getIdleStates();
}

bool SocketConnection::isSelectorThread() {
    auto thread = getSelectorThread();
    return thread && thread->isSelectorThread();
}

bool SocketConnection::isConnected() {
    return channel_ && channel_->isOpen() && protocolEngine_ && protocolEngine_->isConnected();
}

bool SocketConnection::wantsWrite() {
    // A caller writing now looks again once it is done, and flags what is left then.
    if (callerWriting_.load(std::memory_order_acquire)) {
        return false;
    }
    if (outputHeld_.load(std::memory_order_acquire)) {
        return true;
    }
    return protocolEngine_ && protocolEngine_->wantsToWrite();
}

namespace {
std::int64_t steadyNanos() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The handler whose socket task runs on this thread: its task writes what was posted meanwhile
// and re-arms interest when it ends, so a write flag from inside it needs no selector wake-up.
thread_local const SocketHandler* t_handlerInTask = nullptr;

struct InTask {
    const SocketHandler* outer;
    explicit InTask(const SocketHandler* h) : outer(t_handlerInTask) { t_handlerInTask = h; }
    ~InTask() { t_handlerInTask = outer; }
    InTask(const InTask&) = delete;
    InTask& operator=(const InTask&) = delete;
};

enum class EventOutcome { Open, Closed, Deferred };

// One readiness event's work: the write event, then the read event, as the ready set shows.
EventOutcome handleEvents(SelectionKey& key, SocketHandler& handler, int readyOps) {
    bool closed = false;
    if (key.isValid() && (readyOps & OP_WRITE) != 0) {
        Log::trace("Starting {} WRITE", handler.getName());
        closed = handler.processWriteEvent();
    }
    if (key.isValid() && (readyOps & OP_READ) != 0) {
        Log::trace("Starting {} READ", handler.getName());
        closed = handler.processReadEvent() || closed;
        // What the read produced (window adjustments, replies) usually fits the socket now.
        if (!closed && key.isValid() && handler.wantsWrite()) {
            closed = handler.processWriteEvent();
        }
    }
    if (closed) {
        return EventOutcome::Closed;
    }
    return ExecutorOperationSupport::runsOneTaskOnly() && handler.hasDeferredInput()
               ? EventOutcome::Deferred
               : EventOutcome::Open;
}

// After one event's work by the thread that holds the key: false when the socket is no longer
// that thread's to re-arm, because it closed (the key is then cancelled), its key is gone, or
// the read stopped at a message for a pool thread (the key stays held, and followUp queues the
// task that handles the message and then re-arms).
template <class FollowUp>
bool keepsSocket(EventOutcome outcome, SelectionKey& key, const FollowUp& followUp) {
    if (outcome == EventOutcome::Closed) {
        key.cancel();
        return false;
    }
    if (!key.isValid()) {
        return false;
    }
    if (outcome == EventOutcome::Deferred) {
        followUp();
        return false;
    }
    return true;
}

// Re-armed from the task's own thread, without a selector round trip. A handler whose buffer is
// full stops read interest until it has room, instead of being woken for data it cannot take.
// Another thread may flag interest between the look and the change (a write posted, room made):
// the second look sees what it flagged and arms again, and what it flags later adds to this.
void rearm(SelectionKey& key, SocketHandler& handler) {
    int ops = 0;
    for (int looks = 0; looks < 4; ++looks) {
        int now = (handler.wantsRead() ? OP_READ : 0) | (handler.wantsWrite() ? OP_WRITE : 0);
        if (looks > 0 && now == ops) {
            break;
        }
        if (looks == 3) {
            // Still moving: arm both, so nothing flagged since the last look is lost; at worst
            // one event finds nothing to do.
            now |= ops;
        }
        ops = now;
        Log::trace("{} has state ops={} {}", handler.getName(), ops,
                   (ops & OP_WRITE) != 0 ? "READ/WRITE" : "READ");
        key.interestOps(ops);
    }
}
}  // namespace

void SocketConnection::flagWrite() noexcept {
    if (t_handlerInTask == this) {
        return;
    }
    auto key = getSelectionKey();
    if (!key || !key->isValid()) {
        return;
    }
    try {
        Log::trace("Flag selector as READ/WRITE");
        key->addInterest(OP_READ | OP_WRITE);
    } catch (const std::exception& e) {
        // Only a descriptor epoll no longer knows; its close is on its way.
        Log::debug("Could not flag the socket for writing: {}", std::string(e.what()));
    }
    // The key is held while a reader pumps the socket: the pump's next look sees this write, or
    // (when it already looked) this wakes it.
    if (pumping_.load()) {
        std::lock_guard lock(pumpMutex_);
        if (pumpSignal_) {
            pumpSignal_->notify();
        }
    }
}

void SocketConnection::pumpClaimed(std::chrono::milliseconds wait,
                                   const std::function<PumpWant(std::size_t&)>& want,
                                   const std::shared_ptr<WakeSignal>& signal,
                                   const std::function<void()>& atEnd) {
    auto key = getSelectionKey();
    std::size_t lowWater = 1;
    if (!key || !key->isValid() || !channel_ || !signal || want(lowWater) == PumpWant::Done) {
        return;
    }
    // Long enough for the next packet of a bulk flow, short enough not to hold back what
    // arrived when no more comes.
    constexpr int kLingerMs = 1;
    // A bulk flow's reader wakes about once per this much (the kernel grows the receive buffer
    // to hold it); on a link too slow to bring it within the linger, the last step reads what
    // came.
    constexpr std::size_t kMaxLowWater = 192 * 1024;
    const InTask inTask(this);
    {
        std::lock_guard lock(pumpMutex_);
        pumpSignal_ = signal;
    }
    pumping_.store(true);
    // As on the selector thread: a kept message's follow-up handles it on a pool thread, in
    // order, and re-arms.
    const auto followUp = [this, &key] {
        addTask(std::make_shared<SocketReadWriteTask>(getConnection(), key, shared_from_this(),
                                                      OP_READ));
    };
    bool rearmAtEnd = true;
    int lowWaterSet = 1;
    try {
        key->holdDisarmed();
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (PumpWant now = want(lowWater); now != PumpWant::Done && isConnected();
             lowWater = 1, now = want(lowWater)) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            if (now == PumpWant::Linger) {
                left = std::min(left, std::chrono::milliseconds(kLingerMs));
            }
            // One wake per several packets: the kernel reports the socket only once that much
            // is waiting (or the wait ends).
            const int mark = static_cast<int>(std::clamp<std::size_t>(lowWater, 1, kMaxLowWater));
            if (mark != lowWaterSet) {
                channel_->setReceiveLowWater(mark);
                lowWaterSet = mark;
            }
            const int wanted = (wantsRead() ? OP_READ : 0) | (wantsWrite() ? OP_WRITE : 0);
            bool signalled = false;
            int ready = channel_->awaitReady(wanted, signal->fd(), static_cast<int>(left.count()),
                                             signalled);
            if (signalled) {
                signal->drain();
                if (wantsWrite()) {
                    ready |= OP_WRITE;
                }
            }
            if (ready == 0) {
                if (now == PumpWant::Linger && !signalled) {
                    break;
                }
                continue;
            }
            if (!keepsSocket(handleEvents(*key, *this, ready), *key, followUp)) {
                rearmAtEnd = false;
                break;
            }
        }
    } catch (const std::exception& e) {
        Log::debug("Socket handed back to its selector: {}", std::string(e.what()));
    }
    if (lowWaterSet != 1) {
        // The selector is woken by any input again.
        try {
            channel_->setReceiveLowWater(1);
        } catch (const std::exception& e) {
            Log::debug("Socket's low-water mark left: {}", std::string(e.what()));
        }
    }
    pumping_.store(false);
    {
        std::lock_guard lock(pumpMutex_);
        pumpSignal_.reset();
    }
    if (atEnd) {
        try {
            atEnd();
            // What it posted is written now, and what arrived meanwhile (a bulk flow's next
            // packet, most often) is read now rather than by a selector woken the moment the
            // socket is re-armed. A kept message's follow-up does both otherwise.
            if (rearmAtEnd && key->isValid() && isConnected()) {
                const int ready = OP_READ | (wantsWrite() ? OP_WRITE : 0);
                rearmAtEnd = keepsSocket(handleEvents(*key, *this, ready), *key, followUp);
            }
        } catch (const std::exception& e) {
            Log::debug("A pump's last step failed: {}", std::string(e.what()));
        }
    }
    if (rearmAtEnd && key->isValid()) {
        rearm(*key, *this);
    }
}

void SocketConnection::closeConnection(bool closeProtocol) {
    if (closed_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    if (channel_ && channel_->isOpen()) {
        Log::trace("Closing socket");
        channel_->close();
    }
    if (closeProtocol && protocolEngine_) {
        Log::trace("Closing protocol engine");
        protocolEngine_->onSocketClose();
    }
}

void SocketConnection::releaseInput() {
    if (!input_) {
        return;
    }
    if (input_->hasRemaining()) {
        input_->compact();
    } else {
        bufferPool_->add(std::move(input_));
    }
}

void SocketConnection::releaseOutput() {
    if (!output_) {
        return;
    }
    if (output_->hasRemaining()) {
        output_->compact();
        outputHeld_.store(true, std::memory_order_release);
        return;
    }
    bufferPool_->add(std::move(output_));
    outputHeld_.store(false, std::memory_order_release);
    std::vector<std::shared_ptr<SocketWriteCallback>> done;
    done.swap(callbacks_);
    for (auto& callback : done) {
        callback->completedWrite();
    }
}

bool SocketConnection::processReadEvent() {
    // Readers of the channels this event feeds are woken once, when its reads are done.
    const deferred_wakeups::Scope batch;
    std::lock_guard lock(mutex_);
    Log::trace("Processing socket READ event");
    bool result = true;
    try {
        // A read that filled all the room suggests more is waiting: read again (bounded) rather
        // than paying a selector round trip per buffer.
        std::size_t taken = 0;
        // Our own data carries the acknowledgement while it flows.
        const bool sending =
            steadyNanos() - lastDataWrite_.load(std::memory_order_relaxed) < DATA_FLOWS_WITHIN_NS;
        for (int reads = 1; isConnected(); ++reads) {
            if (!input_) {
                input_ = bufferPool_->get();
            }
            const std::size_t room = input_->remaining();
            const long count = channel_->read(input_->writable());
            if (count > 0) {
                input_->advance(static_cast<std::size_t>(count));
                taken += static_cast<std::size_t>(count);
            }
            if (count >= 0 && static_cast<std::size_t>(count) < room && taken > 0 &&
                taken < QUICK_ACK_BELOW && quickAck_ && !sending) {
                // A few messages, and nothing more has come. A peer whose TCP holds its next
                // short segment back until this one is acknowledged (Nagle; sshd does so outside
                // interactive sessions) would otherwise wait for our delayed acknowledgement,
                // about 40 ms, whenever no reply of ours carries it sooner. A bulk flow keeps
                // the kernel's own timing: its reads are larger, or (an upload, whose reads are
                // the peer's window adjustments) our own data carries the acknowledgement.
                quickAck_ = channel_->acknowledgeNow();
            }
            input_->flip();
            Log::trace("Read {} bytes from socket", count);
            if (count < 0) {
                // A message left by a run on the selector thread still counts (a DISCONNECT's
                // reason, say): it is handled before the close, on the pool thread that
                // reads the end again.
                if (protocolEngine_->hasDeferredInput()) {
                    protocolEngine_->onSocketRead(*input_);
                    if (protocolEngine_->hasDeferredInput()) {
                        break;
                    }
                }
                Log::trace("Received EOF from remote host");
                closeConnection(true);
                break;
            }
            if (input_->hasRemaining() || protocolEngine_->hasDeferredInput()) {
                protocolEngine_->onSocketRead(*input_);
                if (protocolEngine_->hasDeferredInput()) {
                    // The rest is read in order by the follow-up task on a pool thread.
                    result = !isConnected();
                    break;
                }
            }
            Log::trace("There is {} bytes left to process on socket", input_->remaining());
            const bool connected = isConnected();
            if (!connected) {
                Log::trace("Connection is closed, cancelling selectors");
            }
            result = !connected;
            if (!connected || count == 0 || static_cast<std::size_t>(count) < room ||
                reads >= MAX_READS_PER_EVENT) {
                break;
            }
            releaseInput();
            // Before more is read: what this read produced (a window adjustment, mostly) goes
            // out now, so the peer is not kept waiting for it while the rest of its data is
            // read and written on.
            writeBetweenReads();
        }
    } catch (const std::exception& e) {
        Log::debug("Connection closed on socket read: {}", std::string(e.what()));
        Log::trace("Trace: ", e);
        closeConnection(true);
        result = true;
    }
    releaseInput();
    return result;
}

bool SocketConnection::writeLocked(bool caller) {
    // While the socket takes everything, keep filling: each fill is asked for only once the
    // previous one has been written out and its callbacks have fired.
    for (int fills = 0;;) {
        if (!output_) {
            output_ = bufferPool_->get();
        }
        if (output_->position() == 0 && protocolEngine_->isConnected()) {
            if (auto callback = caller ? protocolEngine_->onSocketWriteFromCaller(*output_)
                                       : protocolEngine_->onSocketWrite(*output_)) {
                callbacks_.push_back(std::move(callback));
            }
            ++fills;
        }
        output_->flip();
        const bool hadBytes = output_->hasRemaining();
        if (!channel_->isOpen()) {
            return false;
        }
        bool drained = true;
        while (output_->hasRemaining()) {
            const long written = channel_->write(output_->readable());
            if (written <= 0) {
                drained = false;
                break;
            }
            output_->advance(static_cast<std::size_t>(written));
            if (static_cast<std::size_t>(written) >= QUICK_ACK_BELOW) {
                lastDataWrite_.store(steadyNanos(), std::memory_order_relaxed);
            }
            Log::trace("Written {} bytes to socket", written);
        }
        if (!drained || !hadBytes || fills >= MAX_FILLS_PER_WRITE_EVENT) {
            return true;
        }
        releaseOutput();
        if (!protocolEngine_->wantsToWrite()) {
            return true;
        }
    }
}

void SocketConnection::writeBetweenReads() {
    if (!protocolEngine_->wantsToWrite() && !outputHeld_.load(std::memory_order_acquire)) {
        return;
    }
    // A caller writing now writes it anyway.
    std::unique_lock writing(writeMutex_, std::try_to_lock);
    if (!writing.owns_lock()) {
        return;
    }
    // A socket found closed ends the read loop at its next look.
    writeLocked(false);
    releaseOutput();
}

bool SocketConnection::processWriteEvent() {
    std::lock_guard lock(mutex_);
    Log::trace("Processing socket WRITE event");
    if (!channel_ || !channel_->isOpen()) {
        return true;
    }
    // Only a caller's write holds it when this runs, and that caller writes what is queued
    // and flags what it leaves: waiting for it would only stall this thread.
    std::unique_lock writing(writeMutex_, std::try_to_lock);
    bool result = true;
    try {
        if (writing.owns_lock() && !writeLocked(false)) {
            releaseOutput();
            releaseInput();
            return true;
        }
        if (input_) {
            input_->flip();
            if (input_->hasRemaining()) {
                protocolEngine_->onSocketRead(*input_);
            }
        }
        result = !isConnected();
    } catch (const std::exception& e) {
        Log::trace("Connection closed on socket write");
        Log::trace("Connection error", e);
        closeConnection(true);
        result = true;
    }
    if (writing.owns_lock()) {
        releaseOutput();
    }
    releaseInput();
    return result;
}

void SocketConnection::writeFromCaller() noexcept {
    try {
        writeFromCallerImpl();
    } catch (const std::exception& e) {
        Log::debug("A write from the sending thread failed: {}", std::string(e.what()));
        flagWrite();
    } catch (...) {
        flagWrite();
    }
}

void SocketConnection::writeFromCallerImpl() {
    // Inside its own task the task writes; the selector thread only hands work on.
    if (t_handlerInTask == this || isSelectorThread()) {
        flagWrite();
        return;
    }
    bool open = false;
    // While this thread writes, what arrives (the peer's window adjustments, mostly) would wake
    // the selector for a few bytes each time: read interest is off meanwhile, and this thread
    // reads afterwards, in the socket queue's turn and by its rules for a thread that must not
    // be held up. Whatever happens, read interest is back on when this returns (the read
    // task's re-arm has usually put it back already, and then this costs no call).
    struct ReadTaken {
        std::shared_ptr<SelectionKey> key;
        ~ReadTaken() {
            if (key) {
                try {
                    key->addInterest(OP_READ);
                } catch (const std::exception& e) {
                    // Only a descriptor epoll no longer knows; its close is on its way.
                    Log::debug("Could not restore read interest: {}", std::string(e.what()));
                }
            }
        }
    } readTaken;
    {
        // Held by every write event: when one runs, it (or the re-arm at its end) sees what was
        // posted, so the write is left to it rather than waited for. A read event may run
        // meanwhile: the transport keeps its two directions under their own locks.
        std::unique_lock lock(writeMutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            flagWrite();
            return;
        }
        if (auto key = getSelectionKey(); key && key->isValid()) {
            readTaken.key = key;
            key->removeInterest(OP_READ);
        }
        callerWriting_.store(true, std::memory_order_release);
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag.store(false, std::memory_order_release); }
        } done{callerWriting_};
        try {
            open = channel_ && channel_->isOpen() && writeLocked(true);
        } catch (const std::exception& e) {
            Log::trace("Connection closed on socket write");
            Log::trace("Connection error", e);
            closeConnection(true);
        }
        try {
            releaseOutput();
        } catch (const std::exception& e) {
            Log::debug("Connection closed after a socket write: {}", std::string(e.what()));
            closeConnection(true);
            open = false;
        }
    }
    if (open && readTaken.key && readTaken.key->isValid() && !hasDeferredInput()) {
        if (auto connection = getConnection()) {
            // Skipped when a socket task runs: it reads anyway.
            protocolEngine_->runSocketTaskIfIdle(std::make_shared<SocketReadWriteTask>(
                connection, readTaken.key, shared_from_this(), OP_READ));
        }
    }
    // What the socket would not take, or what was posted meanwhile, goes to the selector.
    if (open && wantsWrite()) {
        flagWrite();
    }
}

SocketReadWriteTask::SocketReadWriteTask(std::shared_ptr<SshConnection> connection,
                                         std::shared_ptr<SelectionKey> key,
                                         std::shared_ptr<SocketHandler> handler, int readyOps)
    : ConnectionAwareTask(std::move(connection)),
      key_(std::move(key)),
      handler_(std::move(handler)),
      readyOps_(readyOps) {}

void SocketReadWriteTask::doTask() {
    const InTask inTask(handler_.get());
    const EventOutcome outcome = handleEvents(*key_, *handler_, readyOps_);
    if (outcome != EventOutcome::Closed && !handler_->getSelectorThread()) {
        return;
    }
    // Run on the selector thread, this task may stop at work for a pool thread: its follow-up
    // is queued behind this task, so in order.
    if (keepsSocket(outcome, *key_, [this] {
            handler_->addTask(
                std::make_shared<SocketReadWriteTask>(getConnection(), key_, handler_, OP_READ));
        })) {
        rearm(*key_, *handler_);
    }
}

}  // namespace tarnwell::ssh
