#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "ssh/transport/SelectorThread.h"

namespace tarnwell::ssh {

// The selector threads of one kind: a fixed number of permanent threads, and temporary ones
// added when every thread is full, which end themselves once they have nothing to watch.
class SelectorThreadPool : public std::enable_shared_from_this<SelectorThreadPool> {
  public:
    // Creates the pool and starts its permanent threads; throws IOException when a selector
    // cannot be opened.
    static std::shared_ptr<SelectorThreadPool> create(std::shared_ptr<SelectorThreadImpl> kind,
                                                      int permanentThreads, int maximumChannels,
                                                      int idlePeriod, int idleEvents,
                                                      SelectorFactory factory = &Selector::open);

    // Creates, lists and starts one thread (permanent while the pool lists fewer than its
    // permanent count).
    std::shared_ptr<SelectorThread> createThread();
    // The thread for a new channel: an empty thread first, else the one with most free places
    // (ties to the earlier), else a new thread. Threads that are ending are passed over. Throws
    // IOException "Unable to allocate thread" once the pool is shutting down.
    std::shared_ptr<SelectorThread> selectNextThread();
    // Registers a listening channel with every permanent thread.
    void registerChannel(const std::shared_ptr<SelectableChannel>& channel, int ops,
                         const std::shared_ptr<SelectorAttachment>& listener);
    // Called by a thread whose loop has ended; replaces a permanent thread unless shutting down.
    void removeThread(const std::shared_ptr<SelectorThread>& thread);
    void closeAllChannels();
    void shutdown();

    std::vector<std::shared_ptr<SelectorThread>> threads() const;
    bool isShuttingDown() const noexcept { return shuttingDown_.load(std::memory_order_acquire); }
    int getPermanentThreads() const noexcept { return permanentThreads_; }
    int getMaximumChannels() const noexcept { return maximumChannels_; }
    int getIdlePeriod() const noexcept { return idlePeriod_; }
    int getIdleEvents() const noexcept { return idleEvents_; }
    std::shared_ptr<SelectorThreadImpl> getKind() const { return kind_; }

  private:
    SelectorThreadPool(std::shared_ptr<SelectorThreadImpl> kind, int permanentThreads,
                       int maximumChannels, int idlePeriod, int idleEvents,
                       SelectorFactory factory);
    std::shared_ptr<SelectorThread> createThreadLocked();

    const std::shared_ptr<SelectorThreadImpl> kind_;
    const int permanentThreads_;
    const int maximumChannels_;
    const int idlePeriod_;
    const int idleEvents_;
    const SelectorFactory factory_;
    const bool verbose_;
    std::atomic<bool> shuttingDown_{false};
    mutable std::recursive_mutex mutex_;
    std::vector<std::shared_ptr<SelectorThread>> threads_;
};

}  // namespace tarnwell::ssh
