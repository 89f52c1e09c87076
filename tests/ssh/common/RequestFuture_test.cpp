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
    EXPECT_EQ(calls, 1);
}

TEST(RequestFutureTest, DoneIsRepeatableAndCallsStoredListenersAgain) {
    TestFuture f;
    std::vector<bool> seen;
    f.addFutureListener([&](RequestFuture& rf) { seen.push_back(rf.isSuccess()); });
    f.done(true);
    f.done(false);
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    EXPECT_TRUE(f.isDone());
    EXPECT_FALSE(f.isSuccess());
}

TEST(RequestFutureTest, EveryListenerRunsAndTheFirstFailureIsRethrown) {
    TestFuture f;
    int after = 0;
    f.addFutureListener([](RequestFuture&) { throw IOException("first"); });
    f.addFutureListener([](RequestFuture&) { throw IOException("second"); });
    f.addFutureListener([&](RequestFuture&) { after++; });
    try {
        f.done(true);
        ADD_FAILURE();
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_EQ(after, 1);
    EXPECT_TRUE(f.isDone());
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
        EXPECT_FALSE(f.isDone());
    }
    TestFuture done;
    done.done(true);
    done.waitFor(INT64_MAX);  // no overflow of the deadline
    auto start = steady_clock::now();
    done.waitFor(5000);
    EXPECT_LT(steady_clock::now() - start, 1000ms);
}

TEST(RequestFutureTest, StopRequestInterruptsWaits) {
    TestFuture f;
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(f.waitFor(milliseconds(5000), stop.get_token()), InterruptedException);
    EXPECT_THROW(f.waitIndefinitely(stop.get_token()), InterruptedException);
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
