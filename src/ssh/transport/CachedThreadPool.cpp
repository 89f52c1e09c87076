#include "ssh/transport/CachedThreadPool.h"

#include <openssl/crypto.h>

#include <atomic>
#include <thread>
#include <unordered_map>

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

    const std::chrono::milliseconds keepAlive;
    const int poolNumber;
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable ended;
    // Tasks handed to idle workers, never more than there are idle workers to take them.
    std::deque<Job> handoff;
    std::size_t idle = 0;
    std::size_t workers = 0;
    int nextWorker = 0;
    bool shutdown = false;
    std::unordered_map<int, std::stop_source> stops;

    void startWorker(Job first) {
        const int id = ++nextWorker;
        std::jthread worker([self = shared_from_this(), first = std::move(first), id,
                             name = "pool-" + std::to_string(poolNumber) + "-thread-" +
                                    std::to_string(id)](std::stop_token stop) mutable {
            ThreadNames::setCurrent(name);
            workerStopToken = stop;
            self->work(std::move(first), stop, id);
        });
        stops.emplace(id, worker.get_stop_source());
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

    void work(Job job, std::stop_token stop, int id) {
        for (;;) {
            runJob(job);
            std::unique_lock lock(mutex);
            ++idle;
            const bool woke = cv.wait_for(lock, keepAlive, [&] {
                return shutdown || stop.stop_requested() || !handoff.empty();
            });
            --idle;
            if (!woke || shutdown || stop.stop_requested() || handoff.empty()) {
                stops.erase(id);
                lock.unlock();
                // The provider's state of this thread (error queue, random generator) goes
                // before the worker counts as ended, so awaitTermination leaves nothing behind.
                OPENSSL_thread_stop();
                lock.lock();
                --workers;
                ended.notify_all();
                return;
            }
            job = std::move(handoff.front());
            handoff.pop_front();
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
    {
        std::lock_guard lock(state_->mutex);
        if (state_->shutdown) {
            throw RejectedExecutionException(std::string("Executor has been shut down"));
        }
        Job job{std::move(task), handle};
        if (state_->handoff.size() >= state_->idle) {
            state_->startWorker(std::move(job));
            return handle;
        }
        state_->handoff.push_back(std::move(job));
    }
    // Signalled after the lock is released, so the woken worker does not block on it at once.
    state_->cv.notify_one();
    return handle;
}

void CachedThreadPool::shutdownNow() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->shutdown) {
            return;
        }
        state_->shutdown = true;
        dropped.swap(state_->handoff);
        for (auto& [id, stop] : state_->stops) {
            stop.request_stop();
        }
        state_->stops.clear();
        state_->cv.notify_all();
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
    return state_->idle;
}

std::stop_token CachedThreadPool::currentStopToken() {
    return workerStopToken;
}

}  // namespace tarnwell::ssh
