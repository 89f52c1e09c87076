#include "ssh/transport/CachedThreadPool.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/ThreadNames.h"

namespace tarnwell::ssh {

namespace {

std::atomic<int> poolCounter{0};
thread_local std::stop_token workerStopToken;

class JobHandle : public TaskHandle {
  public:
    bool waitFor(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return done_; });
    }
    bool isDone() const override {
        std::lock_guard lock(mutex_);
        return done_;
    }
    void finish() {
        std::lock_guard lock(mutex_);
        done_ = true;
        cv_.notify_all();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

struct Job {
    std::function<void()> task;
    std::shared_ptr<JobHandle> handle;
};

}  // namespace

struct CachedThreadPool::State : std::enable_shared_from_this<State> {
    explicit State(std::chrono::milliseconds keepAlive)
        : keepAlive(keepAlive), poolNumber(++poolCounter) {}

    // An idle worker waits on its own condition variable (under the pool's mutex) for the job
    // put in its slot. With one waiter per variable a hand-off is one wake-up: workers sharing
    // one variable made the submitting thread wait on the futex while the woken one left it.
    struct Idle {
        std::condition_variable cv;
        std::optional<Job> job;  // under the pool's mutex
    };

    const std::chrono::milliseconds keepAlive;
    const int poolNumber;
    mutable std::mutex mutex;
    std::condition_variable ended;
    // The workers waiting for a job, the most recently idle last: it is handed the next job, so
    // the busy workers stay few and warm and the rest reach their keep-alive and end.
    std::vector<std::shared_ptr<Idle>> idle;
    std::size_t workers = 0;
    int nextWorker = 0;
    bool shutdown = false;
    struct Worker {
        std::stop_source stop;
        std::shared_ptr<Idle> slot;
    };
    std::unordered_map<int, Worker> running;

    void startWorker(Job first) {
        const int id = ++nextWorker;
        auto slot = std::make_shared<Idle>();
        std::jthread worker([self = shared_from_this(), first = std::move(first), id, slot,
                             name = "pool-" + std::to_string(poolNumber) + "-thread-" +
                                    std::to_string(id)](std::stop_token stop) mutable {
            ThreadNames::setCurrent(name);
            workerStopToken = stop;
            self->work(std::move(first), stop, id, slot);
        });
        running.emplace(id, Worker{worker.get_stop_source(), std::move(slot)});
        ++workers;
        worker.detach();
    }

    static void runJob(Job& job) {
        try {
            job.task();
        } catch (const std::exception& e) {
            Log::error("Uncaught failure in executor task", e);
        } catch (...) {
        }
        job.task = nullptr;
        if (job.handle) {
            job.handle->finish();
        }
    }

    void work(Job job, std::stop_token stop, int id, const std::shared_ptr<Idle>& self) {
        for (;;) {
            runJob(job);
            std::unique_lock lock(mutex);
            if (!shutdown && !stop.stop_requested()) {
                idle.push_back(self);
                self->cv.wait_for(lock, keepAlive, [&] {
                    return shutdown || stop.stop_requested() || self->job.has_value();
                });
            }
            if (self->job) {
                // A shutdown takes back a job not yet started, so this one was handed before.
                job = std::move(*self->job);
                self->job.reset();
                continue;
            }
            std::erase(idle, self);
            running.erase(id);
            lock.unlock();
            // The provider's state of this thread (error queue, random generator) goes
            // before the worker counts as ended, so awaitTermination leaves nothing behind.
            OPENSSL_thread_stop();
            lock.lock();
            --workers;
            ended.notify_all();
            return;
        }
    }
};

CachedThreadPool::CachedThreadPool(std::chrono::milliseconds keepAlive)
    : state_(std::make_shared<State>(keepAlive)) {}

CachedThreadPool::~CachedThreadPool() {
    shutdownNow();
}

std::shared_ptr<TaskHandle> CachedThreadPool::submit(std::function<void()> task) {
    auto handle = std::make_shared<JobHandle>();
    std::shared_ptr<State::Idle> worker;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->shutdown) {
            throw RejectedExecutionException(std::string("Executor has been shut down"));
        }
        Job job{std::move(task), handle};
        if (state_->idle.empty()) {
            state_->startWorker(std::move(job));
            return handle;
        }
        worker = std::move(state_->idle.back());
        state_->idle.pop_back();
        worker->job = std::move(job);
    }
    // Signalled after the lock is released, so the woken worker does not block on it at once.
    worker->cv.notify_one();
    return handle;
}

void CachedThreadPool::shutdownNow() {
    std::vector<std::shared_ptr<State::Idle>> slots;
    std::vector<Job> dropped;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->shutdown) {
            return;
        }
        state_->shutdown = true;
        for (auto& [id, worker] : state_->running) {
            worker.stop.request_stop();
            // Handed over but not started yet: dropped, as a queued job is.
            if (worker.slot->job) {
                dropped.push_back(std::move(*worker.slot->job));
                worker.slot->job.reset();
            }
            slots.push_back(worker.slot);
        }
        state_->running.clear();
    }
    for (const auto& slot : slots) {
        slot->cv.notify_all();
    }
    for (auto& job : dropped) {
        if (job.handle) {
            job.handle->finish();
        }
    }
}

bool CachedThreadPool::isShutdown() const {
    std::lock_guard lock(state_->mutex);
    return state_->shutdown;
}

bool CachedThreadPool::awaitTermination(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->ended.wait_for(lock, timeout, [this] { return state_->workers == 0; });
}

int CachedThreadPool::getPoolNumber() const noexcept {
    return state_->poolNumber;
}

std::size_t CachedThreadPool::getWorkerCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->workers;
}

std::size_t CachedThreadPool::getIdleWorkerCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->idle.size();
}

std::stop_token CachedThreadPool::currentStopToken() {
    return workerStopToken;
}

}  // namespace tarnwell::ssh
