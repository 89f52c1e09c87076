/*
 * Drives the idle timer with a hand-moved millisecond clock, so no test has to sleep. The tests
 * build a manager, move the clock forward and call service(), which calls idle() on listeners that
 * were inactive long enough. Call counts, isTracked() and size() then show who was called and who
 * is still registered. Time counts from registration or from the last reset(), so the order of
 * these calls and the clock steps decides the result.
 */
#include "ssh/transport/IdleStateManager.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarnwell::ssh {
namespace {

// The returned clock holds a pointer to this object, so the FakeClock must be declared before the
// manager and must not move.
struct FakeClock {
    std::int64_t now = 1'000'000;
    IdleStateManager::Clock clock() {
        return [this] { return now; };
    }
};

// The count rises before onIdle runs, so a listener that throws is counted too. The default answer
// false keeps it registered.
struct Listener : IdleStateListener {
    std::function<bool()> onIdle = [] { return false; };
    int calls = 0;
    bool idle() override {
        ++calls;
        return onIdle();
    }
};

// Whether one service pass calls idle(), by the idle settings and the time without activity.
TEST(IdleStateManager, CallsIdleAfterPeriodTimesEventsWholeSeconds) {
    struct Case {
        int period;
        int events;
        std::int64_t inactiveMs;
        bool called;
    };
    // The threshold is period x events x 1000 ms: 2 x 3 gives 6000, so 5999 is too early and 6000
    // is enough.
    const Case cases[] = {
        {1, 1, 999, false},  {1, 1, 1000, true}, {1, 1, 5000, true},
        {2, 3, 5999, false}, {2, 3, 6000, true}, {2, 3, 6999, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.period << "x" << c.events << " " << c.inactiveMs);
        FakeClock fake;
        IdleStateManager manager(c.period, c.events, fake.clock());
        auto listener = std::make_shared<Listener>();
        manager.registerListener(listener);
        fake.now += c.inactiveMs;
        manager.service();
        // One pass gives one call at most, even after 5000 ms, which is five whole periods.
        EXPECT_EQ(listener->calls, c.called ? 1 : 0);
    }
}

TEST(IdleStateManager, ReadyAtFirstThenEveryPeriod) {
    FakeClock fake;
    IdleStateManager manager(2, 1, fake.clock());
    EXPECT_TRUE(manager.isReady());
    // This pass starts the period at 1,000,000, so the manager is ready again at 1,002,000 and not
    // a millisecond earlier.
    manager.service();
    EXPECT_FALSE(manager.isReady());
    fake.now += 1999;
    EXPECT_FALSE(manager.isReady());
    fake.now += 1;
    EXPECT_TRUE(manager.isReady());
}

TEST(IdleStateManager, ResetRestartsTheTimerOnlyForTrackedListeners) {
    FakeClock fake;
    IdleStateManager manager(1, 1, fake.clock());
    auto tracked = std::make_shared<Listener>();
    auto stranger = std::make_shared<Listener>();
    manager.registerListener(tracked);
    fake.now += 1500;
    // Without this reset the 1500 ms already passed would exceed the 1000 ms threshold and the
    // next pass would call idle().
    manager.reset(tracked.get());
    manager.reset(stranger.get());
    EXPECT_FALSE(manager.isTracked(stranger.get()));
    manager.service();
    EXPECT_EQ(tracked->calls, 0);
    fake.now += 1000;
    manager.service();
    EXPECT_EQ(tracked->calls, 1);
}

TEST(IdleStateManager, IdleReturningTrueDropsTheListener) {
    FakeClock fake;
    IdleStateManager manager(1, 1, fake.clock());
    auto finished = std::make_shared<Listener>();
    finished->onIdle = [] { return true; };
    auto staying = std::make_shared<Listener>();
    manager.registerListener(finished);
    manager.registerListener(staying);
    fake.now += 1000;
    manager.service();
    EXPECT_FALSE(manager.isTracked(finished.get()));
    EXPECT_TRUE(manager.isTracked(staying.get()));
}

// A remove() from within idle() on the servicing thread does nothing; the listener leaves
// only by returning true.
TEST(IdleStateManager, RemoveFromWithinIdleIsIgnored) {
    FakeClock fake;
    IdleStateManager manager(1, 1, fake.clock());
    auto listener = std::make_shared<Listener>();
    listener->onIdle = [&] {
        manager.remove(listener.get());
        return false;
    };
    manager.registerListener(listener);
    fake.now += 1000;
    manager.service();
    EXPECT_TRUE(manager.isTracked(listener.get()));
    manager.remove(listener.get());
    EXPECT_FALSE(manager.isTracked(listener.get()));
}

TEST(IdleStateManager, AFailingListenerEndsThePassAndReachesTheCaller) {
    FakeClock fake;
    IdleStateManager manager(1, 1, fake.clock());
    auto failing = std::make_shared<Listener>();
    failing->onIdle = []() -> bool { throw std::runtime_error("boom"); };
    manager.registerListener(failing);
    fake.now += 1000;
    EXPECT_THROW(manager.service(), std::runtime_error);
    // Servicing ended with the failure: remove works again.
    manager.remove(failing.get());
    EXPECT_EQ(manager.size(), 0u);
}

TEST(IdleStateManager, DestroyedListenersDropOut) {
    FakeClock fake;
    IdleStateManager manager(1, 1, fake.clock());
    // The only owner is a temporary that dies with this statement, so size() reaches 0 only if the
    // manager does not keep listeners alive.
    manager.registerListener(std::make_shared<Listener>());
    fake.now += 1000;
    manager.service();
    EXPECT_EQ(manager.size(), 0u);
}

}  // namespace
}  // namespace tarnwell::ssh
