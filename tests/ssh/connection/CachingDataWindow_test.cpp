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
        std::size_t k = cache.get(std::span<std::uint8_t>(chunk.data(), std::min(chunk.size(), n - done)));
        for (std::size_t i = 0; i < k; ++i) {
            ASSERT_EQ(chunk[i], static_cast<std::uint8_t>((from + done + i) * 7)) << from + done + i;
        }
        done += k;
    }
}

TEST(CachingDataWindowTest, AnEmptiedCacheHandsBackThePagesABurstTouched) {
    CachingDataWindow cache(16 * MiB, nullptr);
    putPattern(cache, 0, 12 * MiB);
    EXPECT_GE(cache.residentBytes(), 11 * MiB);
    getPattern(cache, 0, 12 * MiB);
    EXPECT_LE(cache.residentBytes(), CachingDataWindow::KEEP_RESIDENT + 64 * 1024);

    // Wrapped around the end, then emptied: the same; the data stays intact throughout.
    putPattern(cache, 0, 10 * MiB);
    getPattern(cache, 0, 9 * MiB);
    putPattern(cache, 10 * MiB, 12 * MiB);
    getPattern(cache, 9 * MiB, 13 * MiB);
    EXPECT_EQ(cache.remaining(), 0u);
    EXPECT_LE(cache.residentBytes(), CachingDataWindow::KEEP_RESIDENT + 64 * 1024);

    // Small exchanges stay in the kept pages and release nothing.
    for (int i = 0; i < 100; ++i) {
        putPattern(cache, i, 1000);
        getPattern(cache, i, 1000);
    }
    EXPECT_LE(cache.residentBytes(), CachingDataWindow::KEEP_RESIDENT + 64 * 1024);
}

}  // namespace
}  // namespace tarnwell::ssh
