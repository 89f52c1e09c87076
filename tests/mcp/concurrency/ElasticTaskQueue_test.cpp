/*
 * Drives a worker pool through growth, its upper limit and both forms of shutdown. Latches hold
 * tasks inside their workers so that thread counts can be checked at known moments, and atomics
 * written by the tasks tell afterwards which of them ran. The tasks capture the test's locals by
 * reference, so those must outlive the tasks that use them.
 */
#include "mcp/ElasticTaskQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>

namespace tarnwell::mcp {
namespace {

using namespace std::chrono_literals;

TEST(ElasticTaskQueueTest, GrowsWhileTasksHoldTheirWorkersAndShrinksAfter) {
    ElasticTaskQueue queue(2, 8, 50ms);
    EXPECT_EQ(queue.threadCount(), 2u);
    std::latch running(6);
    std::latch release(1);
    for (int i = 0; i < 6; ++i) {
        queue.enqueue([&] {
            running.count_down();
            release.wait();
        });
    }
    running.wait();  // six tasks block at once: the pool grew to hold them all
    EXPECT_GE(queue.threadCount(), 6u);
    release.count_down();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Workers leave some time after their tasks end, so the count is polled; the deadline turns a
    // pool that stays large into a failure instead of a hang.
    while (queue.threadCount() > 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(queue.threadCount(), 2u);
}

TEST(ElasticTaskQueueTest, NeverExceedsItsMaximumAndShutdownRunsWhatIsQueued) {
    std::atomic<int> done{0};
    std::atomic<int> concurrent{0};
    std::atomic<int> peak{0};
    {
        ElasticTaskQueue queue(1, 3);
        for (int i = 0; i < 30; ++i) {
            queue.enqueue([&] {
                const int now = concurrent.fetch_add(1) + 1;
                int seen = peak.load();
                // A failed exchange reloads seen, so the loop ends once peak holds now or
                // something higher from another task.
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(1ms);
                concurrent.fetch_sub(1);
                done.fetch_add(1);
            });
        }
        EXPECT_LE(queue.threadCount(), 3u);
        queue.shutdown();
        EXPECT_EQ(done.load(), 30);
        queue.enqueue([&] { done.fetch_add(100); });  // after shutdown: dropped
    }
    EXPECT_EQ(done.load(), 30);
    EXPECT_LE(peak.load(), 3);
}

TEST(ElasticTaskQueueTest, ABoundedShutdownLeavesAStuckTaskAndDropsTheQueuedOnes) {
    std::latch release(1);
    std::atomic<int> ran{0};
    // With one worker at most, the stuck task occupies the whole pool.
    auto queue = std::make_unique<ElasticTaskQueue>(1, 1);
    std::latch running(1);
    queue->enqueue([&] {
        running.count_down();
        release.wait();
        ran.fetch_add(1);
    });
    running.wait();
    queue->enqueue([&] { ran.fetch_add(100); });  // waits behind the stuck one
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue->shutdown(50ms));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_FALSE(queue->enqueue([&] { ran.fetch_add(1000); }));
    queue.reset();  // the detached worker keeps what it needs
    release.count_down();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (ran.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(20ms);
    // Each task adds a different amount, so the sum tells what ran: 1 is the stuck task alone, 101
    // would include the queued one and 1001 the one enqueued after shutdown.
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace tarnwell::mcp
