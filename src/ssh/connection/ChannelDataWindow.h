#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ssh/common/UnsignedInteger32.h"

namespace tarnwell::ssh {

// The flow-control window of one direction of one channel (RFC 4254 section 5.2): the bytes
// the sending side may still send, the size it is re-opened to, the level below which it is
// re-opened, and the largest data payload of one message. Arithmetic stays within uint32: a
// charge below 0 or an adjustment to 2^32 or more fails with NumberFormatException and changes
// nothing. Every operation holds the object's own lock; any thread.
class ChannelDataWindow {
  public:
    // maxPacket is kept as the peer sent it (uint32; RFC 4254 allows 2^31 and more).
    ChannelDataWindow(UnsignedInteger32 initial, UnsignedInteger32 maximum,
                      UnsignedInteger32 minimum, std::int64_t maxPacket)
        : space_(initial.longValue()),
          maximum_(maximum.longValue()),
          minimum_(minimum.longValue()),
          maxPacket_(maxPacket) {}

    std::int64_t getWindowSpace() const {
        std::lock_guard lock(lock_);
        return space_.load(std::memory_order_relaxed);
    }
    // The space without the lock, for diagnostic lines (which may be written by a thread that
    // holds it): it may be a moment old.
    std::int64_t peekWindowSpace() const noexcept { return space_.load(std::memory_order_relaxed); }
    std::int64_t getMaximumWindowSpace() const noexcept { return maximum_; }
    std::int64_t getMinimumWindowSpace() const noexcept { return minimum_; }
    std::int64_t getMaximumPacketSize() const noexcept { return maxPacket_; }

    // Space minus count.
    void consume(std::int64_t count) {
        std::lock_guard lock(lock_);
        space_.store(UnsignedInteger32::deduct(UnsignedInteger32(space_.load()), count).longValue(),
                     std::memory_order_relaxed);
    }
    // Space plus count; the new space.
    std::int64_t adjust(std::int64_t count) {
        std::lock_guard lock(lock_);
        const std::int64_t space =
            UnsignedInteger32::add(UnsignedInteger32(space_.load()), UnsignedInteger32(count))
                .longValue();
        space_.store(space, std::memory_order_relaxed);
        return space;
    }
    // Takes at most `wanted` bytes of space, and returns what it took.
    std::int64_t take(std::int64_t wanted) {
        std::lock_guard lock(lock_);
        const std::int64_t space = space_.load(std::memory_order_relaxed);
        const std::int64_t n = wanted < space ? wanted : space;
        space_.store(space - (n < 0 ? 0 : n), std::memory_order_relaxed);
        return n < 0 ? 0 : n;
    }
    // Takes exactly `wanted` bytes of space when there is that much; false, nothing taken,
    // otherwise.
    bool takeAll(std::int64_t wanted) {
        std::lock_guard lock(lock_);
        const std::int64_t space = space_.load(std::memory_order_relaxed);
        if (wanted < 0 || wanted > space) {
            return false;
        }
        space_.store(space - wanted, std::memory_order_relaxed);
        return true;
    }
    bool isAdjustRequired() const {
        std::lock_guard lock(lock_);
        return space_.load(std::memory_order_relaxed) < minimum_;
    }

    // The lock, for callers that must read and change the window as one step.
    std::mutex& mutex() const noexcept { return lock_; }
    // Under mutex() only.
    std::int64_t spaceLocked() const noexcept { return space_.load(std::memory_order_relaxed); }
    void setSpaceLocked(std::int64_t space) noexcept {
        space_.store(space, std::memory_order_relaxed);
    }

  private:
    mutable std::mutex lock_;
    // Changed under lock_ only; atomic so that peekWindowSpace may read it without.
    std::atomic<std::int64_t> space_;
    const std::int64_t maximum_;
    const std::int64_t minimum_;
    const std::int64_t maxPacket_;
};

}  // namespace tarnwell::ssh
