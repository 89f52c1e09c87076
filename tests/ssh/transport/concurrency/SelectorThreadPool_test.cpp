#include "ssh/transport/SelectorThreadPool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "ssh/common/Properties.h"
#include "ssh/transport/EngineTestSupport.h"
#include "ssh/transport/SocketChannel.h"
#include "ssh/transport/SocketHandler.h"

namespace tarnwell::ssh {
namespace {

using test::waitUntil;

struct TestKind : SelectorThreadImpl {
    std::string getName() override { return "TEST"; }
    void processSelectionKey(const std::shared_ptr<SelectionKey>&, SelectorThread&) override {}
};

// Socket pairs whose one end is registered to give threads a load.
struct Channels {
    std::shared_ptr<SocketChannel> make() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        peers.push_back(fds[1]);
        auto channel = SocketChannel::adopt(fds[0]);
        kept.push_back(channel);
        return channel;
    }
    ~Channels() {
        for (int fd : peers) {
            ::close(fd);
        }
    }
    std::vector<int> peers;
    std::vector<std::shared_ptr<SocketChannel>> kept;
};

// Runs an operation on the thread and waits for it.
bool runOn(SelectorThread& thread) {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    thread.addSelectorOperation([done] { done->set_value(); });
    return ran.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

TEST(SelectorThreadPool, PermanentThreadsAreNumberedAndNamed) {
    auto pool = SelectorThreadPool::create(std::make_shared<TestKind>(), 2, 1000, 1, 1);
    auto threads = pool->threads();
    ASSERT_EQ(threads.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(threads[static_cast<std::size_t>(i)]->getNumber(), i + 1);
        EXPECT_TRUE(threads[static_cast<std::size_t>(i)]->isPermanent());
        EXPECT_EQ(threads[static_cast<std::size_t>(i)]->getName(), "TEST-" + std::to_string(i + 1));
    }
    pool->shutdown();
    EXPECT_TRUE(pool->threads().empty());
    EXPECT_TRUE(threads[0]->hasEnded());
}

// The thread chosen for a new channel, by the loads of the threads (10 places each).
TEST(SelectorThreadPool, ChoosesByLoad) {
    struct Case {
        std::vector<int> loads;
        int chosen;  // 1-based thread number; 0: a new thread
    };
    const Case cases[] = {
        {{6, 3}, 2}, {{3, 3}, 1}, {{3, 0, 7}, 2}, {{0, 0}, 1}, {{9, 10}, 1}, {{10, 10}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.loads));
        const int n = static_cast<int>(c.loads.size());
        auto pool = SelectorThreadPool::create(std::make_shared<TestKind>(), n, 10, 1, 1);
        Channels channels;
        auto threads = pool->threads();
        for (int t = 0; t < n; ++t) {
            for (int k = 0; k < c.loads[static_cast<std::size_t>(t)]; ++k) {
                ASSERT_TRUE(threads[static_cast<std::size_t>(t)]->registerChannel(
                    channels.make(), OP_READ, nullptr));
            }
            // Let the registrations settle into the selector, so no load is caught in transit
            // (a load read meanwhile may count one twice).
            auto& thread = *threads[static_cast<std::size_t>(t)];
            const auto expected = static_cast<std::size_t>(c.loads[static_cast<std::size_t>(t)]);
            ASSERT_TRUE(waitUntil([&] {
                return thread.getSelector()->keyCount() == expected &&
                       thread.getThreadLoad() == static_cast<int>(expected);
            })) << thread.getThreadLoad();
        }
        auto chosen = pool->selectNextThread();
        if (c.chosen == 0) {
            EXPECT_EQ(chosen->getNumber(), n + 1);
            EXPECT_FALSE(chosen->isPermanent());
            EXPECT_EQ(pool->threads().size(), static_cast<std::size_t>(n + 1));
        } else {
            EXPECT_EQ(chosen->getNumber(), c.chosen);
        }
        pool->shutdown();
    }
}

// The load never misses a registration on its way from the queue to the selector, or a full
// thread would look as if it had room, or an empty one be taken for idle.
TEST(SelectorThread, LoadCountsARegistrationOnItsWayToTheSelector) {
    auto pool = SelectorThreadPool::create(std::make_shared<TestKind>(), 1, 1000, 1, 1);
    auto thread = pool->threads()[0];
    Channels channels;
    constexpr int total = 200;
    std::atomic<int> queued{0};
    std::atomic<int> shortfall{0};
    std::thread sampler([&] {
        int worst = 0;
        while (queued.load() < total) {
            const int before = queued.load();
            worst = std::max(worst, before - thread->getThreadLoad());
        }
        shortfall = worst;
    });
    for (int i = 0; i < total; ++i) {
        EXPECT_TRUE(thread->registerChannel(channels.make(), OP_READ, nullptr));
        ++queued;
        if (i % 8 == 0) {
            std::this_thread::yield();
        }
    }
    sampler.join();
    EXPECT_EQ(shortfall.load(), 0) << "the load fell short of the queued registrations";
    EXPECT_TRUE(waitUntil([&] { return thread->getSelector()->keyCount() == total; }));
    EXPECT_EQ(thread->getThreadLoad(), total);
    pool->shutdown();
}

TEST(SelectorThreadPool, WithoutPermanentThreadsStartsEmpty) {
    auto pool = SelectorThreadPool::create(std::make_shared<TestKind>(), 0, 10, 1, 1);
    EXPECT_TRUE(pool->threads().empty());
    Channels channels;
    pool->registerChannel(channels.make(), OP_ACCEPT, nullptr);
    EXPECT_TRUE(pool->threads().empty());
    auto thread = pool->selectNextThread();
    EXPECT_FALSE(thread->isPermanent());
    EXPECT_EQ(thread->getNumber(), 1);
    pool->shutdown();
}

// A temporary thread ends itself once it has nothing to watch, and from the moment it decides
// so it refuses registrations instead of dropping them.
TEST(SelectorThreadPool, TemporaryThreadEndsWhenEmptyAndRefusesAfterwards) {
    auto pool = SelectorThreadPool::create(std::make_shared<TestKind>(), 1, 1, 1, 1);
    Channels channels;
    ASSERT_TRUE(pool->threads()[0]->registerChannel(channels.make(), OP_READ, nullptr));
    auto temporary = pool->selectNextThread();
    ASSERT_FALSE(temporary->isPermanent());
    auto channel = channels.make();
    ASSERT_TRUE(temporary->registerChannel(channel, OP_READ, nullptr));
    ASSERT_TRUE(waitUntil([&] { return temporary->getSelector()->keyCount() == 1; }));
    channel->close();
    EXPECT_TRUE(waitUntil([&] { return temporary->hasEnded(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(temporary->isAccepting());
    EXPECT_FALSE(temporary->registerChannel(channels.make(), OP_READ, nullptr));
    EXPECT_EQ(pool->threads().size(), 1u);
    pool->shutdown();
}

TEST(SelectorThreadPool, PermanentThreadIsReplacedWhenItsLoopEnds) {
    auto pool = SelectorThreadPool::create(std::make_shared<TestKind>(), 1, 10, 1, 1);
    auto first = pool->threads()[0];
    first->flagShutdown();
    ASSERT_TRUE(waitUntil([&] {
        auto threads = pool->threads();
        return threads.size() == 1 && threads[0] != first;
    }));
    auto replacement = pool->threads()[0];
    EXPECT_TRUE(replacement->isPermanent());
    EXPECT_EQ(replacement->getNumber(), 1);
    EXPECT_TRUE(waitUntil([&] { return first->hasEnded(); }));
    pool->shutdown();
    EXPECT_TRUE(pool->threads().empty());
}

// A shutdown flagged while the loop is still starting ends it all the same. Many threads are
// flagged at once, most of them before or while their loop begins.
TEST(SelectorThread, ShutdownFlaggedAsTheLoopStartsEndsIt) {
    auto kind = std::make_shared<TestKind>();
    for (int round = 0; round < 4; ++round) {
        std::vector<std::shared_ptr<SelectorThread>> threads;
        for (int i = 0; i < 50; ++i) {
            auto thread = std::make_shared<SelectorThread>(std::weak_ptr<SelectorThreadPool>(), kind,
                                                           true, 10, i + 1, 1, 1, &Selector::open);
            thread->start();
            if (i % 2 == 0) {
                std::this_thread::yield();
            }
            thread->flagShutdown();
            threads.push_back(std::move(thread));
        }
        for (const auto& thread : threads) {
            EXPECT_TRUE(waitUntil([&] { return thread->hasEnded(); }, std::chrono::seconds(5)))
                << "round " << round << ", " << thread->getName();
        }
    }
}

TEST(SelectorThreadPool, ShutdownReturnsOnceTheLoopHasFinished) {
    auto pool = SelectorThreadPool::create(std::make_shared<TestKind>(), 1, 10, 1, 1);
    auto thread = pool->threads()[0];
    Channels channels;
    auto channel = channels.make();
    ASSERT_TRUE(thread->registerChannel(channel, OP_READ, nullptr));
    ASSERT_TRUE(runOn(*thread));
    pool->shutdown();
    EXPECT_TRUE(thread->hasEnded());
    EXPECT_FALSE(channel->isOpen());
    EXPECT_FALSE(thread->addSelectorOperation([] {}));
}

TEST(SelectorThread, RegistrationOfAChannelClosedMeanwhileIsDropped) {
    struct Listener : SelectorRegistrationListener {
        std::atomic<int> completed{0};
        void registrationCompleted(const std::shared_ptr<SelectableChannel>&,
                                   const std::shared_ptr<SelectionKey>&, SelectorThread&) override {
            ++completed;
        }
    };
    auto pool = SelectorThreadPool::create(std::make_shared<TestKind>(), 1, 10, 1, 1);
    auto thread = pool->threads()[0];
    Channels channels;
    auto listener = std::make_shared<Listener>();
    auto closed = channels.make();
    closed->close();
    ASSERT_TRUE(thread->registerChannel(closed, OP_READ, listener));
    ASSERT_TRUE(thread->registerChannel(channels.make(), OP_READ, listener));
    ASSERT_TRUE(runOn(*thread));
    ASSERT_TRUE(waitUntil([&] { return listener->completed.load() == 1; }));
    EXPECT_EQ(thread->getThreadLoad(), 1);
    pool->shutdown();
}

struct CountingFactory {
    std::shared_ptr<std::atomic<int>> opened = std::make_shared<std::atomic<int>>(0);
    SelectorFactory factory() {
        return [opened = opened] {
            ++*opened;
            return Selector::open();
        };
    }
};

struct KeyAware : SelectionKeyAware {
    std::mutex mutex;
    std::shared_ptr<SelectionKey> key;
    void setSelectionKey(const std::shared_ptr<SelectionKey>& k) override {
        std::lock_guard lock(mutex);
        key = k;
    }
};

TEST(EmptySelectCounter, TheEleventhQuickEmptySelectAsksForANewSelector) {
    EmptySelectCounter counter;
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(counter.record(0, 99));
    }
    EXPECT_TRUE(counter.record(0, 0));
    // The re-open does not reset the count: the next quick one asks again.
    EXPECT_TRUE(counter.record(0, 5));
    // A slow empty select, or one that found something, starts again.
    EXPECT_FALSE(counter.record(0, 100));
    EXPECT_EQ(counter.count(), 0);
    for (int i = 0; i < 10; ++i) {
        counter.record(0, 1);
    }
    EXPECT_FALSE(counter.record(1, 1));
    EXPECT_EQ(counter.count(), 0);
}

// With the work-around on, a burst of wake-ups re-opens the selector and carries every
// registration over; without it the selector is never re-opened.
TEST(SelectorThread, EmptySelectWorkaroundReopensTheSelector) {
    for (const bool workaround : {true, false}) {
        SCOPED_TRACE(workaround);
        if (workaround) {
            Properties::set("tarnwell.workaroundEpollBug", "TRUE");
        }
        CountingFactory counting;
        auto pool = SelectorThreadPool::create(std::make_shared<TestKind>(), 1, 10, 1, 1,
                                               counting.factory());
        auto thread = pool->threads()[0];
        Channels channels;
        auto aware = std::make_shared<KeyAware>();
        ASSERT_TRUE(thread->registerChannel(channels.make(), OP_READ, aware));
        ASSERT_TRUE(runOn(*thread));
        Properties::remove("tarnwell.workaroundEpollBug");
        ASSERT_TRUE(waitUntil([&] { return thread->getThreadLoad() == 1; }));
        for (int i = 0; i < 60; ++i) {
            ASSERT_TRUE(runOn(*thread));
        }
        if (workaround) {
            EXPECT_GT(counting.opened->load(), 1);
            EXPECT_EQ(thread->getThreadLoad(), 1);
            std::lock_guard lock(aware->mutex);
            ASSERT_TRUE(aware->key);
            EXPECT_TRUE(aware->key->isValid());
        } else {
            EXPECT_EQ(counting.opened->load(), 1);
        }
        pool->shutdown();
    }
}

// A worker re-arms read interest itself while the selector waits, and races the key's cancel and
// the channel's close: the re-arm reaches the live registration only, so a new channel that gets
// the same descriptor number is still reported (a stale re-arm would have taken its slot).
TEST(Selector, KeysReArmedFromAnotherThreadReportAgainAndNeverOutliveTheirRegistration) {
    auto selector = Selector::open();
    auto attachment = std::make_shared<SelectorAttachment>();
    const std::uint8_t byte = 1;
    std::uint8_t sink[16];
    for (int round = 0; round < 200; ++round) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        auto channel = SocketChannel::adopt(fds[0]);
        auto key = selector->registerChannel(channel, OP_READ, attachment);
        ASSERT_EQ(::write(fds[1], &byte, 1), 1);
        ASSERT_EQ(selector->select(5000), 1);
        key->interestOps(0);
        ASSERT_EQ(channel->read(sink), 1);

        // Re-armed from another thread while this one waits in select.
        std::thread rearm([&] { key->interestOps(OP_READ); });
        ASSERT_EQ(::write(fds[1], &byte, 1), 1);
        int selected = 0;
        for (int i = 0; i < 100 && selected == 0; ++i) {
            selected = selector->select(50);
        }
        rearm.join();
        ASSERT_EQ(selected, 1) << "round " << round;
        ASSERT_EQ(channel->read(sink), 1);

        // Held for a task: interest added meanwhile is kept, not armed, until the task re-arms.
        ASSERT_EQ(::write(fds[1], &byte, 1), 1);
        ASSERT_EQ(selector->select(5000), 1);
        key->hold();
        std::thread([&] { key->addInterest(OP_READ | OP_WRITE); }).join();
        EXPECT_EQ(key->interestOps(), OP_READ | OP_WRITE);
        EXPECT_EQ(selector->select(0), 0);
        EXPECT_EQ(selector->select(0), 0);
        key->interestOps(OP_READ);
        ASSERT_EQ(selector->select(5000), 1);
        ASSERT_EQ(channel->read(sink), 1);

        // A worker keeps re-arming while the channel closes and a new one takes its number.
        std::atomic<bool> stop{false};
        std::thread worker([&] {
            while (!stop.load()) {
                key->interestOps(OP_READ);
                key->interestOps(0);
            }
        });
        channel->close();
        selector->select(0);
        ::close(fds[1]);
        int next[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, next), 0);
        auto reused = SocketChannel::adopt(next[0]);
        auto fresh = selector->registerChannel(reused, OP_READ, attachment);
        ASSERT_EQ(::write(next[1], &byte, 1), 1);
        selected = 0;
        for (int i = 0; i < 100 && selected == 0; ++i) {
            selected = selector->select(50);
        }
        stop = true;
        worker.join();
        ASSERT_EQ(selected, 1) << "round " << round;
        EXPECT_EQ(selector->selectedKeys()[0], fresh);
        EXPECT_FALSE(key->isValid());
        reused->close();
        selector->select(0);
        ::close(next[1]);
    }
    selector->close();
}

}  // namespace
}  // namespace tarnwell::ssh
