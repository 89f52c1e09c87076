#include "ssh/connection/ChannelInputStream.h"

#include <mutex>
#include <optional>
#include <thread>

#include "ssh/common/DeferredWrites.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/common/WakeSignal.h"
#include "ssh/connection/CachingDataWindow.h"
#include "ssh/connection/ChannelNG.h"

namespace tarnwell::ssh {

int ChannelInputStream::read(std::span<std::uint8_t> dest) {
    return readImpl(dest, nullptr, {}, {});
}

int ChannelInputStream::read(std::span<std::uint8_t> dest, std::chrono::milliseconds timeout,
                             std::stop_token stop) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    return readImpl(dest, &deadline, std::move(stop), timeout);
}

int ChannelInputStream::read() {
    std::uint8_t b = 0;
    const int n = read(std::span<std::uint8_t>(&b, 1));
    if (n < 1) {
        return -1;
    }
    Log::trace("Read returning {}", int(b));
    return b;
}

int ChannelInputStream::readImpl(std::span<std::uint8_t> dest,
                                 const std::chrono::steady_clock::time_point* deadline,
                                 std::stop_token stop, std::chrono::milliseconds timeout) {
    if (dest.empty()) {
        return 0;
    }
    std::size_t n = 0;
    std::optional<ChannelWaitGuard> waiting;  // only when the read has to wait
    bool pumped = false;
    {
        std::unique_lock lock(cache_.lock_);
        auto ended = [this] { return endedLocked(); };
        while (cache_.size_ == 0 || cache_.reading_) {
            // A put that began before the end still lands first.
            if (cache_.size_ == 0 && !cache_.writing_ && ended()) {
                return -1;
            }
            if (stop.stop_requested()) {
                throw InterruptedException(std::string("The thread was interrupted"));
            }
            auto step = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
            if (deadline != nullptr) {
                if (std::chrono::steady_clock::now() >= *deadline) {
                    throw SshException("Timeout waiting for channel data after " +
                                           std::to_string(timeout.count()) + " ms",
                                       SshException::CHANNEL_READ_TIMEOUT);
                }
                step = std::min(step, *deadline);
            }
            if (!waiting) {
                waiting.emplace(channel_.channelWait());
            }
            if (!pumped) {
                // Once per read: this thread waits on the socket itself when the transport lets
                // it, rather than sleeping here while the selector thread wakes for the data and
                // then wakes this thread.
                pumped = true;
                if (pumpFor(lock, stop, step, dest, n)) {
                    if (n > 0) {
                        return static_cast<int>(n);
                    }
                    continue;
                }
            }
            // Woken by data, the peer's EOF, the channel's close, the stream's close or a stop.
            ++cache_.readersWaiting_;
            cache_.cv_->wait_until(lock, stop, step, [&] {
                return !cache_.reading_ &&
                       (cache_.size_ > 0 || (!cache_.writing_ && ended()));
            });
            --cache_.readersWaiting_;
        }
        n = cache_.takeLocked(lock, dest);
    }
    afterRead();
    return static_cast<int>(n);
}

bool ChannelInputStream::pumpFor(std::unique_lock<std::mutex>& lock, const std::stop_token& stop,
                                 std::chrono::steady_clock::time_point until,
                                 std::span<std::uint8_t> dest, std::size_t& taken) {
    // A full packet of a bulk flow.
    constexpr std::size_t kBulk = 16 * 1024;
    const auto& signal = WakeSignal::forThisThread();
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!signal || wait.count() <= 0) {
        return false;
    }
    if (cache_.pump_) {
        return false;  // another reader of this stream waits on the socket already
    }
    cache_.pump_ = signal;
    cache_.pumpThread_ = std::this_thread::get_id();
    cache_.beginDirectLocked(dest);
    lock.unlock();
    bool pumped = false;
    {
        std::stop_callback onStop(stop, [&signal] { signal->notify(); });
        // Read without the cache's lock: only decides when to stop waiting on the socket; the
        // caller looks again under the lock. Bulk data (a full packet or more) is gathered while
        // more follows at once, up to what was asked for or half the cache, and while the peer
        // still has window for another packet; less is handed over as soon as it is here.
        const std::size_t enough = std::min(dest.size(), cache_.capacity() / 2);
        auto want = [this, &stop, enough](std::size_t& lowWater) {
            if (stop.stop_requested() || isClosed() || channel_.isRemoteEOF() ||
                channel_.getState() == ChannelNG::CHANNEL_CLOSING || !cache_.isOpen()) {
                return PumpWant::Done;
            }
            // Filled on this thread only, so read here without the lock.
            const std::size_t unread = cache_.remaining() + cache_.directFilled_;
            if (unread == 0) {
                return PumpWant::More;
            }
            const std::int64_t window = channel_.peerWindowLeft();
            if (unread < kBulk || unread >= enough || window < static_cast<std::int64_t>(kBulk)) {
                return PumpWant::Done;
            }
            // No more than the rest of what is asked for, nor than the peer may still send.
            lowWater = std::min<std::size_t>(enough - unread, static_cast<std::size_t>(window));
            return PumpWant::Linger;
        };
        // Taken while the socket is still held: until this thread is back for more, what
        // arrives wakes the selector, so the copy out and the window adjustment go first.
        auto takeHere = [this, dest, &taken] {
            {
                std::unique_lock cacheLock(cache_.lock_);
                taken = cache_.endDirectLocked();
                if (cache_.size_ > 0 && !cache_.reading_ && taken < dest.size()) {
                    taken += cache_.takeLocked(cacheLock, dest.subspan(taken));
                }
            }
            if (taken > 0) {
                afterRead();
            }
        };
        pumped = channel_.pumpInput(wait, want, takeHere, signal);
    }
    lock.lock();
    if (const std::size_t late = cache_.endDirectLocked(); late > 0) {
        // Filled without the last step (the pump ended before it): charged now, adjusted here.
        taken += late;
        lock.unlock();
        afterRead();
        lock.lock();
    }
    cache_.pump_.reset();
    return pumped || taken > 0;
}

int ChannelInputStream::readNow(std::span<std::uint8_t> dest) {
    if (dest.empty()) {
        return 0;
    }
    std::size_t n = 0;
    {
        std::unique_lock lock(cache_.lock_);
        if (cache_.size_ == 0 || cache_.reading_) {
            return cache_.size_ == 0 && !cache_.writing_ && endedLocked() ? -1 : 0;
        }
        n = cache_.takeLocked(lock, dest);
    }
    afterRead();
    return static_cast<int>(n);
}

bool ChannelInputStream::endedLocked() const {
    return isClosed() || channel_.getState() == ChannelNG::CHANNEL_CLOSING ||
           channel_.isRemoteEOF() || !cache_.open_;
}

void ChannelInputStream::afterRead() {
    if (channel_.checkWindowSpace()) {
        // Written from here once the adjustment is queued, rather than by a selector woken for it.
        deferred_writes::Scope writes;
        channel_.sendWindowAdjust();
        writes.write();
    }
}

std::size_t ChannelInputStream::available() const {
    if (isClosed()) {
        throw IOException(std::string("Stream closed."));
    }
    return cache_.remaining();
}

void ChannelInputStream::close() {
    if (closed_.exchange(true)) {
        return;
    }
    cache_.close();
}

}  // namespace tarnwell::ssh
