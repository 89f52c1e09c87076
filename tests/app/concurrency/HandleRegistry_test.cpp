// The handle registry from many threads at once, as HTTP sessions use it.
#include "app/core/HandleRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tarnwell::app {
namespace {

// Counts its closes instead of setting a flag, because a flag would hide a second close. The
// counter is atomic since several threads may close tunnels at once.
struct CountingTunnel : ssh::ForwardingHandle {
    void close() override { closes.fetch_add(1); }
    std::atomic<int> closes{0};
};

struct Channel : ssh::SessionChannelNG {
    void close() override { closed = true; }
    bool isClosed() const override { return closed; }
    std::atomic<bool> closed{false};
};

// Six threads walk the same ids while a seventh closes the whole registry, so the tunnels are
// contested; the snapshots add readers during the removals.
TEST(HandleRegistryConcurrencyTest, EachHandleIsClosedExactlyOnce) {
    HandleRegistry registry;
    std::vector<std::shared_ptr<CountingTunnel>> tunnels;
    std::vector<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        tunnels.push_back(std::make_shared<CountingTunnel>());
        ids.push_back(registry.put(tunnels.back()));
    }
    std::atomic<int> wins{0};
    {
        // The block's end destroys the threads and thereby joins them, so the counts below are
        // final.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&] {
                for (const auto& id : ids) {
                    if (registry.closeAndRemove(HandleKind::TUNNEL, id)) {
                        wins.fetch_add(1);
                    }
                    registry.snapshot();
                }
            });
        }
        threads.emplace_back([&] { registry.close(); });
    }
    for (const auto& t : tunnels) {
        EXPECT_EQ(t->closes.load(), 1);
    }
    // Fewer than 200 wins are fine: the registry's own close may take tunnels that no thread then
    // wins.
    EXPECT_LE(wins.load(), 200);
    EXPECT_TRUE(registry.snapshot()["tunnel"].empty());
}

TEST(HandleRegistryConcurrencyTest, RegistrationsDuringACloseDoNotSurviveIt) {
    HandleRegistry registry;
    std::atomic<bool> closing{false};
    std::vector<std::shared_ptr<Channel>> channels;
    for (int i = 0; i < 100; ++i) {
        channels.push_back(std::make_shared<Channel>());
    }
    std::jthread registrar([&] {
        for (auto& c : channels) {
            registry.registerShell(c, std::string("ssh-x"), true);
            registry.shell("shell-unknown");
        }
        // Set after the last registration, so the closer keeps running alongside all of them.
        closing = true;
    });
    std::jthread closer([&] {
        while (!closing) {
            registry.closeSsh("ssh-x");
        }
    });
    registrar.join();
    closer.join();
    // Catches shells registered after the last closeSsh. Whichever close met a channel, it must
    // end up closed.
    registry.close();
    for (const auto& c : channels) {
        EXPECT_TRUE(c->closed);
    }
    EXPECT_TRUE(registry.snapshot()["shell"].empty());
}

}  // namespace
}  // namespace tarnwell::app
