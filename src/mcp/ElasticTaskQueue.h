#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace tarnwell::mcp {

// The HTTP server's worker pool. It keeps `minThreads` workers and starts another
// whenever a task arrives and no worker is idle, up to `maxThreads`; workers above
// the minimum end after `idleTime` without work. A connection holds its worker for
// as long as it lives (keep-alive waits, SSE streams), so a fixed pool would let a
// few open streams starve every new request.
class ElasticTaskQueue : public httplib::TaskQueue {
  public:
    ElasticTaskQueue(std::size_t minThreads, std::size_t maxThreads,
                     std::chrono::milliseconds idleTime = std::chrono::seconds(30));
    ~ElasticTaskQueue() override;

    void enqueue(std::function<void()> fn) override;
    // Runs the queued tasks to the end, then joins every worker.
    void shutdown() override;

    std::size_t threadCount() const;

  private:
    void spawnLocked();
    void work(std::list<std::thread>::iterator self);
    void reapLocked();

    const std::size_t minThreads_;
    const std::size_t maxThreads_;
    const std::chrono::milliseconds idleTime_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::list<std::thread> threads_;
    std::list<std::thread> finished_;  // workers that ended early, joined later
    std::size_t idle_ = 0;
    bool shutdown_ = false;
};

}  // namespace tarnwell::mcp
