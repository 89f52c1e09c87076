#include "ssh/transport/CachedThreadPool.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "ssh/common/Exceptions.h"
#include "ssh/common/ThreadNames.h"
#include "ssh/transport/EngineTestSupport.h"

namespace tarnwell::ssh {
namespace {

using test::waitUntil;

// Tasks that wait for each other need a worker each: the pool grows instead of queueing.
TEST(CachedThreadPool, GrowsWhenEveryWorkerIsBusy) {
    CachedThreadPool pool;
    std::latch all(3);
    std::mutex mutex;
    std::set<std::string> names;
    std::vector<std::shared_ptr<TaskHandle>> handles;
    for (int i = 0; i < 3; ++i) {
        handles.push_back(pool.submit([&] {
            {
                std::lock_guard lock(mutex);
                names.insert(ThreadNames::current());
            }
            all.arrive_and_wait();
        }));
    }
    for (auto& handle : handles) {
        EXPECT_TRUE(handle->waitFor(std::chrono::seconds(5)));
    }
    const std::string prefix = "pool-" + std::to_string(pool.getPoolNumber()) + "-thread-";
    EXPECT_EQ(names, (std::set<std::string>{prefix + "1", prefix + "2", prefix + "3"}));
    EXPECT_EQ(pool.getWorkerCount(), 3u);
}

TEST(CachedThreadPool, ReusesIdleWorkersAndShrinksAfterKeepAlive) {
    CachedThreadPool pool(std::chrono::milliseconds(200));
    ASSERT_TRUE(pool.submit([] {})->waitFor(std::chrono::seconds(5)));
    ASSERT_TRUE(waitUntil([&] { return pool.getIdleWorkerCount() == 1; }));
    ASSERT_TRUE(pool.submit([] {})->waitFor(std::chrono::seconds(5)));
    EXPECT_EQ(pool.getWorkerCount(), 1u);
    EXPECT_TRUE(waitUntil([&] { return pool.getWorkerCount() == 0; }));
}

// The worker that went idle last takes the next task, so a steady trickle of tasks keeps one
// worker busy and lets the others reach their keep-alive.
TEST(CachedThreadPool, TheLastWorkerToGoIdleTakesTheNextTask) {
    CachedThreadPool pool;
    std::latch started(3);
    std::array<std::promise<void>, 3> release;
    std::array<std::string, 3> names;
    std::vector<std::shared_ptr<TaskHandle>> handles;
    for (std::size_t i = 0; i < 3; ++i) {
        handles.push_back(pool.submit([&, i, done = release[i].get_future().share()] {
            names[i] = ThreadNames::current();
            started.count_down();
            done.wait();
        }));
    }
    started.wait();
    // Idle in the order 2, 0, 1.
    for (const std::size_t i : {2u, 0u, 1u}) {
        const std::size_t before = pool.getIdleWorkerCount();
        release[i].set_value();
        ASSERT_TRUE(waitUntil([&] { return pool.getIdleWorkerCount() == before + 1; }));
    }
    // Back to idle after each task, it is again the last to go idle.
    for (int round = 0; round < 3; ++round) {
        std::string ran;
        ASSERT_TRUE(
            pool.submit([&] { ran = ThreadNames::current(); })->waitFor(std::chrono::seconds(5)));
        EXPECT_EQ(ran, names[1]);
        ASSERT_TRUE(waitUntil([&] { return pool.getIdleWorkerCount() == 3; }));
    }
    EXPECT_EQ(pool.getWorkerCount(), 3u);
}

// Submitters racing workers that go idle, take tasks and end at their keep-alive: every task
// runs once and every handle is done.
TEST(CachedThreadPool, RacingSubmittersLoseNoTask) {
    CachedThreadPool pool(std::chrono::milliseconds(1));
    constexpr int kThreads = 6, kTasks = 2000;
    std::atomic<int> ran{0};
    std::vector<std::thread> submitters;
    std::atomic<bool> allDone{true};
    for (int t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&, t] {
            std::vector<std::shared_ptr<TaskHandle>> handles;
            for (int i = 0; i < kTasks; ++i) {
                handles.push_back(pool.submit([&] { ran.fetch_add(1); }));
                if ((i + t) % 97 == 0) {
                    // Now and then the workers run dry and some end.
                    std::this_thread::yield();
                    handles.back()->waitFor(std::chrono::seconds(5));
                }
            }
            for (auto& handle : handles) {
                if (!handle->waitFor(std::chrono::seconds(20))) {
                    allDone = false;
                }
            }
        });
    }
    for (auto& s : submitters) {
        s.join();
    }
    EXPECT_TRUE(allDone.load());
    EXPECT_EQ(ran.load(), kThreads * kTasks);
    EXPECT_TRUE(waitUntil([&] { return pool.getWorkerCount() == 0; }));
}

TEST(CachedThreadPool, ShutdownStopsRunningTasksAndRefusesNewOnes) {
    CachedThreadPool pool;
    std::atomic<bool> started{false};
    auto handle = pool.submit([&] {
        started = true;
        auto stop = CachedThreadPool::currentStopToken();
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait_for(lock, stop, std::chrono::seconds(20), [] { return false; });
    });
    ASSERT_TRUE(waitUntil([&] { return started.load(); }));
    pool.shutdownNow();
    EXPECT_TRUE(pool.isShutdown());
    EXPECT_TRUE(handle->waitFor(std::chrono::seconds(5)));
    EXPECT_THROW(pool.submit([] {}), RejectedExecutionException);
    EXPECT_TRUE(pool.awaitTermination(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tarnwell::ssh
