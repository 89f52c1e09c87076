/*
 * Uses an eventfd's counter as a wake-up flag: notify adds one, and drain reads the whole count
 * and resets it, so several notifies before a drain make one wake-up.
 */
#include "ssh/common/WakeSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

namespace {
int openEventFd() {
    // Non-blocking mode lets drain return at once when nothing is pending.
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        throw IOException(std::string("eventfd: ") + std::strerror(errno));
    }
    return fd;
}
}  // namespace

WakeSignal::WakeSignal() : fd_(openEventFd()) {}

const std::shared_ptr<WakeSignal>& WakeSignal::forThisThread() noexcept {
    thread_local const std::shared_ptr<WakeSignal> signal = []() -> std::shared_ptr<WakeSignal> {
        try {
            return std::make_shared<WakeSignal>();
        } catch (const std::exception&) {
            // The initialiser runs once per thread, so a failure is remembered: the thread gets
            // null from then on, without another try.
            return nullptr;
        }
    }();
    return signal;
}

WakeSignal::~WakeSignal() { ::close(fd_); }

void WakeSignal::notify() noexcept {
    const std::uint64_t one = 1;
    // The result can be ignored: a full counter refuses the write, but then a wake-up is already
    // pending.
    [[maybe_unused]] auto r = ::write(fd_, &one, sizeof one);
}

bool WakeSignal::drain() noexcept {
    std::uint64_t count = 0;
    return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
}

}  // namespace tarnwell::ssh
