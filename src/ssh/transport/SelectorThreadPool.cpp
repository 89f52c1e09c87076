/*
 * Spreads channels over a set of selector threads that share one kind and grows the set when its
 * threads are full. selectNextThread picks the thread for a channel, while registerChannel hands
 * one channel to the permanent threads. An ending thread calls removeThread, which starts another
 * in place of a permanent one. mutex_ guards the list, and once shuttingDown_ is set
 * selectNextThread throws and removeThread changes nothing.
 */
#include "ssh/transport/SelectorThreadPool.h"

#include <algorithm>

#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/transport/EngineSupport.h"

namespace tarnwell::ssh {

std::shared_ptr<SelectorThreadPool> SelectorThreadPool::create(
    std::shared_ptr<SelectorThreadImpl> kind, int permanentThreads, int maximumChannels,
    int idlePeriod, int idleEvents, SelectorFactory factory) {
    std::shared_ptr<SelectorThreadPool> pool(
        new SelectorThreadPool(std::move(kind), permanentThreads, maximumChannels, idlePeriod,
                               idleEvents, std::move(factory)));
    if (pool->verbose_) {
        Log::debug(
            "Creating {} thread pool with {} permanent threads each with a maximum of {} "
            "channels",
            pool->kind_->getName(), permanentThreads, maximumChannels);
    }
    // Threads are created only now that a shared_ptr owns the pool: createThreadLocked passes
    // weak_from_this, which would still be empty in the constructor.
    try {
        for (int i = 0; i < permanentThreads; ++i) {
            pool->createThread();
        }
    } catch (...) {
        // Threads already started keep themselves alive through their loops, so they are stopped
        // before the error goes on.
        pool->shutdown();
        throw;
    }
    return pool;
}

SelectorThreadPool::SelectorThreadPool(std::shared_ptr<SelectorThreadImpl> kind,
                                       int permanentThreads, int maximumChannels, int idlePeriod,
                                       int idleEvents, SelectorFactory factory)
    : kind_(std::move(kind)),
      permanentThreads_(permanentThreads),
      maximumChannels_(maximumChannels),
      idlePeriod_(idlePeriod),
      idleEvents_(idleEvents),
      factory_(std::move(factory)),
      verbose_(engine_support::booleanProperty("tarnwell.verbose")) {}

std::shared_ptr<SelectorThread> SelectorThreadPool::createThread() {
    std::lock_guard lock(mutex_);
    return createThreadLocked();
}

std::shared_ptr<SelectorThread> SelectorThreadPool::createThreadLocked() {
    // With 2 permanent threads wanted, the first two see list lengths 0 and 1 and are permanent; a
    // third sees 2 and is temporary. The caller holds mutex_, so the length cannot change before
    // the thread is added.
    const bool permanent = static_cast<int>(threads_.size()) < permanentThreads_;
    auto thread = std::make_shared<SelectorThread>(
        weak_from_this(), kind_, permanent, maximumChannels_, static_cast<int>(threads_.size()) + 1,
        idlePeriod_, idleEvents_, factory_);
    threads_.push_back(thread);
    thread->start();
    return thread;
}

// Takes the first thread without load, else the one with the most free places, else a new one.
// With a maximum of 10 and loads of 7, 4 and 10, the free places are 3, 6 and 0, so the second is
// taken. The thread may stop accepting after this returns, so the caller must check the result of
// its registerChannel.
std::shared_ptr<SelectorThread> SelectorThreadPool::selectNextThread() {
    std::lock_guard lock(mutex_);
    if (isShuttingDown()) {
        throw IOException(std::string("Unable to allocate thread"));
    }
    std::shared_ptr<SelectorThread> best;
    int bestFree = 0;
    int bestLoad = 0;
    for (const auto& thread : threads_) {
        if (!thread->isAccepting()) {
            continue;
        }
        const int load = thread->getThreadLoad();
        const int free = thread->getMaximumChannels() - load;
        if (free == thread->getMaximumChannels()) {
            if (verbose_) {
                Log::debug("An idle thread has been selected id={}", thread->getNumber());
            }
            return thread;
        }
        if (verbose_) {
            Log::debug("Thread id {} has a current load of {} channels", thread->getNumber(), load);
        }
        if (free >= 1 && free > bestFree) {
            best = thread;
            bestFree = free;
            bestLoad = load;
        }
    }
    if (best) {
        if (verbose_) {
            Log::debug("Existing thread id {} selected with current load of {} channels",
                       best->getNumber(), bestLoad);
        }
        return best;
    }
    if (verbose_) {
        Log::debug("All threads are at maximum capacity");
    }
    // mutex_ is already held here; createThread would lock it a second time.
    return createThreadLocked();
}

void SelectorThreadPool::registerChannel(const std::shared_ptr<SelectableChannel>& channel, int ops,
                                         const std::shared_ptr<SelectorAttachment>& listener) {
    for (const auto& thread : threads()) {
        if (thread->isPermanent()) {
            thread->registerChannel(channel, ops, listener);
        }
    }
}

void SelectorThreadPool::removeThread(const std::shared_ptr<SelectorThread>& thread) {
    // Read before taking the lock: shutdown() holds it while it waits for this very thread.
    if (isShuttingDown()) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (isShuttingDown()) {
        return;
    }
    // Erased first because createThreadLocked goes by the list length: with 2 permanent threads
    // wanted and only those listed, 1 remains and the new thread is permanent again.
    std::erase(threads_, thread);
    if (thread->isPermanent()) {
        try {
            createThreadLocked();
            Log::warn("A permanent thread was re-created because {} shutdown", thread->getName());
        } catch (const std::exception& e) {
            Log::error("Failed to create replacement thread", e);
        }
    }
}

void SelectorThreadPool::closeAllChannels() {
    // Set first, so that selectNextThread hands out no thread while channels close. The threads
    // are not stopped here; shutdown does that.
    shuttingDown_.store(true, std::memory_order_release);
    for (const auto& thread : threads()) {
        thread->closeAllChannels();
    }
}

void SelectorThreadPool::shutdown() {
    std::vector<std::shared_ptr<SelectorThread>> stopping;
    {
        std::lock_guard lock(mutex_);
        Log::info("Shutting down {} thread pool", kind_->getName());
        shuttingDown_.store(true, std::memory_order_release);
        // Emptying the list under the lock leaves a second call nothing to wait for.
        stopping.swap(threads_);
    }
    // The threads are waited for outside the lock, so that an ending thread's removeThread
    // never waits for it.
    for (const auto& thread : stopping) {
        thread->shutdown();
    }
}

// Returns a copy, so callers can use the threads without holding mutex_, and a thread removed
// meanwhile stays alive for them.
std::vector<std::shared_ptr<SelectorThread>> SelectorThreadPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

}  // namespace tarnwell::ssh
