/*
 * Measures resident memory after calls and trims the allocator when it has risen too far above a
 * moving baseline. start() sets the baseline; after() decides whether to look and leaves the work
 * to lookLocked(), which runs under mutex_.
 */
#include "mcp/FreedMemoryBound.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace tarnwell::mcp {

void FreedMemoryBound::start() {
    std::lock_guard lock(mutex_);
    baseline_ = residentBytes();
    lastLook_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void FreedMemoryBound::after(bool large) {
    const auto now = Clock::now().time_since_epoch().count();
    if (!large && now - lastLook_.load(std::memory_order_relaxed) < LOOK_EVERY.count()) {
        return;
    }
    // A look asked for while another thread looks is done by that thread once it is through, so
    // that no large call goes unlooked at.
    wanted_.store(true, std::memory_order_release);
    // The outer condition is tested after the lock is released: a thread that set wanted_ after
    // the last exchange but still found the mutex taken has already left, and its look would
    // otherwise be lost.
    do {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock) {
            return;
        }
        while (wanted_.exchange(false, std::memory_order_acq_rel)) {
            lookLocked();
        }
    } while (wanted_.load(std::memory_order_acquire));
}

void FreedMemoryBound::lookLocked() {
    lastLook_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    const std::size_t resident = residentBytes();
    if (resident == 0) {
        return;
    }
    // With a baseline of 100 MiB, 130 MiB is left alone and 133 MiB is trimmed; a reading below
    // the baseline pulls it down.
    if (resident <= baseline_ + KEPT) {
        baseline_ = std::min(baseline_, resident);
        return;
    }
    ::malloc_trim(0);
    baseline_ = residentBytes();
}

std::size_t FreedMemoryBound::residentBytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) {
        return 0;
    }
    text[n] = '\0';
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) {
        return 0;
    }
    // statm counts pages: 12000 resident pages of 4096 bytes give 49152000.
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace tarnwell::mcp
