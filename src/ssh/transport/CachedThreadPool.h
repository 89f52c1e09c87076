#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "ssh/common/ExecutorService.h"

namespace tarnwell::ssh {

// An unbounded pool of worker threads with direct hand-off: a task goes to an idle worker, or
// to a new one when every worker is busy, and a worker that stays idle for the keep-alive time
// ends. Tasks on the shared executor block on other tasks' results (a channel send waits for a
// window adjust that another queue delivers), so a bounded pool could deadlock.
//
// Workers are named "pool-N-thread-M": N numbers the pool in the process, M the worker within
// it. shutdownNow() asks every worker to stop (their stop tokens, see currentStopToken) and
// drops nothing that is running; submissions after it fail with RejectedExecutionException.
class CachedThreadPool : public ExecutorService {
  public:
    explicit CachedThreadPool(std::chrono::milliseconds keepAlive = std::chrono::seconds(60));
    ~CachedThreadPool();

    CachedThreadPool(const CachedThreadPool&) = delete;
    CachedThreadPool& operator=(const CachedThreadPool&) = delete;

    // The handle is done once the task has run, or was dropped by a shutdown.
    std::shared_ptr<TaskHandle> submit(std::function<void()> task) override;
    void shutdownNow() override;
    bool isShutdown() const override;
    // Waits until every worker has ended, at most the time given; true when they have.
    bool awaitTermination(std::chrono::milliseconds timeout);

    int getPoolNumber() const noexcept;
    std::size_t getWorkerCount() const;
    std::size_t getIdleWorkerCount() const;

    // The stop token of the executor worker running the calling thread (empty elsewhere);
    // blocking waits inside tasks pass it on so that a shutdown interrupts them.
    static std::stop_token currentStopToken();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tarnwell::ssh
