#include "ssh/common/PayloadPool.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwell::ssh {
namespace {

TEST(PayloadPoolTest, ReturnedBuffersAreReusedUpToTheCapAndLargeOnesAreFreed) {
    PayloadPool pool(2, 256);
    const std::vector<std::uint8_t> small(200, 7);
    const std::vector<std::uint8_t> large(300, 9);
    {
        auto a = pool.copyOf(small);
        auto b = pool.copyOf(small);
        auto c = pool.copyOf(small);
        EXPECT_EQ(std::vector<std::uint8_t>(a.view().begin(), a.view().end()), small);
        EXPECT_EQ(pool.allocations(), 3u);
    }
    // Only two of the three are kept.
    EXPECT_EQ(pool.idleBuffers(), 2u);
    {
        auto a = pool.copyOf(small);
        auto b = pool.copyOf(std::vector<std::uint8_t>(10, 1));
        EXPECT_EQ(b.view().size(), 10u);
        EXPECT_EQ(b.view()[9], 1);
        EXPECT_EQ(pool.allocations(), 3u);
        // A reused buffer grows past the kept capacity and is freed on return.
        auto c = pool.copyOf(large);
        EXPECT_EQ(std::vector<std::uint8_t>(c.view().begin(), c.view().end()), large);
        EXPECT_EQ(pool.allocations(), 4u);
    }
    EXPECT_EQ(pool.idleBuffers(), 2u);
    EXPECT_EQ(pool.copies(), 6u);

    // A reused buffer that must grow for the bytes counts as an allocation.
    PayloadPool growing(1, 1024);
    { auto a = growing.copyOf(std::vector<std::uint8_t>(10, 1)); }
    { auto a = growing.copyOf(small); }
    EXPECT_EQ(growing.allocations(), 2u);
    EXPECT_EQ(growing.copies(), 2u);

    // A moved-from buffer gives nothing back twice.
    PayloadPool one(4, 256);
    {
        auto a = one.copyOf(small);
        auto b = std::move(a);
        PayloadPool::Buffer c;
        c = std::move(b);
        EXPECT_EQ(c.view().size(), small.size());
    }
    EXPECT_EQ(one.idleBuffers(), 1u);
}

}  // namespace
}  // namespace tarnwell::ssh
