#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tarnwell::ssh {

// The handle of one task given to an executor.
class TaskHandle {
  public:
    virtual ~TaskHandle() = default;
    virtual bool isDone() const = 0;
    // Waits until the task has finished or the timeout has passed; true when finished.
    virtual bool waitFor(std::chrono::milliseconds timeout) = 0;
};

// A pool of worker threads that runs submitted tasks in no particular order between tasks.
class ExecutorService {
  public:
    virtual ~ExecutorService() = default;
    // Hands the task to a worker. Fails with RejectedExecutionException once shut down.
    virtual std::shared_ptr<TaskHandle> submit(std::function<void()> task) = 0;
    virtual bool isShutdown() const = 0;
    // Stops at once: running tasks are asked to stop, queued ones dropped.
    virtual void shutdownNow() = 0;
};

// Anything that hands out the process-wide shared executor (the SSH context).
class ExecutorServiceProvider {
  public:
    virtual ~ExecutorServiceProvider() = default;
    // The shared executor, created at first use.
    virtual std::shared_ptr<ExecutorService> getExecutorService() = 0;
};

}  // namespace tarnwell::ssh
