/*
 * Checks how a receiver that sees only a span of a pooled payload can take over the whole buffer
 * instead of copying it. A Lent object offers the buffer on its own thread for its scope, and
 * take() moves it out with the span's offset. The tests go through refusals, one successful take
 * and nested lendings in that order, since a take empties the owner.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "ssh/common/PayloadPool.h"
#include "ssh/transport/Service.h"

namespace tarnwell::ssh {
namespace {

using Lent = Service::LentPayload;

std::vector<std::uint8_t> numbered(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    return bytes;
}

// Only bytes lent on this thread can be taken, only a part lying within them, and only once.
TEST(LentPayloadTest, TakesOnlyAPartOfTheBytesLentOnThisThreadAndOnlyOnce) {
    PayloadPool pool(4, 1024);
    auto lentBytes = pool.copyOf(numbered(100));
    const auto whole = lentBytes.view();
    const auto elsewhere = numbered(100);
    struct Case {
        const char* name;
        std::span<const std::uint8_t> part;
    };
    // The other buffer holds equal bytes, so the span's address must decide, not its content.
    const Case refused[] = {
        {"bytes of another buffer", std::span<const std::uint8_t>(elsewhere).subspan(10, 20)},
        {"nothing", whole.subspan(10, 0)},
    };

    EXPECT_FALSE(Lent::take(whole.subspan(10, 20))) << "nothing lent";
    {
        Lent lend(lentBytes);
        for (const auto& c : refused) {
            EXPECT_FALSE(Lent::take(c.part)) << c.name;
        }
        bool seenOnOtherThread = true;
        // The join keeps the lending in force while the other thread tries, and makes its result
        // readable afterwards.
        std::thread([&] {
            seenOnOtherThread = Lent::take(whole.subspan(10, 20)).has_value();
        }).join();
        EXPECT_FALSE(seenOnOtherThread);
        EXPECT_EQ(lentBytes.view().data(), whole.data()) << "a refusal leaves the owner";

        auto taken = Lent::take(whole.subspan(10, 20));
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->offset, 10u);
        const auto part = taken->bytes.view().subspan(taken->offset, 20);
        // Both buffers were filled alike, so bytes 10 to 29 of the untouched one are the expected
        // content.
        EXPECT_EQ(std::vector<std::uint8_t>(part.begin(), part.end()),
                  std::vector<std::uint8_t>(elsewhere.begin() + 10, elsewhere.begin() + 30));
        EXPECT_TRUE(lentBytes.view().empty());
        EXPECT_FALSE(Lent::take(whole.subspan(10, 20))) << "taken twice";
    }
    EXPECT_EQ(pool.idleBuffers(), 1u) << "the taken copy went back to its pool once";

    // An inner lending hides the outer one until it ends.
    auto outer = pool.copyOf(numbered(50));
    auto inner = pool.copyOf(numbered(50));
    const auto outerPart = outer.view().subspan(1, 2);
    {
        Lent lendOuter(outer);
        {
            Lent lendInner(inner);
            EXPECT_FALSE(Lent::take(outerPart));
        }
        EXPECT_TRUE(Lent::take(outerPart));
    }
    // The inner buffer was never taken and still has its bytes; only the end of its lending causes
    // the refusal.
    EXPECT_FALSE(Lent::take(inner.view().subspan(1, 2))) << "nothing lent after both ended";
}

}  // namespace
}  // namespace tarnwell::ssh
