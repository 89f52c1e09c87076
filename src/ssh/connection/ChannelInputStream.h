#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <stop_token>

namespace tarnwell::ssh {

class CachingDataWindow;
class ChannelNG;

// A blocking stream over one receive cache of a channel. Reading takes bytes out of the cache
// (charging the channel's window) and lets the channel re-open its window when it has fallen
// to its minimum. Bytes already cached are always delivered before the end is reported; the
// end comes once the cache is empty and the stream is closed, the channel is closing or the
// peer's EOF has been delivered. Owned by its channel; any thread may read.
class ChannelInputStream {
  public:
    ChannelInputStream(ChannelNG& channel, CachingDataWindow& cache) noexcept
        : channel_(channel), cache_(cache) {}

    // Up to dest.size() bytes, or -1 at the end. Waits without a limit (it still wakes when the
    // channel closes or the peer's EOF arrives).
    int read(std::span<std::uint8_t> dest);
    // The same with a deadline and a stop token: SshException reason 21 "Timeout waiting for
    // channel data after <n> ms" when nothing arrived in time, InterruptedException "The thread
    // was interrupted" when a stop was requested.
    int read(std::span<std::uint8_t> dest, std::chrono::milliseconds timeout,
             std::stop_token stop = {});
    int read(std::uint8_t* dest, int offset, int length) {
        return read(std::span<std::uint8_t>(dest + offset, static_cast<std::size_t>(length)));
    }
    // What is cached now, up to dest.size() bytes, without waiting: the count, 0 when nothing is
    // cached yet, -1 at the end.
    int readNow(std::span<std::uint8_t> dest);
    // One byte as 0..255, or -1.
    int read();
    // The unread count; IOException "Stream closed." once closed.
    std::size_t available() const;
    // Closes the stream and its cache (not the channel).
    void close();
    bool isClosed() const noexcept { return closed_.load(std::memory_order_acquire); }

  private:
    // Under the cache's lock, with the cache empty.
    bool endedLocked() const;
    // After bytes were taken: re-opens the channel's window once it has fallen to its minimum.
    void afterRead();
    int readImpl(std::span<std::uint8_t> dest, const std::chrono::steady_clock::time_point* deadline,
                 std::stop_token stop, std::chrono::milliseconds timeout);
    // With `lock` holding the cache's lock and the cache empty: offers this thread to the
    // transport until `until` (see ChannelNG::pumpInput), the lock released meanwhile; true when
    // it was taken (whatever arrived), false when the caller is to wait on the cache as usual.
    // What arrived is taken into dest before the socket goes back (`taken` bytes, the window
    // adjusted for them), as far as the cache had it then.
    bool pumpFor(std::unique_lock<std::mutex>& lock, const std::stop_token& stop,
                 std::chrono::steady_clock::time_point until, std::span<std::uint8_t> dest,
                 std::size_t& taken);

    ChannelNG& channel_;
    CachingDataWindow& cache_;
    std::atomic<bool> closed_{false};
};

}  // namespace tarnwell::ssh
