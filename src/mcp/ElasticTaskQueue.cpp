#include "mcp/ElasticTaskQueue.h"
#include "ssh/common/ThreadNames.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>

namespace tarnwell::mcp {

ElasticTaskQueue::ElasticTaskQueue(std::size_t minThreads, std::size_t maxThreads,
                                   std::chrono::milliseconds idleTime)
    : minThreads_(std::max<std::size_t>(1, minThreads)),
      maxThreads_(std::max(std::max<std::size_t>(1, minThreads), maxThreads)),
      idleTime_(idleTime) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < minThreads_; ++i)
        spawnLocked();
}

ElasticTaskQueue::~ElasticTaskQueue() {
    shutdown();
}

void ElasticTaskQueue::spawnLocked() {
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    ++idle_;
    *self = std::thread([this, self] { work(self); });
}

void ElasticTaskQueue::reapLocked() {
    for (auto& t : finished_) {
        if (t.joinable())
            t.join();
    }
    finished_.clear();
}

void ElasticTaskQueue::enqueue(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (shutdown_)
            return;
        reapLocked();
        jobs_.push_back(std::move(fn));
        if (idle_ < jobs_.size() && threads_.size() < maxThreads_)
            spawnLocked();
    }
    cv_.notify_one();
}

void ElasticTaskQueue::work(std::list<std::thread>::iterator self) {
    ssh::ThreadNames::setCurrent("mcp-http-worker");
    // A client that goes away mid-response must give EPIPE, not a SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    std::unique_lock lock(mutex_);
    while (true) {
        const bool got = cv_.wait_for(lock, idleTime_, [&] { return !jobs_.empty() || shutdown_; });
        if (jobs_.empty()) {
            if (shutdown_)
                break;
            if (!got && threads_.size() > minThreads_) {
                // Surplus worker idle for long enough: hand our thread object over to be joined.
                --idle_;
                finished_.splice(finished_.end(), threads_, self);
                return;
            }
            continue;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        --idle_;
        lock.unlock();
        try {
            job();
        } catch (...) {
            // httplib catches inside its tasks; nothing must escape a worker anyway.
        }
        lock.lock();
        ++idle_;
    }
    --idle_;
}

void ElasticTaskQueue::shutdown() {
    {
        std::lock_guard lock(mutex_);
        shutdown_ = true;
    }
    cv_.notify_all();
    // No worker starts or retires after shutdown_ is set, so once both lists have
    // been taken and joined, the pool is empty.
    while (true) {
        std::list<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.splice(threads.end(), finished_);
            threads.splice(threads.end(), threads_);
        }
        if (threads.empty())
            return;
        for (auto& t : threads) {
            if (t.joinable())
                t.join();
        }
    }
}

std::size_t ElasticTaskQueue::threadCount() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

}  // namespace tarnwell::mcp
