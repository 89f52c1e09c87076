#include "ssh/common/ExecutorOperationSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/LoggerContext.h"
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
