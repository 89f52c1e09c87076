/*
 * Runs queued tasks on a pool of threads that grows with the backlog and shrinks when idle. The
 * queue, counters and thread lists live in a Core guarded by one mutex; each worker holds a shared
 * reference to it, so a detached worker can outlive the ElasticTaskQueue. enqueue() adds a job and
 * may start a worker, work() takes jobs in order, and a retiring worker parks its thread object in
 * finished for the next enqueue() or shutdown to join. Once stopped is set, it stays set.
 */
#include "mcp/ElasticTaskQueue.h"
#include "ssh/common/ThreadNames.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace tarnwell::mcp {

struct ElasticTaskQueue::Core : std::enable_shared_from_this<Core> {
    Core(std::size_t minThreads, std::size_t maxThreads, std::chrono::milliseconds idle,
         std::string name)
        : minThreads(std::max<std::size_t>(1, minThreads)),
          maxThreads(std::max(std::max<std::size_t>(1, minThreads), maxThreads)),
          idleTime(idle),
          threadName(std::move(name)) {}

    const std::size_t minThreads;
    const std::size_t maxThreads;
    const std::chrono::milliseconds idleTime;
    const std::string threadName;

    mutable std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable drained;  // a task ended
    std::deque<std::function<void()>> jobs;
    std::list<std::thread> threads;
    std::list<std::thread> finished;  // workers that ended early, joined later
    std::size_t idle = 0;
    std::size_t running = 0;
    bool stopped = false;

    // Needs the mutex held: the new worker blocks on it in work(), so the thread object is in
    // place before self can be spliced away. The worker counts as idle at once, so the next
    // enqueue() already sees it.
    void spawnLocked() {
        threads.emplace_back();
        auto self = std::prev(threads.end());
        ++idle;
        *self = std::thread([core = shared_from_this(), self] { core->work(self); });
    }

    // A worker enters finished with the mutex held, so whoever holds it now finds that worker past
    // its last use of the lock, and the join waits only for the thread to end.
    void reapLocked() {
        for (auto& t : finished) {
            if (t.joinable())
                t.join();
        }
        finished.clear();
    }

    void work(std::list<std::thread>::iterator self) {
        ssh::ThreadNames::setCurrent(threadName);
        // A peer that goes away mid-answer must give EPIPE, not a SIGPIPE.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

        std::unique_lock lock(mutex);
        while (true) {
            const bool got = cv.wait_for(lock, idleTime, [&] { return !jobs.empty() || stopped; });
            // Looking at jobs before stopped is what lets shutdown() finish the queue: a worker
            // leaves only when nothing is left to take.
            if (jobs.empty()) {
                if (stopped)
                    break;
                if (!got && threads.size() > minThreads) {
                    // Surplus worker idle for long enough: hand our thread object over to be
                    // joined.
                    --idle;
                    finished.splice(finished.end(), threads, self);
                    return;
                }
                continue;
            }
            auto job = std::move(jobs.front());
            jobs.pop_front();
            --idle;
            ++running;
            lock.unlock();
            try {
                job();
            } catch (...) {
                // Nothing may escape a worker.
            }
            job = nullptr;  // the task's captures go before the count drops
            lock.lock();
            --running;
            ++idle;
            drained.notify_all();
        }
        --idle;
    }
};

ElasticTaskQueue::ElasticTaskQueue(std::size_t minThreads, std::size_t maxThreads,
                                   std::chrono::milliseconds idleTime, std::string threadName)
    : core_(std::make_shared<Core>(minThreads, maxThreads, idleTime, std::move(threadName))) {
    std::lock_guard lock(core_->mutex);
    for (std::size_t i = 0; i < core_->minThreads; ++i)
        core_->spawnLocked();
}

ElasticTaskQueue::~ElasticTaskQueue() {
    shutdown();
}

bool ElasticTaskQueue::enqueue(std::function<void()> fn) {
    auto& c = *core_;
    {
        std::lock_guard lock(c.mutex);
        if (c.stopped)
            return false;
        c.reapLocked();
        c.jobs.push_back(std::move(fn));
        // A notified worker counts as idle until it takes its job, so idle is compared with the
        // queue length: with one idle worker and two jobs queued, 1 < 2 starts another.
        if (c.idle < c.jobs.size() && c.threads.size() < c.maxThreads)
            c.spawnLocked();
    }
    c.cv.notify_one();
    return true;
}

void ElasticTaskQueue::shutdown() {
    auto& c = *core_;
    {
        std::lock_guard lock(c.mutex);
        c.stopped = true;
    }
    c.cv.notify_all();
    // No worker starts or retires after stopped is set, so once both lists have been
    // taken and joined, the pool is empty.
    while (true) {
        std::list<std::thread> threads;
        {
            std::lock_guard lock(c.mutex);
            threads.splice(threads.end(), c.finished);
            threads.splice(threads.end(), c.threads);
        }
        if (threads.empty())
            return;
        for (auto& t : threads) {
            // A task may itself call shutdown(); its thread cannot join itself, so it is detached.
            if (t.joinable() && t.get_id() != std::this_thread::get_id())
                t.join();
            else if (t.joinable())
                t.detach();
        }
    }
}

bool ElasticTaskQueue::shutdown(std::chrono::milliseconds bound) {
    auto& c = *core_;
    std::list<std::thread> threads;
    bool idle;
    {
        std::unique_lock lock(c.mutex);
        c.stopped = true;
        c.jobs.clear();
        c.cv.notify_all();
        // With the queue emptied and stopped set, running can only fall, so zero means that no
        // worker will enter a task again and the joins below are short.
        idle = c.drained.wait_for(lock, bound, [&] { return c.running == 0; });
        threads.splice(threads.end(), c.finished);
        threads.splice(threads.end(), c.threads);
    }
    bool joinedAll = true;
    for (auto& t : threads) {
        if (!t.joinable())
            continue;
        // After a timeout the list does not tell busy workers from idle ones, so all of them are
        // detached.
        if (idle && t.get_id() != std::this_thread::get_id()) {
            t.join();
        } else {
            t.detach();
            joinedAll = false;
        }
    }
    return joinedAll;
}

// Retired workers waiting in finished are not counted.
std::size_t ElasticTaskQueue::threadCount() const {
    std::lock_guard lock(core_->mutex);
    return core_->threads.size();
}

std::size_t ElasticTaskQueue::pending() const {
    std::lock_guard lock(core_->mutex);
    return core_->running + core_->jobs.size();
}

}  // namespace tarnwell::mcp
