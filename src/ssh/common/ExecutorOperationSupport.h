#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ssh/common/ExecutorService.h"
#include "ssh/common/GatheredWrites.h"
#include "ssh/common/RequestFuture.h"
#include "ssh/common/SshConnection.h"
#include "ssh/common/SshContextBase.h"

namespace tarnwell::ssh {

// Something a queue can run.
class Runnable {
  public:
    virtual ~Runnable() = default;
    virtual void run() = 0;
};

// The process-wide table of queue names. Identifiers carry no meaning beyond uniqueness.
namespace ExecutorOperationQueues {

// A new identifier for the name; a name already registered fails with IllegalStateException
// "There is already a queue named <name>".
int32_t generateUniqueQueue(std::string_view name);

}  // namespace ExecutorOperationQueues

// Binds a connection to this thread for a task's run and unbinds it at the end; inside a run
// already bound to the same connection (a task run inline by another) it leaves the outer
// binding alone. A null connection binds nothing.
class ConnectionBindingScope {
  public:
    explicit ConnectionBindingScope(const std::shared_ptr<SshConnection>& connection) noexcept;
    ~ConnectionBindingScope();
    ConnectionBindingScope(const ConnectionBindingScope&) = delete;
    ConnectionBindingScope& operator=(const ConnectionBindingScope&) = delete;

  private:
    bool bound_ = false;
};

// "Connection task failed with an error" (ERROR) with the failure.
void logTaskFailure(std::exception_ptr e);

// A queued task that owns what it needs (a move-only function, such as one holding a pooled
// buffer), bound to a connection while it runs (none when null). A failure is logged and
// stays inside run().
template <class F>
class OwningConnectionTask : public Runnable {
  public:
    OwningConnectionTask(std::shared_ptr<SshConnection> connection, F action)
        : connection_(std::move(connection)), action_(std::move(action)) {}
    void run() override {
        ConnectionBindingScope bind(connection_);
        try {
            action_();
        } catch (...) {
            logTaskFailure(std::current_exception());
        }
    }

  private:
    std::shared_ptr<SshConnection> connection_;
    F action_;
};

// A queued task bound to a connection, and the future that completes when it has run.
// run() binds the connection to the worker thread, calls doTask(), records and logs a failure
// ("Connection task failed with an error", ERROR), completes the future (success when nothing
// failed) and unbinds the connection in every case. A failure of doTask never leaves run().
class ConnectionAwareTask : public AbstractRequestFuture, public Runnable {
  public:
    // A null connection fails with IllegalArgumentException (no message).
    explicit ConnectionAwareTask(std::shared_ptr<SshConnection> connection);

    void run() override;
    const std::shared_ptr<SshConnection>& getConnection() const noexcept { return connection_; }
    // The failure of the last run, or null.
    std::exception_ptr getLastError() const { return getFailureCause(); }

  protected:
    virtual void doTask() = 0;

  private:
    std::shared_ptr<SshConnection> connection_;
};

// A ConnectionAwareTask that runs a function.
class ConnectionTaskWrapper : public ConnectionAwareTask {
  public:
    ConnectionTaskWrapper(std::shared_ptr<SshConnection> connection, std::function<void()> action)
        : ConnectionAwareTask(std::move(connection)), action_(std::move(action)) {}

  protected:
    void doTask() override {
        if (action_) {
            action_();
        }
    }

  private:
    std::function<void()> action_;
};

// Gives an owner (the transport or connection protocol of a connection) named queues on the
// shared executor: the tasks of one queue run one at a time in the order added; different
// queues and owners run in parallel. A queue's runner holds its own lock only to change its
// pending list and running flag, never while a task runs. Runners share no state with the
// owner object, so a run still draining after the owner is gone is safe.
class ExecutorOperationSupport {
  public:
    // Registered once per process, before anything in a translation unit that includes this
    // header uses them.
    inline static const int32_t IN =
        ExecutorOperationQueues::generateUniqueQueue("ExecutorOperationSupport.in");
    inline static const int32_t OUT =
        ExecutorOperationQueues::generateUniqueQueue("ExecutorOperationSupport.out");
    inline static const int32_t EVENTS =
        ExecutorOperationQueues::generateUniqueQueue("ExecutorOperationSupport.events");
    inline static const int32_t CALLBACKS =
        ExecutorOperationQueues::generateUniqueQueue("ExecutorOperationSupport.callbacks");

    explicit ExecutorOperationSupport(std::string name);
    virtual ~ExecutorOperationSupport();
    ExecutorOperationSupport(const ExecutorOperationSupport&) = delete;
    ExecutorOperationSupport& operator=(const ExecutorOperationSupport&) = delete;

    // The owner's SSH context, from which the shared executor comes.
    virtual SshContextBase& getContext() = 0;
    const std::string& getName() const noexcept;

    // Appends task to queue of this owner and starts the queue's runner when it is idle. When
    // the executor refuses the runner (it has been shut down) the queue is marked idle again,
    // the task stays pending for the next addTask, and this call fails with the rejection.
    // A null task is kept and skipped with a WARN line when its turn comes.
    void addTask(int32_t queue, std::shared_ptr<Runnable> task);
    // As addTask, except that a task for an idle queue runs at once on the calling thread,
    // which stays the queue's runner until the queue is empty. For a caller that would only hand
    // the task on and wait for more work: it saves a thread hand-off per task. The caller must
    // hold no lock the task may need.
    void runOrAddTask(int32_t queue, std::shared_ptr<Runnable> task);
    // As runOrAddTask for work that reads bytes it does not own (a view into the packet being
    // read): when the queue is idle, here() runs at once on this thread while the bytes are
    // still valid, then this thread drains the queue. Otherwise makeTask() builds a task that
    // owns a copy, which is queued; the copy is made outside the queue's lock and the task
    // takes its place when appended, so a single producer's order is kept. Tasks a refused
    // hand-off left pending are work too: the copy then queues behind them. A failure of here()
    // is logged and does not leave this call.
    template <class Here, class MakeTask>
    void runOrAddTask(int32_t queue, Here&& here, MakeTask&& makeTask) {
        std::shared_ptr<Runner> runner = runnerFor(queue);
        if (claimIdle(runner, true)) {
            try {
                here();
            } catch (...) {
                logTaskFailure(std::current_exception());
            }
            finishRun(runner);
            return;
        }
        // The queued task may run on another thread at once: what this thread kept to write
        // goes first.
        gathered_writes::flush();
        appendAndRun(std::move(runner), makeTask());
    }
    // When the queue is idle, here() runs at once on this thread as the queue's task, and true
    // is returned; otherwise nothing runs and false is returned. For a thread that offers itself
    // to work it would otherwise wait for. A failure of here() is logged and does not leave.
    // Tasks a refused hand-off left pending count as work: here() never runs before them.
    template <class Here>
    bool runIfIdle(int32_t queue, Here&& here) {
        std::shared_ptr<Runner> runner = runnerFor(queue);
        if (!claimIdle(runner, true)) {
            return false;
        }
        try {
            here();
        } catch (...) {
            logTaskFailure(std::current_exception());
        }
        finishRun(runner);
        return true;
    }
    // While open on a thread, a task that thread runs in place of a pool thread (through either
    // runOrAddTask) is the only one it runs there: what the queue gathered meanwhile goes on to
    // the executor, in order. For a thread that must not be held up by other work, such as a
    // selector serving many sockets.
    class OneTaskScope {
      public:
        OneTaskScope() noexcept;
        ~OneTaskScope();
        OneTaskScope(const OneTaskScope&) = delete;
        OneTaskScope& operator=(const OneTaskScope&) = delete;
    };
    static bool runsOneTaskOnly() noexcept;
    // Submits at most one clean-up waiter per owner (for the first running queue met), then
    // appends task to the EVENTS queue.
    void cleanupOperations(std::shared_ptr<Runnable> task);

    // Pending tasks of a queue (0 for a queue never used); for tests and diagnostics.
    size_t pendingTasks(int32_t queue) const;
    bool isRunning(int32_t queue) const;

  private:
    struct Shared;
    struct Runner;
    std::shared_ptr<Runner> runnerFor(int32_t queue);
    std::shared_ptr<Runner> findRunner(int32_t queue) const;
    // Marks an idle queue running for this thread; false when it already runs (or, with
    // onlyEmpty, when tasks a refused hand-off left are pending).
    static bool claimIdle(const std::shared_ptr<Runner>& runner, bool onlyEmpty = false);
    // After a task run in place: runs what is pending on this thread until the queue is idle,
    // or, inside a OneTaskScope, hands it to the executor.
    void finishRun(const std::shared_ptr<Runner>& runner);
    // Appends task; when the queue is idle, this thread runs it (and what follows).
    void appendAndRun(std::shared_ptr<Runner> runner, std::shared_ptr<Runnable> task);
    // Gives a queue marked running to a pool thread; when that fails, the queue is idle again
    // with its tasks kept, and the failure is thrown.
    void submitRunner(const std::shared_ptr<Runner>& runner);

    std::shared_ptr<Shared> shared_;
    mutable std::mutex lock_;
    std::unordered_map<int32_t, std::shared_ptr<Runner>> queues_;
};

}  // namespace tarnwell::ssh
