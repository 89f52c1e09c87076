#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ssh/transport/IdleStateManager.h"
#include "ssh/transport/Selector.h"

namespace tarnwell::ssh {

class SelectableChannel;
class SelectorThread;
class SelectorThreadPool;

// Creates the selectors of a pool's threads.
using SelectorFactory = std::function<std::shared_ptr<Selector>()>;

// The empty-select work-around's count: a select that returns nothing within 100 ms is quick;
// the eleventh quick one in a row, and every further one, asks for a new selector. A select
// that waited longer or found something ready starts the count again.
class EmptySelectCounter {
  public:
    bool record(int selected, std::int64_t tookMs) noexcept {
        if (selected == 0 && tookMs < 100) {
            return ++count_ >= 11;
        }
        count_ = 0;
        return false;
    }
    int count() const noexcept { return count_; }

  private:
    int count_ = 0;
};

// The behaviour of one kind of selector thread (connect, transfer, accept).
class SelectorThreadImpl {
  public:
    virtual ~SelectorThreadImpl() = default;
    virtual std::string getName() = 0;
    // Handles one ready, valid key on its selector thread.
    virtual void processSelectionKey(const std::shared_ptr<SelectionKey>& key,
                                     SelectorThread& thread) = 0;
};

// A background thread that owns one selector: it registers channels, waits for readiness,
// hands each ready key to its kind, runs the operations other threads queue for it, and runs
// the idle service of its connections about once per idle period.
//
// Other threads only queue work and wake it: registerChannel, addSelectorOperation,
// flagShutdown, shutdown; getThreadLoad and closeAllChannels are safe from any thread.
// A temporary thread ends itself in the first pass that finds it with nothing to watch; once it
// has decided so, registerChannel refuses (returns false) so that no registration is lost with
// it, and the caller picks another thread.
class SelectorThread : public std::enable_shared_from_this<SelectorThread> {
  public:
    using Operation = std::function<void()>;

    struct Registration {
        std::shared_ptr<SelectableChannel> channel;
        int ops;
        std::shared_ptr<SelectorAttachment> listener;
    };

    // Opens the first selector (throws IOException when it cannot); start() runs the loop.
    SelectorThread(std::weak_ptr<SelectorThreadPool> pool, std::shared_ptr<SelectorThreadImpl> kind,
                   bool permanent, int maximumChannels, int number, int idlePeriod, int idleEvents,
                   SelectorFactory factory);
    ~SelectorThread();

    void start();

    // Queues a registration and wakes the selector; false when the thread no longer takes
    // registrations (it is ending).
    bool registerChannel(std::shared_ptr<SelectableChannel> channel, int ops,
                         std::shared_ptr<SelectorAttachment> listener);
    // Queues an operation to run on this thread and wakes the selector; false when the loop has
    // ended and the operation will not run.
    bool addSelectorOperation(Operation operation);
    // Registrations on the selector plus queued registrations.
    int getThreadLoad() const;
    // Closes every channel registered with this thread (connections are told).
    void closeAllChannels();
    // Makes the loop end after its current pass.
    void flagShutdown();
    // Ends the loop and waits for its final steps, at most 30000 ms.
    void shutdown();
    // Opens the first selector or replaces the current one (selector thread only, after start).
    void openSelector();

    bool isSelectorThread() const noexcept;
    bool isRunning() const noexcept { return running_.load(std::memory_order_acquire); }
    // False once the thread has decided to end; it then refuses registrations.
    bool isAccepting() const;
    bool hasEnded() const noexcept { return ended_.load(std::memory_order_acquire); }
    bool isPermanent() const noexcept { return permanent_; }
    int getNumber() const noexcept { return number_; }
    int getMaximumChannels() const noexcept { return maximumChannels_; }
    const std::string& getName() const noexcept { return name_; }
    IdleStateManager& getIdleStates() noexcept { return idleStates_; }
    std::shared_ptr<SelectorThreadImpl> getKind() const { return kind_; }
    std::shared_ptr<Selector> getSelector() const;

  private:
    void run();
    void pass(bool workaround, bool simulate, std::int64_t& lastSimulated,
              EmptySelectCounter& emptySelects);
    bool runPendingOperations();
    bool runPendingRegistrations();
    void finish() noexcept;

    const std::weak_ptr<SelectorThreadPool> pool_;
    const std::shared_ptr<SelectorThreadImpl> kind_;
    const bool permanent_;
    const int maximumChannels_;
    const int number_;
    const SelectorFactory factory_;
    const std::string name_;
    IdleStateManager idleStates_;

    std::atomic<bool> running_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> operationsPending_{false};

    mutable std::mutex selectorMutex_;
    std::shared_ptr<Selector> selector_;

    // The thread's own lock: registrations, load and the decision to end.
    mutable std::mutex threadMutex_;
    bool accepting_ = true;
    std::recursive_mutex registrationMutex_;
    std::vector<Registration> registrations_;
    std::atomic<std::size_t> pendingRegistrations_{0};

    std::mutex operationsMutex_;
    std::vector<Operation> operations_;
    bool operationsClosed_ = false;

    std::mutex shutdownMutex_;
    std::condition_variable shutdownCv_;
    bool finished_ = false;

    std::atomic<std::thread::id> threadId_{};
    std::jthread thread_;
};

}  // namespace tarnwell::ssh
