#include "ssh/transport/CachedThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <set>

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
