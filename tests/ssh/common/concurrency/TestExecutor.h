/*
 * Supplies the executor, context and connection that concurrency tests plug into the SSH classes.
 * TestContext hands out one shared ThreadPerTaskExecutor, which starts a thread for each accepted
 * task and returns a handle that can be polled or waited on. One mutex guards the thread list and
 * the shutdown flag, and each handle has its own for its done flag.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ssh/common/Exceptions.h"
#include "ssh/common/ExecutorService.h"
#include "ssh/common/SshConnection.h"
#include "ssh/common/SshContextBase.h"

namespace tarnwell::ssh::testing {

// A thread per task, joined on destruction: enough of a cached pool to exercise the queues.
class ThreadPerTaskExecutor : public ExecutorService {
  public:
    ~ThreadPerTaskExecutor() override {
        std::vector<std::thread> threads;
        {
            // The threads are moved out under the lock but joined without it, because a running
            // task may itself call submit() or isShutdown() and would otherwise deadlock with the
            // join.
            std::lock_guard g(lock_);
            threads.swap(threads_);
        }
        for (auto& t : threads) {
            t.join();
        }
    }

    std::shared_ptr<TaskHandle> submit(std::function<void()> task) override {
        std::lock_guard g(lock_);
        if (shutdown_) {
            throw RejectedExecutionException("executor shut down");
        }
        submissions_++;
        auto handle = std::make_shared<Handle>();
        // Thread and caller share the handle, so either may drop it first. A task must not throw:
        // an exception that leaves a std::thread terminates the process.
        threads_.emplace_back([handle, task = std::move(task)] {
            task();
            handle->finish();
        });
        return handle;
    }
    bool isShutdown() const override {
        std::lock_guard g(lock_);
        return shutdown_;
    }
    void shutdownNow() override {
        std::lock_guard g(lock_);
        // Refuses new tasks only; threads already started run to their end.
        shutdown_ = true;
    }
    void restart() {
        std::lock_guard g(lock_);
        shutdown_ = false;
    }
    int submissions() const { return submissions_.load(); }

  private:
    struct Handle : TaskHandle {
        mutable std::mutex m;
        std::condition_variable cv;
        bool done = false;
        void finish() {
            std::lock_guard g(m);
            done = true;
            cv.notify_all();
        }
        bool isDone() const override {
            std::lock_guard g(m);
            return done;
        }
        bool waitFor(std::chrono::milliseconds timeout) override {
            std::unique_lock g(m);
            // The predicate covers a task that finished before the wait began as well as spurious
            // wake-ups; the result is false on timeout.
            return cv.wait_for(g, timeout, [this] { return done; });
        }
    };

    mutable std::mutex lock_;
    std::vector<std::thread> threads_;
    bool shutdown_ = false;
    std::atomic<int> submissions_{0};
};

class TestContext : public SshContextBase {
  public:
    std::shared_ptr<ExecutorService> getExecutorService() override { return executor; }
    std::shared_ptr<ThreadPerTaskExecutor> executor = std::make_shared<ThreadPerTaskExecutor>();
};

class TestConnection : public SshConnection {
  public:
    void fireEvent(const Event&) override {}
    std::string getUUID() const override { return "test-connection"; }
};

}  // namespace tarnwell::ssh::testing
