/*
 * Runs tasks in named queues, one at a time per queue, on a shared executor or on the calling
 * thread. Whoever turns a queue's running flag from false to true owns the queue and must drain
 * it, hand it to the executor or mark it idle again; everyone else only appends. addTask hands the
 * queue over through submitRunner, while the in-place calls run work first and end in finishRun.
 * Runners and the small shared state are held by shared pointers, so a submitted run needs nothing
 * from the owner object.
 */
#include "ssh/common/ExecutorOperationSupport.h"

#include <chrono>
#include <map>

#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"

namespace tarnwell::ssh {

namespace ExecutorOperationQueues {

int32_t generateUniqueQueue(std::string_view name) {
    // Function-local statics are built on first use, which matters because the queue constants in
    // the header call this during static initialisation.
    static std::mutex lock;
    static std::map<std::string, int32_t, std::less<>> names;
    static int32_t counter = 0;
    std::lock_guard g(lock);
    if (names.find(name) != names.end()) {
        throw IllegalStateException("There is already a queue named " + std::string(name));
    }
    // Ids count up from 0 in order of registration. A refused duplicate has thrown before this
    // point and uses up no number.
    int32_t id = counter++;
    names.emplace(std::string(name), id);
    return id;
}

}  // namespace ExecutorOperationQueues

ConnectionAwareTask::ConnectionAwareTask(std::shared_ptr<SshConnection> connection)
    : connection_(std::move(connection)) {
    if (!connection_) {
        throw IllegalArgumentException();
    }
}

ConnectionBindingScope::ConnectionBindingScope(
    const std::shared_ptr<SshConnection>& connection) noexcept {
    if (connection && ConnectionBinding::currentConnection() != connection) {
        ConnectionBinding::setupConnection(connection);
        bound_ = true;
    }
}

ConnectionBindingScope::~ConnectionBindingScope() {
    // Only the scope that made the binding clears it. A task run inline by another task of the
    // same connection has bound_ false, so the outer task is still bound when it returns.
    if (bound_) {
        ConnectionBinding::clearConnection();
    }
}

void logTaskFailure(std::exception_ptr e) {
    Log::error("Connection task failed with an error", e);
}

void ConnectionAwareTask::run() {
    // Declared first so that it is destroyed last: the connection is still bound while done()
    // completes the future.
    ConnectionBindingScope bind(connection_);
    bool failed = false;
    try {
        doTask();
    } catch (...) {
        failed = true;
        std::exception_ptr e = std::current_exception();
        // Stored before done(), so the cause is in place when the future completes.
        setFailureCause(e);
        logTaskFailure(e);
    }
    // Outside the try: a listener's failure is not the task's failure.
    done(!failed);
}

// State common to an owner's runners, which keep it alive after the owner is gone. The name is
// const and read without a lock; cleanupLock guards cleanupSubmitted and is taken while a runner's
// lock is held, so never take them the other way round.
struct ExecutorOperationSupport::Shared {
    explicit Shared(std::string n) : name(std::move(n)) {}
    const std::string name;
    std::mutex cleanupLock;
    bool cleanupSubmitted = false;
};

// One queue. Its lock guards every field below it. While running is true, exactly one thread or
// submitted run is responsible for the queue, which is what keeps its tasks in order.
struct ExecutorOperationSupport::Runner : std::enable_shared_from_this<Runner> {
    explicit Runner(std::shared_ptr<Shared> s) : shared(std::move(s)) {}

    std::shared_ptr<Shared> shared;
    std::mutex lock;
    std::deque<std::shared_ptr<Runnable>> pending;
    std::shared_ptr<TaskHandle> handle;  // of the latest run submitted to the executor
    // Tells a submitter whether its run is still the latest. If run 1 ends before its submitter
    // stores the handle and another thread submits run 2, the first submitter finds 2 instead of 1
    // and drops its handle.
    std::uint64_t submissions = 0;
    bool running = false;

    // Drains the queue on the current thread. The caller must already have set running; it is
    // false again on return.
    void runAll() {
        const std::string& name = shared->name;
        Log::trace("{}: Operation task is starting", name);
        while (true) {
            while (true) {
                std::shared_ptr<Runnable> task;
                size_t remaining;
                {
                    std::lock_guard g(lock);
                    if (pending.empty()) {
                        break;
                    }
                    // Taken out before it runs, with the lock released during the run, so a task
                    // may add to its own queue without a deadlock.
                    task = std::move(pending.front());
                    pending.pop_front();
                    remaining = pending.size();
                }
                if (!task) {
                    Log::warn("{}: Unexpected null task in operation queue", name);
                    continue;
                }
                try {
                    // A failing task is logged and the loop goes on, so it can't stop the tasks
                    // behind it.
                    task->run();
                } catch (...) {
                    Log::error("{}: Caught exception in operation remainingTasks={}",
                               std::current_exception(), name, remaining);
                }
            }
            Log::trace("{}: No more tasks, will wait for a few more seconds before completing task",
                       name);
            std::lock_guard g(lock);
            // A task may have been appended since the inner loop saw an empty list, and its adder
            // left it to this run because running was still true. Checking again and clearing the
            // flag under one lock keeps that task from being stranded.
            running = !pending.empty();
            if (!running) {
                Log::trace("{}: Operation task has ended", name);
                return;
            }
        }
    }
};

ExecutorOperationSupport::ExecutorOperationSupport(std::string name)
    : shared_(std::make_shared<Shared>(std::move(name))) {}

ExecutorOperationSupport::~ExecutorOperationSupport() = default;

const std::string& ExecutorOperationSupport::getName() const noexcept {
    return shared_->name;
}

std::shared_ptr<ExecutorOperationSupport::Runner> ExecutorOperationSupport::runnerFor(
    int32_t queue) {
    std::lock_guard g(lock_);
    // Creates an empty slot on first use. No entry is ever erased, so a queue keeps the same
    // runner for the owner's lifetime.
    auto& slot = queues_[queue];
    if (!slot) {
        slot = std::make_shared<Runner>(shared_);
    }
    return slot;
}

std::shared_ptr<ExecutorOperationSupport::Runner> ExecutorOperationSupport::findRunner(
    int32_t queue) const {
    std::lock_guard g(lock_);
    auto it = queues_.find(queue);
    return it == queues_.end() ? nullptr : it->second;
}

void ExecutorOperationSupport::addTask(int32_t queue, std::shared_ptr<Runnable> task) {
    std::shared_ptr<Runner> runner = runnerFor(queue);
    {
        std::lock_guard g(runner->lock);
        runner->pending.push_back(std::move(task));
        // Safe to leave here: the current runner looks at pending again under this lock before it
        // goes idle.
        if (runner->running) {
            return;
        }
        // Set together with the append, so a second adder sees the queue as taken and does not
        // submit another run.
        runner->running = true;
    }
    submitRunner(runner);
}

void ExecutorOperationSupport::submitRunner(const std::shared_ptr<Runner>& runner) {
    std::shared_ptr<ExecutorService> executor;
    // The executor is fetched outside the runner's lock: creating it may register exit hooks
    // and start threads.
    try {
        executor = getContext().getExecutorService();
    } catch (...) {
        std::lock_guard g(runner->lock);
        // Without this reset the queue would look busy for ever, and later tasks would only pile
        // up.
        runner->running = false;
        throw;
    }
    Log::trace("{}: Starting new subsystem task", shared_->name);
    std::uint64_t submission;
    {
        std::lock_guard g(runner->lock);
        submission = ++runner->submissions;
    }
    // Submitted outside the runner's lock: the woken pool thread takes that lock first thing,
    // and would block on it while this thread is still inside the pool's hand-off.
    std::shared_ptr<TaskHandle> handle;
    try {
        if (!executor) {
            // Thrown inside the try so that a missing executor takes the same path as a refusal.
            throw RejectedExecutionException("No executor service available");
        }
        // The lambda captures the runner and not this object, so the run does not depend on the
        // owner's lifetime.
        handle = executor->submit([runner] { runner->runAll(); });
    } catch (...) {
        // Idle again so that a later addTask retries; the task stays queued.
        std::lock_guard g(runner->lock);
        runner->running = false;
        throw;
    }
    std::lock_guard g(runner->lock);
    // A run submitted later (this one has ended meanwhile) keeps its own handle.
    if (runner->submissions == submission) {
        runner->handle = std::move(handle);
    }
}

void ExecutorOperationSupport::runOrAddTask(int32_t queue, std::shared_ptr<Runnable> task) {
    appendAndRun(runnerFor(queue), std::move(task));
}

// On true the caller owns the queue and must end with finishRun, or the queue stays marked
// running.
bool ExecutorOperationSupport::claimIdle(const std::shared_ptr<Runner>& runner,
                                         bool onlyEmpty) {
    std::lock_guard g(runner->lock);
    if (runner->running || (onlyEmpty && !runner->pending.empty())) {
        return false;
    }
    runner->running = true;
    return true;
}

namespace {
// A count rather than a flag, so scopes can nest: with two open, closing the inner one leaves 1
// and the restriction stays. Being thread-local, it needs no lock.
thread_local int t_oneTaskScopes = 0;
}  // namespace

ExecutorOperationSupport::OneTaskScope::OneTaskScope() noexcept { ++t_oneTaskScopes; }

ExecutorOperationSupport::OneTaskScope::~OneTaskScope() { --t_oneTaskScopes; }

bool ExecutorOperationSupport::runsOneTaskOnly() noexcept { return t_oneTaskScopes > 0; }

// Gives up a queue that this thread has claimed; running must be true on entry.
void ExecutorOperationSupport::finishRun(const std::shared_ptr<Runner>& runner) {
    if (!runsOneTaskOnly()) {
        // This thread is the queue's runner until it is empty again: tasks added meanwhile
        // (from here or elsewhere) run after this one, in order, as they would on a pool thread.
        runner->runAll();
        return;
    }
    {
        std::lock_guard g(runner->lock);
        // The empty check and the reset share one lock, so a task added at the same time is either
        // seen here or finds the queue idle and starts it.
        if (runner->pending.empty()) {
            runner->running = false;
            return;
        }
    }
    try {
        // The flag stays true during the hand-over, so tasks added in between are only appended
        // and keep their order.
        submitRunner(runner);
    } catch (...) {
        // Kept for the next addTask, as a refused addTask keeps its task.
        Log::warn("{}: Queued operations wait for the next task: the executor refused them",
                  shared_->name);
    }
}

// Outside a OneTaskScope the moved-from task is null, so nothing runs here directly and finishRun
// drains the list in order, the new task included. Inside one, if A was left pending and B is
// added, A runs on this thread and finishRun passes B to the executor.
void ExecutorOperationSupport::appendAndRun(std::shared_ptr<Runner> runner,
                                            std::shared_ptr<Runnable> task) {
    {
        std::lock_guard g(runner->lock);
        runner->pending.push_back(std::move(task));
        if (runner->running) {
            return;
        }
        runner->running = true;
        if (runsOneTaskOnly()) {
            // Only the oldest task runs here (a refused submit may have left earlier ones).
            task = std::move(runner->pending.front());
            runner->pending.pop_front();
        }
    }
    if (task) {
        try {
            task->run();
        } catch (...) {
            logTaskFailure(std::current_exception());
        }
    }
    finishRun(runner);
}

void ExecutorOperationSupport::cleanupOperations(std::shared_ptr<Runnable> task) {
    // Copied so that lock_ is free before a runner's lock is taken or the executor is called.
    std::vector<std::shared_ptr<Runner>> runners;
    {
        std::lock_guard g(lock_);
        for (auto& [id, r] : queues_) {
            runners.push_back(r);
        }
    }
    for (auto& runner : runners) {
        std::shared_ptr<TaskHandle> handle;
        {
            std::lock_guard g(runner->lock);
            if (!runner->running) {
                continue;
            }
            std::lock_guard c(shared_->cleanupLock);
            // The flag is set once and never reset, so after the first running queue the rest of
            // the loop, and later calls, submit no waiter.
            if (shared_->cleanupSubmitted) {
                continue;
            }
            shared_->cleanupSubmitted = true;
            handle = runner->handle;
        }
        Log::trace("{}: Submitting clean up operation to executor service", shared_->name);
        try {
            std::shared_ptr<ExecutorService> executor = getContext().getExecutorService();
            if (executor && !executor->isShutdown()) {
                std::shared_ptr<Shared> shared = shared_;
                executor->submit([shared, handle] {
                    // There is no handle when the queue has so far been run only in place by
                    // calling threads.
                    if (!handle) {
                        return;
                    }
                    Log::trace("{}: Cleaning up operations", shared->name);
                    Log::trace("{}: Waiting for operations to complete", shared->name);
                    // Bounded: the waiter only reports; nothing depends on its end.
                    if (handle->waitFor(std::chrono::seconds(60))) {
                        Log::trace("{}: All operations have completed", shared->name);
                    }
                });
            }
        } catch (...) {
            // A refused waiter changes nothing: the clean-up task below still runs in order.
        }
    }
    // Reached even when no queue was running or the waiter was refused. The task takes its turn
    // behind the events already queued.
    addTask(EVENTS, std::move(task));
}

// Does not count the task now running, which has left the list, so 0 can go together with
// isRunning() true. Looking the queue up does not create it.
size_t ExecutorOperationSupport::pendingTasks(int32_t queue) const {
    auto runner = findRunner(queue);
    if (!runner) {
        return 0;
    }
    std::lock_guard g(runner->lock);
    return runner->pending.size();
}

// Also true while a run has been submitted but has not started yet.
bool ExecutorOperationSupport::isRunning(int32_t queue) const {
    auto runner = findRunner(queue);
    if (!runner) {
        return false;
    }
    std::lock_guard g(runner->lock);
    return runner->running;
}

}  // namespace tarnwell::ssh
