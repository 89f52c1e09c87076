/*
 * Races eight threads for the same policy type on one fresh PolicyStore and checks that they all
 * receive the same object, built by a single constructor call.
 */
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "ssh/common/Policy.h"

namespace tarnwell::ssh {
namespace {

struct CountedPolicy : Policy {
    CountedPolicy() { constructed++; }
    static inline std::atomic<int> constructed{0};
};

TEST(PolicyStoreConcurrencyTest, ConcurrentFirstRequestsYieldOneObject) {
    PolicyStore store;
    // No thread asks the store before all eight have arrived, which makes the first lookups
    // overlap.
    std::latch start(8);
    std::vector<std::shared_ptr<CountedPolicy>> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            got[size_t(i)] = store.getPolicy<CountedPolicy>();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (auto& p : got) {
        EXPECT_EQ(p, got[0]);
    }
    EXPECT_EQ(CountedPolicy::constructed.load(), 1);
}

}  // namespace
}  // namespace tarnwell::ssh
