#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tarnwell::mcp {

// A worker pool for request handlers. It keeps `minThreads` workers and starts another
// whenever a task arrives and no worker is idle, up to `maxThreads`; workers above the
// minimum end after `idleTime` without work. Tasks beyond the maximum wait in order.
// Handlers may block for long (a tool call), so the pool grows instead of letting a
// few slow calls hold up every other request.
class ElasticTaskQueue {
  public:
    ElasticTaskQueue(std::size_t minThreads, std::size_t maxThreads,
                     std::chrono::milliseconds idleTime = std::chrono::seconds(30),
                     std::string threadName = "mcp-http-worker");
    ~ElasticTaskQueue();

    ElasticTaskQueue(const ElasticTaskQueue&) = delete;
    ElasticTaskQueue& operator=(const ElasticTaskQueue&) = delete;

    // Any thread. Dropped after shutdown; false then.
    bool enqueue(std::function<void()> fn);
    // Runs the queued tasks to the end, then joins every worker.
    void shutdown();
    // Drops the tasks not yet started and waits at most `bound` for running ones; a
    // worker still inside its task after that is detached and ends on its own (it keeps
    // the pool's state alive). True when every worker was joined.
    bool shutdown(std::chrono::milliseconds bound);

    std::size_t threadCount() const;
    // Tasks running or waiting.
    std::size_t pending() const;

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace tarnwell::mcp
