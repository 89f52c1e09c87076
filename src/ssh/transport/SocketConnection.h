#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ssh/common/ByteBuffer.h"
#include "ssh/common/ByteBufferPool.h"
#include "ssh/common/DeferredWrites.h"
#include "ssh/common/ExecutorOperationSupport.h"
#include "ssh/common/WakeSignal.h"
#include "ssh/transport/ProtocolEngine.h"
#include "ssh/transport/SocketChannel.h"
#include "ssh/transport/SocketHandler.h"

namespace tarnwell::ssh {

class IdleStateManager;
class SelectorThread;

// The engine's handler of one TCP connection that carries SSH: it owns the non-blocking socket
// and two pooled buffers and moves bytes between the socket and the connection's protocol
// engine. Readiness runs as tasks on the protocol engine's ordered queue (on the selector thread
// when that queue is idle, or on a reader that waits for input, see pumpClaimed); a thread that
// posted data may write it itself (writeFromCaller). Every event holds the connection's lock,
// which guards the input buffer; write events and such a write also hold the write lock, which
// guards the output buffer and the write callbacks. A connection that has nothing pending holds
// no buffer.
class SocketConnection : public SocketHandler,
                         public deferred_writes::Writer,
                         public std::enable_shared_from_this<SocketConnection> {
  public:
    // The ordered queue on which every connection's socket events run.
    inline static const int32_t IN_QUEUE =
        ExecutorOperationQueues::generateUniqueQueue("SocketConnection.in");

    // Bounds how many buffer fills one write event sends while the socket keeps taking data,
    // so that one busy connection does not hold a worker indefinitely.
    static constexpr int MAX_FILLS_PER_WRITE_EVENT = 16;
    // The same bound for the reads of one read event; another read follows only when the last
    // one filled all the room the buffer had.
    static constexpr int MAX_READS_PER_EVENT = 16;
    // A read event that takes less than this and empties the socket acknowledges at once, unless
    // our own data is going out (a write of this much within DATA_FLOWS_WITHIN_NS), which
    // carries the acknowledgement.
    static constexpr std::size_t QUICK_ACK_BELOW = 16 * 1024;
    static constexpr std::int64_t DATA_FLOWS_WITHIN_NS = 10'000'000;

    void initialize(std::shared_ptr<ProtocolEngine> protocolEngine,
                    std::shared_ptr<ByteBufferPool> bufferPool,
                    std::shared_ptr<SocketChannel> channel);

    // SocketHandler
    void registrationCompleted(const std::shared_ptr<SelectableChannel>& channel,
                               const std::shared_ptr<SelectionKey>& key,
                               SelectorThread& thread) override;
    void setSelectionKey(const std::shared_ptr<SelectionKey>& key) override;
    void addTask(std::shared_ptr<ConnectionAwareTask> task) override;
    void runOrAddTask(std::shared_ptr<ConnectionAwareTask> task) override;
    bool hasDeferredInput() override;
    std::shared_ptr<SshConnection> getConnection() override;
    int getInitialOps() override { return OP_READ | OP_WRITE; }
    std::string getName() override;
    std::shared_ptr<SelectorThread> getSelectorThread() override;
    bool processReadEvent() override;
    bool processWriteEvent() override;
    void setThread(std::shared_ptr<SelectorThread> thread) override;
    bool wantsRead() override { return true; }
    // True while unwritten output is held, else the protocol engine's wantsToWrite. Takes no
    // lock, so the selector thread never waits for a running event.
    bool wantsWrite() override;

    // The socket is open and the protocol engine connected.
    bool isConnected();
    // The idle-state manager of the connection's selector thread.
    IdleStateManager& getIdleStates();
    // Any thread: arms the socket for read and write readiness (nothing from inside its own task,
    // whose end arms what is then wanted).
    void flagWrite() noexcept override;
    // An ordinary thread holding no lock: writes what is queued when no socket event runs (the
    // event would write it anyway), in the queue's order; what the socket would not take, and a
    // busy connection, go to the selector through flagWrite.
    void writeFromCaller() noexcept override;
    bool isSelectorThread();
    // Any thread, no lock: marks the connection closed, shuts the socket down and, if asked,
    // tells the protocol engine; the selector thread then takes the descriptor out of its
    // epoll set and closes it (or the channel does so itself once that thread has ended).
    // Only the first call does anything.
    void closeConnection(bool closeProtocol);
    bool isClosed() const noexcept { return closed_.load(std::memory_order_acquire); }

    const SocketAddress& getRemoteAddress() const noexcept { return remoteAddress_; }
    const SocketAddress& getLocalAddress() const noexcept { return localAddress_; }
    std::shared_ptr<SocketChannel> getSocketChannel() const { return channel_; }
    std::shared_ptr<ProtocolEngine> getProtocolEngine() const { return protocolEngine_; }
    std::shared_ptr<SelectionKey> getSelectionKey() const;

    // On a thread about to block until a channel of this connection has input, with the socket
    // queue claimed by it (see TransportProtocol::pumpInput): takes the socket from the selector,
    // waits on it here for up to `wait` and handles its events as the selector's task would,
    // until want() says Done; then re-arms the socket for its selector. One thread is woken
    // per event instead of two (the selector thread, then the reader). signal ends a wait for
    // what comes from other threads: a write posted, the reader's cache fed or closed, a stop.
    // atEnd runs after the wait, before the re-arm, with the socket still held (a reader takes
    // its bytes and writes the window adjustment there, so that what arrives meanwhile does not
    // wake the selector); what it posts is written here.
    void pumpClaimed(std::chrono::milliseconds wait,
                     const std::function<PumpWant(std::size_t&)>& want,
                     const std::shared_ptr<WakeSignal>& signal,
                     const std::function<void()>& atEnd = {});

  private:
    // Under writeMutex_: fills and writes while the socket takes everything (bounded); false when
    // the socket was found closed. A caller's fills hold only what onSocketWriteFromCaller takes.
    bool writeLocked(bool caller);
    void writeFromCallerImpl();
    // Within a read event, under mutex_: writes what is queued, unless a caller writes now.
    void writeBetweenReads();
    void releaseInput();
    void releaseOutput();

    std::shared_ptr<SocketChannel> channel_;
    std::shared_ptr<ProtocolEngine> protocolEngine_;
    std::shared_ptr<ByteBufferPool> bufferPool_;
    SocketAddress remoteAddress_;
    SocketAddress localAddress_;

    mutable std::mutex keyMutex_;
    std::shared_ptr<SelectorThread> thread_;
    std::shared_ptr<SelectionKey> key_;

    std::mutex mutex_;
    ByteBufferPtr input_;
    // Taken after mutex_ when both are held.
    std::mutex writeMutex_;
    ByteBufferPtr output_;
    std::vector<std::shared_ptr<SocketWriteCallback>> callbacks_;
    std::atomic<bool> outputHeld_{false};
    // A caller's write holds writeMutex_ (see wantsWrite).
    std::atomic<bool> callerWriting_{false};
    std::atomic<bool> closed_{false};
    // Cleared once the socket turns out to have no TCP acknowledgement to hurry. Under mutex_.
    bool quickAck_ = true;
    // When a write last took QUICK_ACK_BELOW or more (steady clock, nanoseconds).
    std::atomic<std::int64_t> lastDataWrite_{std::numeric_limits<std::int64_t>::min() / 2};

    // Set while a thread pumps the socket: flagWrite from elsewhere wakes it through the signal.
    std::atomic<bool> pumping_{false};
    std::mutex pumpMutex_;
    std::shared_ptr<WakeSignal> pumpSignal_;
};

// The task that one readiness event of a socket handler runs on its ordered queue: the write
// event, then the read event, as the ready set shows; then the key is cancelled (the handler is
// finished) or re-armed from the task's own thread. Runs with its connection bound to the thread.
class SocketReadWriteTask : public ConnectionAwareTask {
  public:
    // Throws IllegalArgumentException when the connection is missing.
    SocketReadWriteTask(std::shared_ptr<SshConnection> connection,
                        std::shared_ptr<SelectionKey> key, std::shared_ptr<SocketHandler> handler,
                        int readyOps);

  protected:
    void doTask() override;

  private:
    std::shared_ptr<SelectionKey> key_;
    std::shared_ptr<SocketHandler> handler_;
    int readyOps_;
};

}  // namespace tarnwell::ssh
