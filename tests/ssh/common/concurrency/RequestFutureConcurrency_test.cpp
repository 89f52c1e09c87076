/*
 * Exercises the handover between a thread that completes a request future and the threads or
 * listeners that depend on it. The tests cover timed and untimed waits, a listener that throws, a
 * listener added while done() runs, and a listener that uses futures itself. Threads share the
 * future through a shared_ptr, while counters and flags are locals captured by reference, so each
 * test joins its threads before it returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ssh/common/Exceptions.h"
#include "ssh/common/RequestFuture.h"

namespace tarnwell::ssh {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

struct TestFuture : AbstractRequestFuture {};

struct Nested : RequestFutureListener {
    explicit Nested(std::atomic<bool>& flag) : flag_(flag) {}
    void complete(RequestFuture&) override { flag_ = true; }
    std::atomic<bool>& flag_;
};

TEST(RequestFutureConcurrencyTest, TimedWaiterReturnsPromptlyAfterDone) {
    auto f = std::make_shared<TestFuture>();
    std::thread completer([f] {
        std::this_thread::sleep_for(20ms);
        f->done(false);
    });
    auto start = steady_clock::now();
    f->waitFor(INT64_MAX);  // the largest timeout still ends on completion
    auto took = steady_clock::now() - start;
    completer.join();
    EXPECT_TRUE(f->isDone());
    EXPECT_FALSE(f->isSuccess());
    EXPECT_LT(took, 2000ms);
}

TEST(RequestFutureConcurrencyTest, ManyWaitersAllWokenEvenWhenAListenerThrows) {
    auto f = std::make_shared<TestFuture>();
    // The exception has to come out of done() below without costing a waiter its wake-up: the four
    // even-numbered threads wait without a limit, so their join would hang.
    f->addFutureListener([](RequestFuture&) { throw IOException("listener failed"); });
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 8; ++i) {
        waiters.emplace_back([f, &woken, i] {
            if (i % 2) {
                f->waitFor(10000);
            } else {
                f->waitForever();
            }
            if (f->isDone()) {
                woken++;
            }
        });
    }
    std::this_thread::sleep_for(10ms);
    EXPECT_THROW(f->done(true), IOException);
    for (auto& w : waiters) {
        w.join();
    }
    EXPECT_EQ(woken.load(), 8);
}

TEST(RequestFutureConcurrencyTest, ListenerRacingDoneIsCalledExactlyOnce) {
    // Either thread may win a round. If the listener comes first, done() has to call it; if done()
    // comes first, adding it has to call it. Many rounds make both orders likely.
    for (int round = 0; round < 200; ++round) {
        auto f = std::make_shared<TestFuture>();
        std::atomic<int> calls{0};
        std::thread adder(
            [f, &calls] { f->addFutureListener([&calls](RequestFuture&) { calls++; }); });
        std::thread completer([f] { f->done(true); });
        adder.join();
        completer.join();
        ASSERT_EQ(calls.load(), 1) << "round " << round;
    }
}

TEST(RequestFutureConcurrencyTest, ListenerMayWaitOnAnotherFutureAndAddListeners) {
    // Listeners run outside the lock, so a listener can use the future it was called for.
    auto a = std::make_shared<TestFuture>();
    auto b = std::make_shared<TestFuture>();
    std::atomic<bool> nested{false};
    a->addFutureListener([&](RequestFuture& rf) {
        rf.addFutureListener(std::make_shared<Nested>(nested));
        b->done(rf.isSuccess());
    });
    std::thread t([a] { a->done(true); });
    b->waitFor(5000);
    // The listener completes b before done() on a has returned, so only the join makes it certain
    // that the nested listener has had its turn.
    t.join();
    EXPECT_TRUE(b->isSuccess());
    EXPECT_TRUE(nested.load());
}

}  // namespace
}  // namespace tarnwell::ssh
