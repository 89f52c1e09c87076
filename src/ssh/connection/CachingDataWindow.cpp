#include "ssh/connection/CachingDataWindow.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>
#include <exception>

#include "ssh/common/DeferredWakeups.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/WakeSignal.h"
#include "ssh/connection/ChannelNG.h"

namespace tarnwell::ssh {

CachingDataWindow::CachingDataWindow(std::size_t capacity, ChannelNG* channel,
                                     std::chrono::milliseconds putTimeout)
    : capacity_(capacity),
      channel_(channel),
      putTimeout_(putTimeout),
      cv_(std::make_shared<std::condition_variable_any>()) {}

bool CachingDataWindow::haveBufferLocked() {
    if (!buffer_ && !dropped_) {
        // Made on the first bytes (most channels' second stream never gets any), and left
        // uninitialised on purpose: its pages are touched only as data arrives.
        buffer_.reset(new std::uint8_t[capacity_ == 0 ? 1 : capacity_]);
    }
    return buffer_ != nullptr;
}

bool CachingDataWindow::isOpen() const {
    std::lock_guard lock(lock_);
    return open_;
}

void CachingDataWindow::wakePumpLocked() {
    if (pump_ && pumpThread_ != std::this_thread::get_id()) {
        pump_->notify();
    }
}

std::size_t CachingDataWindow::directRoomLocked(std::size_t wanted) const {
    if (direct_.empty() || size_ != 0 || writing_ || pumpThread_ != std::this_thread::get_id()) {
        return 0;
    }
    return std::min(wanted, direct_.size() - directFilled_);
}

void CachingDataWindow::wakeWaitersLocked(bool forReaders, bool& wakeNow) {
    if (forReaders) {
        wakePumpLocked();
        if (readersWaiting_ > 0 && !deferred_wakeups::defer(cv_)) {
            wakeNow = true;
        }
    } else if (writersWaiting_ > 0) {
        wakeNow = true;
    }
}

void CachingDataWindow::put(std::span<const std::uint8_t> source) {
    if (source.empty()) {
        return;
    }
    std::unique_lock lock(lock_);
    if (!open_) {
        throw EOFException();
    }
    if (const std::size_t d = directRoomLocked(source.size()); d > 0) {
        // Under the lock, unlike the ring's copies: the reader that would wait for it is this
        // thread, and the next put must not slip into the ring ahead of these bytes.
        std::memcpy(direct_.data() + directFilled_, source.data(), d);
        directFilled_ += d;
        source = source.subspan(d);
        if (source.empty()) {
            return;
        }
    }
    std::chrono::steady_clock::time_point firstWait{};
    bool waited = false;
    for (;;) {
        if (!open_ || !haveBufferLocked()) {
            throw EOFException();
        }
        const std::size_t n = writing_ ? 0 : std::min(capacity_ - size_, source.size());
        if (n > 0) {
            const std::size_t tail = (head_ + size_) % capacity_;
            std::uint8_t* const base = buffer_.get();
            writing_ = true;
            lock.unlock();
            const std::size_t first = std::min(n, capacity_ - tail);
            std::memcpy(base + tail, source.data(), first);
            if (n > first) {
                std::memcpy(base, source.data() + first, n - first);
            }
            lock.lock();
            writing_ = false;
            touched_ = n > first ? capacity_ : std::max(touched_, tail + first);
            size_ += n;
            unread_.store(size_, std::memory_order_release);
            source = source.subspan(n);
            Log::trace("Written {} bytes from cached data window position={} remaining={} limit={}",
                       n, head_, size_, capacity_);
            bool wakeNow = writersWaiting_ > 0;
            wakeWaitersLocked(true, wakeNow);
            if (source.empty()) {
                // Woken after the lock is released, so the reader does not wake only to block on it.
                lock.unlock();
                if (wakeNow) {
                    cv_->notify_all();
                }
                return;
            }
            if (wakeNow) {
                cv_->notify_all();
            }
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!waited) {
            waited = true;
            firstWait = now;
            // Whatever this thread's batch still owes its readers goes out before it blocks: a
            // reader of this cache makes the room it waits for.
            lock.unlock();
            deferred_wakeups::flush();
            cv_->notify_all();
            lock.lock();
            continue;
        }
        if (now - firstWait > putTimeout_) {
            char text[128];
            std::snprintf(text, sizeof text, "Timeout trying to put %zu bytes into cache with %zu remaining",
                          source.size(), size_);
            throw IllegalStateException(std::string(text));
        }
        ++writersWaiting_;
        cv_->wait_for(lock, std::min<std::chrono::milliseconds>(putTimeout_, std::chrono::milliseconds(1000)));
        --writersWaiting_;
    }
}

std::size_t CachingDataWindow::takeLocked(std::unique_lock<std::mutex>& lock,
                                          std::span<std::uint8_t> dest) {
    const std::size_t n = std::min(dest.size(), size_);
    if (n > 0) {
        const std::size_t from = head_;
        const std::uint8_t* const base = buffer_.get();
        reading_ = true;
        lock.unlock();
        const std::size_t first = std::min(n, capacity_ - from);
        std::memcpy(dest.data(), base + from, first);
        if (n > first) {
            std::memcpy(dest.data() + first, base, n - first);
        }
        lock.lock();
        reading_ = false;
        head_ = (head_ + n) % capacity_;
        size_ -= n;
        if (size_ == 0 && !writing_) {
            emptiedLocked();
        }
        unread_.store(size_, std::memory_order_release);
    }
    Log::trace("Read {} bytes from cached data window position={} remaining={} limit={}", n,
               head_, size_, capacity_);
    if (n > 0 && channel_ != nullptr) {
        channel_->consumeWindowSpace(static_cast<std::int64_t>(n));
    }
    // Writers wait for room; another reader waits for this one's commit.
    if (writersWaiting_ > 0 || readersWaiting_ > 0) {
        cv_->notify_all();
    }
    return n;
}

void CachingDataWindow::beginDirectLocked(std::span<std::uint8_t> dest) {
    direct_ = dest;
    directFilled_ = 0;
}

std::size_t CachingDataWindow::endDirectLocked() {
    const std::size_t n = directFilled_;
    direct_ = {};
    directFilled_ = 0;
    if (n > 0 && channel_ != nullptr) {
        channel_->consumeWindowSpace(static_cast<std::int64_t>(n));
    }
    return n;
}

void CachingDataWindow::emptiedLocked() {
    head_ = 0;
    releaseTouchedLocked();
}

void CachingDataWindow::releaseTouchedLocked() {
    if (touched_ <= KEEP_RESIDENT || !buffer_) {
        return;
    }
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(buffer_.get());
    const std::uintptr_t from = (base + KEEP_RESIDENT + page - 1) & ~(page - 1);
    const std::uintptr_t to = (base + touched_) & ~(page - 1);
    if (to > from) {
        // The bytes there are no longer needed: the pages come back zeroed when touched again.
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    }
    touched_ = KEEP_RESIDENT;
}

std::size_t CachingDataWindow::residentBytes() const {
    std::lock_guard lock(lock_);
    if (!buffer_ || capacity_ == 0) {
        return 0;
    }
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(buffer_.get()) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(buffer_.get()) + capacity_;
    std::vector<unsigned char> pages((end - base + page - 1) / page);
    if (::mincore(reinterpret_cast<void*>(base), end - base, pages.data()) != 0) {
        return 0;
    }
    std::size_t resident = 0;
    for (unsigned char p : pages) {
        resident += (p & 1) ? page : 0;
    }
    return resident;
}

void CachingDataWindow::dropBufferLocked() {
    if (writing_ || reading_) {
        return;
    }
    buffer_.reset();
    dropped_ = true;
    head_ = 0;
    size_ = 0;
    unread_.store(0, std::memory_order_release);
}

void CachingDataWindow::verifyOpen() {
    std::lock_guard lock(lock_);
    if (!open_ && size_ == 0 && !writing_) {
        dropBufferLocked();
        throw EOFException();
    }
}

std::size_t CachingDataWindow::get(std::span<std::uint8_t> dest) {
    std::unique_lock lock(lock_);
    if (!open_ && size_ == 0 && !writing_) {
        dropBufferLocked();
        throw EOFException();
    }
    // A put that began before the close still lands: the end comes after its bytes.
    while ((size_ == 0 && (open_ || writing_)) || reading_) {
        ++readersWaiting_;
        cv_->wait_for(lock, std::chrono::milliseconds(1000));
        --readersWaiting_;
    }
    return takeLocked(lock, dest);
}

std::size_t CachingDataWindow::drainTo(
    const std::function<std::size_t(std::span<const std::uint8_t>)>& sink) {
    std::size_t total = 0;
    std::exception_ptr failure;
    {
        std::lock_guard lock(lock_);
        while (size_ > 0 && buffer_ && !reading_) {
            const std::size_t run = std::min(size_, capacity_ - head_);
            std::size_t took = 0;
            try {
                took = std::min(run, sink(std::span<const std::uint8_t>(buffer_.get() + head_, run)));
            } catch (...) {
                failure = std::current_exception();
            }
            if (took > 0) {
                head_ = (head_ + took) % capacity_;
                size_ -= took;
                if (size_ == 0 && !writing_) {
                    head_ = 0;
                }
                unread_.store(size_, std::memory_order_release);
                total += took;
            }
            if (failure || took < run) {
                break;
            }
        }
        if (total > 0 && channel_ != nullptr) {
            channel_->consumeWindowSpace(static_cast<std::int64_t>(total));
        }
    }
    cv_->notify_all();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return total;
}

std::size_t CachingDataWindow::passThrough(Pieces sources,
                                          const std::function<std::size_t(Pieces)>& sink) {
    std::size_t total = 0;
    for (const auto& piece : sources) {
        total += piece.size();
    }
    std::lock_guard lock(lock_);
    if (!open_ || size_ > 0 || writing_ || total == 0) {
        return 0;
    }
    const std::size_t took = std::min(total, sink(sources));
    if (took > 0 && channel_ != nullptr) {
        channel_->consumeWindowSpace(static_cast<std::int64_t>(took));
    }
    return took;
}

std::size_t CachingDataWindow::fillFrom(const std::function<long(std::span<std::uint8_t>)>& source,
                                        bool& endOfStream) {
    std::size_t total = 0;
    bool wakeNow = false;
    {
        std::lock_guard lock(lock_);
        while (open_ && size_ < capacity_ && !writing_ && haveBufferLocked()) {
            const std::size_t tail = (head_ + size_) % capacity_;
            const std::size_t room = std::min(capacity_ - size_, capacity_ - tail);
            const long n = source(std::span<std::uint8_t>(buffer_.get() + tail, room));
            if (n < 0) {
                endOfStream = true;
                break;
            }
            const auto got = std::min(room, static_cast<std::size_t>(n));
            size_ += got;
            unread_.store(size_, std::memory_order_release);
            total += got;
            if (got < room) {
                break;
            }
        }
        if (total > 0) {
            wakeWaitersLocked(true, wakeNow);
        }
    }
    if (wakeNow) {
        cv_->notify_all();
    }
    return total;
}

std::span<const std::uint8_t> CachingDataWindow::peek() const {
    std::lock_guard lock(lock_);
    if (size_ == 0 || !buffer_) {
        return {};
    }
    return {buffer_.get() + head_, std::min(size_, capacity_ - head_)};
}

bool CachingDataWindow::skip(std::size_t n) {
    bool wasFull;
    {
        std::lock_guard lock(lock_);
        wasFull = size_ == capacity_;
        n = std::min(n, size_);
        head_ = (head_ + n) % capacity_;
        size_ -= n;
        if (size_ == 0 && !writing_) {
            head_ = 0;
        }
        unread_.store(size_, std::memory_order_release);
    }
    cv_->notify_all();
    return wasFull;
}

void CachingDataWindow::close() {
    {
        std::lock_guard lock(lock_);
        open_ = false;
        if (size_ == 0) {
            dropBufferLocked();
        }
        wakePumpLocked();
    }
    cv_->notify_all();
}

void CachingDataWindow::wakeAll() {
    // Taking the lock orders the wake-up after a waiter's check of its conditions.
    {
        std::lock_guard lock(lock_);
        wakePumpLocked();
    }
    cv_->notify_all();
}

}  // namespace tarnwell::ssh
