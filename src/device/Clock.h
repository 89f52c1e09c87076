#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

namespace tarnwell::device {

// The wall clock of the device client, in milliseconds since the Unix epoch. Tests replace it to
// put a token at an exact distance from its expiry.
using Clock = std::function<std::int64_t()>;

inline std::int64_t systemMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The clock, or the system clock when it is empty.
inline std::int64_t nowMillis(const Clock& clock) { return clock ? clock() : systemMillis(); }

// Whole seconds (rounded down, also before the epoch).
inline std::int64_t toSeconds(std::int64_t millis) {
    return millis / 1000 - ((millis % 1000 != 0 && millis < 0) ? 1 : 0);
}

// The expiry of a lifetime the service named, from nowSeconds: a huge or negative lifetime
// saturates at the 64-bit bounds instead of wrapping.
inline std::int64_t expiryAfter(std::int64_t nowSeconds, std::int64_t lifetimeSeconds) {
    std::int64_t expiresAt = 0;
    if (__builtin_add_overflow(nowSeconds, lifetimeSeconds, &expiresAt)) {
        return lifetimeSeconds > 0 ? std::numeric_limits<std::int64_t>::max()
                                   : std::numeric_limits<std::int64_t>::min();
    }
    return expiresAt;
}

}  // namespace tarnwell::device
