/*
 * Checks how a future hands its result to listeners and waiters. done() stores the result and then
 * calls the stored listeners in order on the calling thread, while a listener added to a finished
 * future runs inside addFutureListener. Waits can end by completion, by timeout or by a stop
 * request, and the tests tell these apart by elapsed time, exceptions and isDone().
 */
#include "ssh/common/RequestFuture.h"

#include <gtest/gtest.h>

#include <chrono>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {
namespace {

using namespace std::chrono;

struct TestFuture : AbstractRequestFuture {};

TEST(RequestFutureTest, ListenerOnDoneFutureRunsOnceImmediately) {
    TestFuture f;
    f.done(true);
    int calls = 0;
    f.addFutureListener([&](RequestFuture& rf) {
        EXPECT_TRUE(rf.isSuccess());
        calls++;
    });
    EXPECT_EQ(calls, 1);
    f.done(false);
    // A listener that ran at once on adding was not stored, so a later done() does not call it
    // again.
    EXPECT_EQ(calls, 1);
}

TEST(RequestFutureTest, DoneIsRepeatableAndCallsStoredListenersAgain) {
    TestFuture f;
    std::vector<bool> seen;
    f.addFutureListener([&](RequestFuture& rf) { seen.push_back(rf.isSuccess()); });
    f.done(true);
    f.done(false);
    // Each done() replaces the result, and the listener sees the value of the call that triggered
    // it.
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    EXPECT_TRUE(f.isDone());
    EXPECT_FALSE(f.isSuccess());
}

TEST(RequestFutureTest, FailingListenerReachesTheCallerAndStopsTheLaterOnes) {
    TestFuture f;
    std::vector<int> called;
    f.addFutureListener([&](RequestFuture&) { called.push_back(1); });
    f.addFutureListener([&](RequestFuture&) {
        called.push_back(2);
        throw IOException("second");
    });
    f.addFutureListener([&](RequestFuture&) { called.push_back(3); });
    try {
        f.done(true);
        ADD_FAILURE() << "the listener's failure did not reach done()";
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "second");
    }
    // The third listener is skipped, but the result was already set before the listeners ran, so
    // the future still counts as done and successful.
    EXPECT_EQ(called, (std::vector<int>{1, 2}));
    EXPECT_TRUE(f.isDone());
    EXPECT_TRUE(f.isSuccess());
    // The future is usable afterwards: a waiter returns at once and a listener added now runs
    // at once, its failure reaching the caller of addFutureListener.
    f.waitFor(5000);
    EXPECT_THROW(f.addFutureListener([](RequestFuture&) { throw IOException("late"); }),
                 IOException);
}

TEST(RequestFutureTest, TimedWaitPasses) {
    struct Case {
        int64_t timeout;
        milliseconds atLeast;
        milliseconds below;
    };
    // Zero and negative wait one 10 ms pass; a positive timeout ends about 10 ms early.
    const Case cases[] = {{0, 9ms, 2000ms}, {-5, 9ms, 2000ms}, {60, 45ms, 2000ms}};
    for (const auto& c : cases) {
        TestFuture f;
        auto start = steady_clock::now();
        f.waitFor(c.timeout);
        auto took = steady_clock::now() - start;
        EXPECT_GE(took, c.atLeast) << c.timeout;
        EXPECT_LT(took, c.below) << c.timeout;
        // A timeout is not an error: waitFor returns normally and the caller has to ask isDone().
        EXPECT_FALSE(f.isDone());
    }
    TestFuture done;
    done.done(true);
    // Adding this timeout to the current time would pass the range of the clock's counter.
    done.waitFor(INT64_MAX);  // no overflow of the deadline
    auto start = steady_clock::now();
    done.waitFor(5000);
    EXPECT_LT(steady_clock::now() - start, 1000ms);
}

TEST(RequestFutureTest, StopRequestInterruptsWaits) {
    TestFuture f;
    std::stop_source stop;
    // The stop is requested before the waits begin, so they must notice a token that is already
    // stopped.
    stop.request_stop();
    EXPECT_THROW(f.waitFor(milliseconds(5000), stop.get_token()), InterruptedException);
    EXPECT_THROW(f.waitIndefinitely(stop.get_token()), InterruptedException);
    // Unlike the two waits above, waitForever does not throw on a stop; it returns the future
    // still not done.
    EXPECT_FALSE(f.waitForever(stop.get_token()).isDone());
}

TEST(RequestFutureTest, FailureCauseAndCancelFlag) {
    TestFuture f;
    EXPECT_FALSE(f.getFailureCause());
    f.setFailureCause(std::make_exception_ptr(IOException("x")));
    f.setCancelled(true);
    EXPECT_TRUE(f.getFailureCause());
    EXPECT_TRUE(f.isCancelled());
}

}  // namespace
}  // namespace tarnwell::ssh
