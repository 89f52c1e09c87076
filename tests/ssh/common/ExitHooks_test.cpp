/*
 * Checks that exit hooks run side by side, run once, hold to a time bound, and also run when the
 * process ends by a signal or by std::exit. The first three tests each build their own
 * ExitHookRegistry and call runAll themselves. The last two go through the static ExitHooks, which
 * ends the process, so they run it in death-test children.
 */
#include "ssh/common/ExitHooks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <latch>

namespace tarnwell::ssh {
namespace {

using namespace std::chrono_literals;

TEST(ExitHooksTest, HooksRunSideBySide) {
    ExitHookRegistry reg;
    // Each hook waits for the other: only a side-by-side run lets both finish.
    auto both = std::make_shared<std::latch>(2);
    std::atomic<int> ran{0};
    for (int i = 0; i < 2; ++i) {
        reg.add("hook", [both, &ran] {
            both->arrive_and_wait();
            ran++;
        });
    }
    EXPECT_TRUE(reg.runAll(5s));
    EXPECT_EQ(ran.load(), 2);
}

TEST(ExitHooksTest, RemovalOnlyBeforeExitBegins) {
    ExitHookRegistry reg;
    std::atomic<int> ran{0};
    auto a = reg.add("a", [&] { ran += 1; });
    auto b = reg.add("b", [&] { ran += 10; });
    EXPECT_TRUE(reg.remove(a));
    EXPECT_FALSE(reg.remove(a));
    // The second remove of the same handle finds nothing, so only b is left.
    EXPECT_EQ(reg.size(), 1u);
    EXPECT_TRUE(reg.runAll(5s));
    // Only b's 10 may be counted: a 1 would mean a removed hook ran, a 100 that a late one did.
    EXPECT_EQ(ran.load(), 10);
    EXPECT_TRUE(reg.hasStarted());
    EXPECT_FALSE(reg.remove(b));
    // Once the run has begun, add registers nothing and returns 0 instead of a handle.
    EXPECT_EQ(reg.add("late", [&] { ran += 100; }), 0u);
    EXPECT_TRUE(reg.runAll(5s));  // second call runs nothing again
    EXPECT_EQ(ran.load(), 10);
}

TEST(ExitHooksTest, BoundedJoinAndFailingHookDoNotStopOthers) {
    ExitHookRegistry reg;
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> gate = release->get_future().share();
    std::atomic<bool> quickRan{false};
    // The future is captured by value because this hook can still be waiting after runAll has
    // given up on it.
    reg.add("stuck", [gate] { gate.wait_for(10s); });
    reg.add("thrower", [] { throw std::runtime_error("boom"); });
    reg.add("quick", [&] { quickRan = true; });
    auto start = std::chrono::steady_clock::now();
    // The stuck hook would wait 10 s, so the 200 ms bound passes first and runAll reports false.
    EXPECT_FALSE(reg.runAll(200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(quickRan.load());
    release->set_value();
}

TEST(ExitHooksDeathTest, SignalRunsHooksThenExitsWithSignalCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child pauses for ever after raising the signal, so exit code 143 (128 + 15) can only
    // come from the signal handling.
    EXPECT_EXIT(
        {
            ExitHooks::install();
            ExitHooks::add("t", [] { std::fprintf(stderr, "hook ran\n"); });
            ::raise(SIGTERM);
            for (;;) {
                ::pause();
            }
        },
        testing::ExitedWithCode(128 + SIGTERM), "hook ran");
}

TEST(ExitHooksDeathTest, NormalExitRunsHooks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ExitHooks::install();
            ExitHooks::add("t", [] { std::fprintf(stderr, "normal hook ran\n"); });
            std::exit(3);
        },
        testing::ExitedWithCode(3), "normal hook ran");
}

}  // namespace
}  // namespace tarnwell::ssh
