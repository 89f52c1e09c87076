#include "ssh/connection/CachingDataWindow.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tarnwell::ssh {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

// Writes n bytes of a counting pattern that starts at `from`.
void putPattern(CachingDataWindow& cache, std::size_t from, std::size_t n) {
    std::vector<std::uint8_t> chunk(32 * 1024);
    for (std::size_t done = 0; done < n;) {
        std::size_t k = std::min(chunk.size(), n - done);
        for (std::size_t i = 0; i < k; ++i) {
            chunk[i] = static_cast<std::uint8_t>((from + done + i) * 7);
        }
        cache.put(std::span<const std::uint8_t>(chunk.data(), k));
        done += k;
    }
}
void getPattern(CachingDataWindow& cache, std::size_t from, std::size_t n) {
    std::vector<std::uint8_t> chunk(40 * 1024);
    for (std::size_t done = 0; done < n;) {
        std::size_t k =
            cache.get(std::span<std::uint8_t>(chunk.data(), std::min(chunk.size(), n - done)));
        for (std::size_t i = 0; i < k; ++i) {
            ASSERT_EQ(chunk[i], static_cast<std::uint8_t>((from + done + i) * 7))
                << from + done + i;
        }
        done += k;
    }
}

// A cache holds memory only for what waits in it: a burst takes chunks as it comes, an emptied
// cache holds none; data stays intact and in order across chunk boundaries and wraps.
TEST(CachingDataWindowTest, MemoryFollowsWhatWaits) {
    constexpr std::size_t chunk = CachingDataWindow::CHUNK_SIZE;
    CachingDataWindow cache(16 * MiB, nullptr);
    EXPECT_EQ(cache.residentBytes(), 0u);
    putPattern(cache, 0, 1000);
    EXPECT_EQ(cache.residentBytes(), chunk);
    getPattern(cache, 0, 1000);
    EXPECT_EQ(cache.residentBytes(), 0u);

    putPattern(cache, 0, 12 * MiB);
    EXPECT_GE(cache.residentBytes(), 12 * MiB);
    EXPECT_LE(cache.residentBytes(), 12 * MiB + chunk);
    getPattern(cache, 0, 11 * MiB);
    EXPECT_LE(cache.residentBytes(), 1 * MiB + 2 * chunk);
    // Put while the front is read: the chunks between stay in order.
    putPattern(cache, 12 * MiB, 3 * MiB + 777);
    getPattern(cache, 11 * MiB, 4 * MiB + 777);
    EXPECT_EQ(cache.remaining(), 0u);
    EXPECT_EQ(cache.residentBytes(), 0u);

    // A full cache takes no more than its capacity, whatever its chunks could hold.
    CachingDataWindow small(chunk + 10, nullptr);
    std::vector<std::uint8_t> room;
    bool end = false;
    const std::size_t filled = small.fillFrom(
        [&](std::span<std::uint8_t> r) {
            room.insert(room.end(), r.begin(), r.end());
            return static_cast<long>(r.size());
        },
        end);
    EXPECT_EQ(filled, chunk + 10);
    EXPECT_EQ(small.freeRoom(), 0u);
    EXPECT_EQ(small.residentBytes(), 2 * chunk);
}

// A source that fills the cache is not read again for each little piece taken: the fills pause
// until half the cache is free, and the skip that frees it says so.
TEST(CachingDataWindowTest, AFullCachePausesItsFillsUntilHalfIsFree) {
    CachingDataWindow cache(1000, nullptr);
    bool end = false;
    const auto source = [](std::span<std::uint8_t> room) { return static_cast<long>(room.size()); };
    EXPECT_EQ(cache.fillFrom(source, end), 1000u);
    EXPECT_TRUE(cache.fillPaused());
    EXPECT_FALSE(cache.skip(100));
    EXPECT_TRUE(cache.fillPaused());
    EXPECT_TRUE(cache.skip(400));
    EXPECT_FALSE(cache.fillPaused());
    EXPECT_EQ(cache.fillFrom(source, end), 500u);
}

}  // namespace
}  // namespace tarnwell::ssh
