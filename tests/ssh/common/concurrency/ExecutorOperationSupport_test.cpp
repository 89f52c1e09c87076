#include "ssh/common/ExecutorOperationSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <numeric>
#include <span>
#include <thread>
#include <vector>

#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/LoggerContext.h"
#include "ssh/common/PayloadPool.h"
#include "ssh/common/concurrency/TestExecutor.h"

namespace tarnwell::ssh {
namespace {

using namespace std::chrono_literals;
using testing::TestConnection;
using testing::TestContext;

class Owner : public ExecutorOperationSupport {
  public:
    Owner() : ExecutorOperationSupport("test-owner") {}
    SshContextBase& getContext() override { return context; }
    TestContext context;
};

class FnTask : public Runnable {
  public:
    explicit FnTask(std::function<void()> fn) : fn_(std::move(fn)) {}
    void run() override { fn_(); }

  private:
    std::function<void()> fn_;
};

std::shared_ptr<Runnable> task(std::function<void()> fn) {
    return std::make_shared<FnTask>(std::move(fn));
}

// Waits (bounded) until the queue's runner has gone idle.
bool waitIdle(const ExecutorOperationSupport& owner, int32_t queue) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (owner.isRunning(queue) || owner.pendingTasks(queue) > 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct ConnTask : ConnectionAwareTask {
    ConnTask(std::shared_ptr<SshConnection> c, std::function<void()> fn)
        : ConnectionAwareTask(std::move(c)), fn_(std::move(fn)) {}
    void doTask() override { fn_(); }
    std::function<void()> fn_;
};

TEST(ExecutorOperationSupportTest, TasksOfOneQueueRunInAddOrderNeverOverlapping) {
    Owner owner;
    std::mutex orderLock;
    std::vector<int> added;
    std::vector<int> ran;
    std::atomic<int> active{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> adders;
    for (int t = 0; t < 3; ++t) {
        adders.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                int id = t * 1000 + i;
                // Adding under the lock fixes the order that the queue must keep.
                std::lock_guard g(orderLock);
                added.push_back(id);
                owner.addTask(ExecutorOperationSupport::IN, task([&, id] {
                                  if (active.fetch_add(1) != 0) {
                                      overlapped = true;
                                  }
                                  ran.push_back(id);
                                  active.fetch_sub(1);
                              }));
            }
        });
    }
    for (auto& a : adders) {
        a.join();
    }
    ASSERT_TRUE(waitIdle(owner, ExecutorOperationSupport::IN));
    std::lock_guard g(orderLock);
    EXPECT_EQ(ran, added);
    EXPECT_FALSE(overlapped.load());
}

TEST(ExecutorOperationSupportTest, DifferentQueuesRunAtTheSameTime) {
    Owner owner;
    auto both = std::make_shared<std::latch>(2);
    std::atomic<int> met{0};
    for (int32_t q : {ExecutorOperationSupport::OUT, ExecutorOperationSupport::CALLBACKS}) {
        owner.addTask(q, task([both, &met] {
                          // Only a parallel run lets both arrive; the bound keeps a fault from
                          // hanging.
                          both->count_down();
                          auto deadline = std::chrono::steady_clock::now() + 5s;
                          while (!both->try_wait() && std::chrono::steady_clock::now() < deadline) {
                              std::this_thread::sleep_for(1ms);
                          }
                          if (both->try_wait()) {
                              met++;
                          }
                      }));
    }
    ASSERT_TRUE(waitIdle(owner, ExecutorOperationSupport::OUT));
    ASSERT_TRUE(waitIdle(owner, ExecutorOperationSupport::CALLBACKS));
    EXPECT_EQ(met.load(), 2);
}

TEST(ExecutorOperationSupportTest, TaskAddedWhileDrainingJoinsTheRunAndLaterOnesStartANewRun) {
    Owner owner;
    std::promise<void> firstRunning;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    std::atomic<int> count{0};
    owner.addTask(ExecutorOperationSupport::IN, task([&] {
                      firstRunning.set_value();
                      releaseFuture.wait_for(10s);
                      count++;
                  }));
    firstRunning.get_future().wait_for(10s);
    owner.addTask(ExecutorOperationSupport::IN, task([&] { count++; }));
    release.set_value();
    ASSERT_TRUE(waitIdle(owner, ExecutorOperationSupport::IN));
    EXPECT_EQ(count.load(), 2);
    EXPECT_EQ(owner.context.executor->submissions(), 1);
    owner.addTask(ExecutorOperationSupport::IN, task([&] { count++; }));
    ASSERT_TRUE(waitIdle(owner, ExecutorOperationSupport::IN));
    EXPECT_EQ(count.load(), 3);
    EXPECT_EQ(owner.context.executor->submissions(), 2);
}

TEST(ExecutorOperationSupportTest, FailingConnectionTaskCompletesUnsuccessfullyAndQueueGoesOn) {
    Owner owner;
    auto conn = std::make_shared<TestConnection>();
    std::shared_ptr<SshConnection> seen;
    auto failing = std::make_shared<ConnTask>(conn, [&] {
        seen = ConnectionBinding::currentConnection();
        throw IOException("broken pipe");
    });
    auto next = std::make_shared<ConnTask>(conn, [] {});
    owner.addTask(ExecutorOperationSupport::EVENTS, failing);
    owner.addTask(ExecutorOperationSupport::EVENTS, nullptr);  // skipped with a WARN
    owner.addTask(ExecutorOperationSupport::EVENTS, next);
    next->waitFor(10000);
    ASSERT_TRUE(next->isDone());
    EXPECT_TRUE(next->isSuccess());
    EXPECT_TRUE(failing->isDone());
    EXPECT_FALSE(failing->isSuccess());
    ASSERT_TRUE(failing->getLastError());
    EXPECT_EQ(exceptionMessage(failing->getLastError()), "broken pipe");
    EXPECT_EQ(seen, conn);
    EXPECT_THROW(ConnectionTaskWrapper(nullptr, [] {}), IllegalArgumentException);
}

// Records the lines that reach it; installed as a connection's own logging context.
class RecordingContext : public LoggerContext {
  public:
    void close() override {}
    bool isLogging(LogLevel level) override { return level == LogLevel::ERROR; }
    void log(LogLevel, std::string_view message, const std::exception* failure,
             std::span<const std::string>) override {
        std::lock_guard g(lock);
        lines.push_back(std::string(message) +
                        (failure ? std::string(" / ") + failure->what() : ""));
    }
    void newline() override {}
    void raw(LogLevel, std::string_view) override {}
    std::mutex lock;
    std::vector<std::string> lines;
};

class LoggingConnection : public TestConnection {
  public:
    LoggerContext* getLoggingContext() const override { return &context; }
    mutable RecordingContext context;
};

TEST(ExecutorOperationSupportTest, TaskFailureIsLoggedToTheConnectionsContext) {
    auto conn = std::make_shared<LoggingConnection>();
    ConnectionTaskWrapper t(conn, [] { throw IOException("reset by peer"); });
    t.run();
    EXPECT_FALSE(t.isSuccess());
    EXPECT_EQ(Log::getCurrentContext(), nullptr);  // unbound again
    std::lock_guard g(conn->context.lock);
    EXPECT_EQ(conn->context.lines,
              (std::vector<std::string>{"Connection task failed with an error / reset by peer"}));
}

TEST(ExecutorOperationSupportTest, WorkerThreadIsUnboundAfterEachTask) {
    auto conn = std::make_shared<TestConnection>();
    ConnectionTaskWrapper t(conn, [&] { EXPECT_EQ(ConnectionBinding::currentConnection(), conn); });
    t.run();
    EXPECT_FALSE(ConnectionBinding::currentConnection());
    EXPECT_TRUE(t.isSuccess());
}

TEST(ExecutorOperationSupportTest, RefusedSubmissionKeepsTheTaskAndLeavesTheQueueIdle) {
    Owner owner;
    owner.context.executor->shutdownNow();
    std::atomic<int> ran{0};
    EXPECT_THROW(owner.addTask(ExecutorOperationSupport::IN, task([&] { ran++; })),
                 RejectedExecutionException);
    EXPECT_FALSE(owner.isRunning(ExecutorOperationSupport::IN));
    EXPECT_EQ(owner.pendingTasks(ExecutorOperationSupport::IN), 1u);
    owner.context.executor->restart();
    owner.addTask(ExecutorOperationSupport::IN, task([&] { ran++; }));
    ASSERT_TRUE(waitIdle(owner, ExecutorOperationSupport::IN));
    EXPECT_EQ(ran.load(), 2);
}

TEST(ExecutorOperationSupportTest, CleanupWithoutRunningQueuesOnlyQueuesTheTask) {
    Owner owner;
    auto conn = std::make_shared<TestConnection>();
    auto cleanup = std::make_shared<ConnTask>(conn, [] {});
    owner.cleanupOperations(cleanup);
    cleanup->waitFor(10000);
    EXPECT_TRUE(cleanup->isSuccess());
    EXPECT_EQ(owner.context.executor->submissions(), 1);
}

TEST(ExecutorOperationSupportTest, CleanupSubmitsOneWaiterPerOwner) {
    Owner owner;
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::promise<void> started;
    for (int32_t q : {ExecutorOperationSupport::IN, ExecutorOperationSupport::OUT}) {
        owner.addTask(q, task([gate] { gate.wait_for(10s); }));
    }
    auto conn = std::make_shared<TestConnection>();
    auto c1 = std::make_shared<ConnTask>(conn, [] {});
    auto c2 = std::make_shared<ConnTask>(conn, [] {});
    owner.cleanupOperations(c1);
    owner.cleanupOperations(c2);
    release.set_value();
    c2->waitFor(10000);
    EXPECT_TRUE(c1->isSuccess());
    EXPECT_TRUE(c2->isSuccess());
    // Two queue runners, one waiter, one events runner (the second clean-up joins its run or
    // starts another).
    EXPECT_GE(owner.context.executor->submissions(), 4);
    EXPECT_LE(owner.context.executor->submissions(), 5);
}

// One producer reuses one packet buffer, as the read path does. Now and then a slow task makes
// the queue busy, so packets that arrive meanwhile must queue while others run in place. Every
// packet must be seen once, in order, with its own bytes: a queued one that still pointed into
// the reused buffer would read a later packet's bytes.
TEST(ExecutorOperationSupportTest, ViewTasksRunInPlaceOrQueueACopyKeepingOrderAndTheirBytes) {
    Owner owner;
    constexpr int kPackets = 400;
    constexpr int kBusyEvery = 16;
    constexpr int kQueuedPerBusy = 4;
    // Room for every copy one busy spell can hold at once.
    PayloadPool pool(kBusyEvery / 2, 1024);
    std::array<std::uint8_t, 64> packet{};
    std::atomic<int> posted{0};
    std::atomic<int> active{0};
    std::atomic<bool> overlapped{false};
    std::mutex seenLock;
    std::vector<int> seen;  // packet numbers, or -1 for bytes that were not the packet's own
    int inPlace = 0;
    int queued = 0;
    auto record = [&](std::span<const std::uint8_t> bytes) {
        if (active.fetch_add(1) != 0) {
            overlapped = true;
        }
        const int number = bytes[0] | (bytes[1] << 8);
        bool own = true;
        for (std::size_t i = 2; i < bytes.size(); ++i) {
            own = own && bytes[i] == static_cast<std::uint8_t>(number + i);
        }
        {
            std::lock_guard g(seenLock);
            seen.push_back(own ? number : -1);
        }
        active.fetch_sub(1);
    };
    for (int n = 0; n < kPackets; ++n) {
        if (n % kBusyEvery == 0) {
            owner.addTask(ExecutorOperationSupport::IN, task([&, n] {
                              // Holds the queue until a few packets had to queue behind it.
                              auto deadline = std::chrono::steady_clock::now() + 10s;
                              while (posted.load() < n + kQueuedPerBusy &&
                                     std::chrono::steady_clock::now() < deadline) {
                                  std::this_thread::yield();
                              }
                          }));
        } else if (n % kBusyEvery == kBusyEvery / 2) {
            // The rest of this spell finds the queue idle and runs in place.
            ASSERT_TRUE(waitIdle(owner, ExecutorOperationSupport::IN));
        }
        packet[0] = static_cast<std::uint8_t>(n);
        packet[1] = static_cast<std::uint8_t>(n >> 8);
        for (std::size_t i = 2; i < packet.size(); ++i) {
            packet[i] = static_cast<std::uint8_t>(n + i);
        }
        const std::span<const std::uint8_t> view(packet);
        owner.runOrAddTask(
            ExecutorOperationSupport::IN,
            [&] {
                ++inPlace;
                record(view);
            },
            [&] {
                ++queued;
                auto run = [&record, bytes = pool.copyOf(view)] { record(bytes.view()); };
                return std::make_shared<OwningConnectionTask<decltype(run)>>(nullptr,
                                                                            std::move(run));
            });
        posted.fetch_add(1);
        // The next packet overwrites this one's bytes.
        packet.fill(0xEE);
    }
    ASSERT_TRUE(waitIdle(owner, ExecutorOperationSupport::IN));
    std::vector<int> expected(kPackets);
    std::iota(expected.begin(), expected.end(), 0);
    {
        std::lock_guard g(seenLock);
        EXPECT_EQ(seen, expected);
    }
    EXPECT_FALSE(overlapped.load());
    EXPECT_GE(queued, kPackets / kBusyEvery * kQueuedPerBusy);
    EXPECT_GE(inPlace, kPackets / 2 - kBusyEvery);
    // Copies come back to the pool: a few buffers serve every queued packet.
    EXPECT_LE(pool.allocations(), std::size_t{kBusyEvery / 2});
    EXPECT_LE(pool.idleBuffers(), std::size_t{kBusyEvery / 2});
}

TEST(ExecutorOperationSupportTest, FailureOfAnInPlaceRunIsLoggedAndTheQueueGoesOn) {
    Owner owner;
    std::atomic<int> after{0};
    owner.runOrAddTask(
        ExecutorOperationSupport::IN,
        [&] {
            owner.runOrAddTask(ExecutorOperationSupport::IN, task([&] { after++; }));
            throw IOException(std::string("in place"));
        },
        [&]() -> std::shared_ptr<Runnable> { return nullptr; });
    EXPECT_EQ(after.load(), 1);
    EXPECT_FALSE(owner.isRunning(ExecutorOperationSupport::IN));
    EXPECT_EQ(owner.context.executor->submissions(), 0);
}

// A thread that must not be held up (a selector) runs the task it was given and nothing else:
// what the queue gathers meanwhile goes to a pool thread, after it and in order.
// The tasks that ran, in order, each with whether it ran on the thread that made the log.
struct RunLog {
    const std::thread::id here = std::this_thread::get_id();
    std::mutex lock;
    std::vector<std::pair<char, bool>> runs;
    void operator()(char name) {
        std::lock_guard g(lock);
        runs.emplace_back(name, std::this_thread::get_id() == here);
    }
};

TEST(ExecutorOperationSupportTest, InAOneTaskScopeOnlyTheGivenTaskRunsInPlace) {
    Owner owner;
    RunLog record;
    {
        const ExecutorOperationSupport::OneTaskScope oneTask;
        EXPECT_TRUE(ExecutorOperationSupport::runsOneTaskOnly());
        owner.runOrAddTask(ExecutorOperationSupport::IN, task([&] {
                               record('a');
                               owner.runOrAddTask(ExecutorOperationSupport::IN,
                                                  task([&] { record('b'); }));
                               owner.addTask(ExecutorOperationSupport::IN, task([&] { record('c'); }));
                           }));
        ASSERT_TRUE(waitIdle(owner, ExecutorOperationSupport::IN));
        EXPECT_EQ(owner.context.executor->submissions(), 1);
        // The in-place form of a view task: the same rule.
        owner.runOrAddTask(
            ExecutorOperationSupport::OUT,
            [&] {
                record('d');
                owner.addTask(ExecutorOperationSupport::OUT, task([&] { record('e'); }));
            },
            [&]() -> std::shared_ptr<Runnable> { return nullptr; });
        ASSERT_TRUE(waitIdle(owner, ExecutorOperationSupport::OUT));
        // Nothing gathered: the queue goes idle without a pool thread.
        owner.runOrAddTask(ExecutorOperationSupport::IN, task([&] { record('f'); }));
        EXPECT_FALSE(owner.isRunning(ExecutorOperationSupport::IN));
        EXPECT_EQ(owner.context.executor->submissions(), 2);
        // A refused hand-off keeps what was gathered for the next task, as addTask does.
        owner.runOrAddTask(ExecutorOperationSupport::IN, task([&] {
                               record('g');
                               owner.context.executor->shutdownNow();
                               owner.addTask(ExecutorOperationSupport::IN, task([&] { record('h'); }));
                           }));
        EXPECT_FALSE(owner.isRunning(ExecutorOperationSupport::IN));
        EXPECT_EQ(owner.pendingTasks(ExecutorOperationSupport::IN), 1u);
        owner.context.executor->restart();
    }
    EXPECT_FALSE(ExecutorOperationSupport::runsOneTaskOnly());
    // Outside the scope this thread drains the queue itself, the kept task first.
    owner.runOrAddTask(ExecutorOperationSupport::IN, task([&] { record('i'); }));
    const std::vector<std::pair<char, bool>> expected{{'a', true},  {'b', false}, {'c', false},
                                                      {'d', true},  {'e', false}, {'f', true},
                                                      {'g', true},  {'h', true},  {'i', true}};
    std::lock_guard g(record.lock);
    EXPECT_EQ(record.runs, expected);
}

// Tasks a refused hand-off left pending keep their turn: a view task then queues its copy
// behind them instead of running its bytes first.
TEST(ExecutorOperationSupportTest, AViewTaskNeverOvertakesTasksARefusedHandOffLeft) {
    Owner owner;
    RunLog record;
    owner.context.executor->shutdownNow();
    EXPECT_ANY_THROW(owner.addTask(ExecutorOperationSupport::IN, task([&] { record('a'); })));
    owner.context.executor->restart();
    owner.runOrAddTask(
        ExecutorOperationSupport::IN, [&] { record('x'); },
        [&] { return task([&] { record('b'); }); });
    ASSERT_TRUE(waitIdle(owner, ExecutorOperationSupport::IN));
    const std::vector<std::pair<char, bool>> expected{{'a', true}, {'b', true}};
    std::lock_guard g(record.lock);
    EXPECT_EQ(record.runs, expected);
}

// A task offered only for an idle queue runs here and nowhere else: never queued behind a
// running task, never before tasks a refused hand-off left pending.
TEST(ExecutorOperationSupportTest, ATaskForAnIdleQueueOnlyRunsHereOrNotAtAll) {
    Owner owner;
    RunLog record;
    const ExecutorOperationSupport::OneTaskScope oneTask;
    // Idle: runs here; what it adds goes to a pool thread after it.
    EXPECT_TRUE(owner.runIfIdle(ExecutorOperationSupport::IN, [&] {
        record('a');
        owner.addTask(ExecutorOperationSupport::IN, task([&] { record('b'); }));
    }));
    ASSERT_TRUE(waitIdle(owner, ExecutorOperationSupport::IN));
    // Busy: dropped, not queued.
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    owner.addTask(ExecutorOperationSupport::IN, task([&, released] {
        record('c');
        started.set_value();
        released.wait_for(10s);
    }));
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(owner.runIfIdle(ExecutorOperationSupport::IN, [&] { record('x'); }));
    release.set_value();
    ASSERT_TRUE(waitIdle(owner, ExecutorOperationSupport::IN));
    // Tasks left by a refused hand-off: not overtaken.
    owner.context.executor->shutdownNow();
    EXPECT_ANY_THROW(owner.addTask(ExecutorOperationSupport::IN, task([&] { record('d'); })));
    EXPECT_FALSE(owner.runIfIdle(ExecutorOperationSupport::IN, [&] { record('y'); }));
    EXPECT_EQ(owner.pendingTasks(ExecutorOperationSupport::IN), 1u);
    owner.context.executor->restart();
    owner.addTask(ExecutorOperationSupport::IN, task([] {}));
    ASSERT_TRUE(waitIdle(owner, ExecutorOperationSupport::IN));
    const std::vector<std::pair<char, bool>> expected{
        {'a', true}, {'b', false}, {'c', false}, {'d', false}};
    std::lock_guard g(record.lock);
    EXPECT_EQ(record.runs, expected);
}

TEST(ExecutorOperationQueuesTest, NamesAreUnique) {
    int32_t a = ExecutorOperationQueues::generateUniqueQueue("test.core.queue.a");
    int32_t b = ExecutorOperationQueues::generateUniqueQueue("test.core.queue.b");
    EXPECT_NE(a, b);
    for (int32_t builtin :
         {ExecutorOperationSupport::IN, ExecutorOperationSupport::OUT,
          ExecutorOperationSupport::EVENTS, ExecutorOperationSupport::CALLBACKS}) {
        EXPECT_NE(a, builtin);
        EXPECT_NE(b, builtin);
    }
    try {
        ExecutorOperationQueues::generateUniqueQueue("ExecutorOperationSupport.events");
        ADD_FAILURE();
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "There is already a queue named ExecutorOperationSupport.events");
    }
}

}  // namespace
}  // namespace tarnwell::ssh
