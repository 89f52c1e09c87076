/*
 * Passes bytes from writers to readers through a list of chunks, holding at most capacity_ of
 * them. head_ is the first unread position in the front chunk, tail_ the end of data in the last,
 * and size_ the bytes between. put and get copy outside the lock, raising writing_ or reading_ to
 * mark chunk memory as in use, and commit once they hold the lock again. Bytes can also bypass the
 * cache, through a reader's own buffer or a sink, but only while nothing older is waiting in it.
 * After close, unread bytes can still be taken before the end is reported.
 */
#include "ssh/connection/CachingDataWindow.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "ssh/common/DeferredWakeups.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/WakeSignal.h"
#include "ssh/connection/ChannelNG.h"

namespace tarnwell::ssh {

namespace {

// Full-size chunks of caches that are empty for now, kept for the next bytes of any cache:
// bounded, so that what a burst took goes back to the allocator once it is over. Never destroyed
// (caches may be freed during exit).
class ChunkPool {
  public:
    static ChunkPool& shared() {
        static ChunkPool* const pool = new ChunkPool();
        return *pool;
    }
    // The lock covers only the list; on a miss the allocation happens after it is released.
    std::unique_ptr<std::uint8_t[]> take() {
        {
            std::lock_guard lock(lock_);
            if (!free_.empty()) {
                auto chunk = std::move(free_.back());
                free_.pop_back();
                return chunk;
            }
        }
        // Left uninitialised: only the bytes that are written are ever read.
        return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[CachingDataWindow::CHUNK_SIZE]);
    }
    // Beyond kKept the chunk is not stored, and the owning pointer frees it.
    void give(std::unique_ptr<std::uint8_t[]> chunk) {
        std::lock_guard lock(lock_);
        if (free_.size() < kKept) {
            free_.push_back(std::move(chunk));
        }
    }

  private:
    static constexpr std::size_t kKept = 16;
    std::mutex lock_;
    std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

// Counts the full size of chunks owned by windows, however little they hold, and leaves out chunks
// idle in the pool. No other data is ordered by it, so relaxed access is enough.
std::atomic<std::size_t> g_heldBytes{0};

}  // namespace

std::size_t CachingDataWindow::heldBytes() noexcept {
    return g_heldBytes.load(std::memory_order_relaxed);
}

// A capacity below CHUNK_SIZE makes chunks of just that size, which bypass the pool. The lower
// bound of 1 keeps a chunk from having no room at all.
CachingDataWindow::CachingDataWindow(std::size_t capacity, ChannelNG* channel,
                                     std::chrono::milliseconds putTimeout)
    : capacity_(capacity),
      channel_(channel),
      putTimeout_(putTimeout),
      cv_(std::make_shared<std::condition_variable_any>()),
      chunkSize_(std::clamp<std::size_t>(capacity, 1, CHUNK_SIZE)) {}

// Goes through giveChunk rather than plain destruction, so that the held count drops and full-size
// chunks can be reused.
CachingDataWindow::~CachingDataWindow() {
    for (auto& chunk : chunks_) {
        giveChunk(std::move(chunk));
    }
}

std::unique_ptr<std::uint8_t[]> CachingDataWindow::takeChunk() const {
    auto chunk = chunkSize_ == CHUNK_SIZE
                     ? ChunkPool::shared().take()
                     : std::unique_ptr<std::uint8_t[]>(new std::uint8_t[chunkSize_]);
    g_heldBytes.fetch_add(chunkSize_, std::memory_order_relaxed);
    return chunk;
}

void CachingDataWindow::giveChunk(std::unique_ptr<std::uint8_t[]> chunk) const {
    if (!chunk) {
        return;
    }
    g_heldBytes.fetch_sub(chunkSize_, std::memory_order_relaxed);
    if (chunkSize_ == CHUNK_SIZE) {
        ChunkPool::shared().give(std::move(chunk));
    }
}

// A sole chunk ends at tail_; a front chunk with others behind it is full. With chunks of 100
// bytes, head_ at 40 and a second chunk present, the run is 60 bytes whatever tail_ says.
std::span<std::uint8_t> CachingDataWindow::frontRunLocked() const {
    if (size_ == 0 || chunks_.empty()) {
        return {};
    }
    const std::size_t end = chunks_.size() == 1 ? tail_ : chunkSize_;
    return {chunks_.front().get() + head_, end - head_};
}

// Does not touch size_, so callers use it when nothing is unread or clear size_ themselves. No
// copy outside the lock may still point into a chunk.
void CachingDataWindow::releaseChunksLocked() {
    while (!chunks_.empty()) {
        giveChunk(std::move(chunks_.front()));
        chunks_.pop_front();
    }
    head_ = 0;
    tail_ = 0;
}

void CachingDataWindow::consumeLocked(std::size_t n) {
    n = std::min(n, size_);
    while (n > 0) {
        const std::size_t k = std::min(n, frontRunLocked().size());
        head_ += k;
        size_ -= k;
        n -= k;
        // A chunk read to its end is full, so no writer has room reserved in it.
        if (head_ == chunkSize_) {
            giveChunk(std::move(chunks_.front()));
            chunks_.pop_front();
            head_ = 0;
            if (chunks_.empty()) {
                tail_ = 0;
            }
        }
    }
    // A part-filled chunk with nothing unread is released too, but not during a copy: a put may be
    // filling the rest of it.
    if (size_ == 0 && !writing_ && !reading_) {
        releaseChunksLocked();
    }
    unread_.store(size_, std::memory_order_release);
}

bool CachingDataWindow::isOpen() const {
    std::lock_guard lock(lock_);
    return open_;
}

// When the caller is the pump's own thread it is already awake, so no signal is sent.
void CachingDataWindow::wakePumpLocked() {
    if (pump_ && pumpThread_ != std::this_thread::get_id()) {
        pump_->notify();
    }
}

// Direct delivery needs an empty cache and no put in mid-copy, or the new bytes would overtake
// older ones. With a 100-byte buffer filled to 70, a put of 50 places 30 here and caches the other
// 20.
std::size_t CachingDataWindow::directRoomLocked(std::size_t wanted) const {
    if (direct_.empty() || size_ != 0 || writing_ || pumpThread_ != std::this_thread::get_id()) {
        return 0;
    }
    return std::min(wanted, direct_.size() - directFilled_);
}

// Only notes in wakeNow that a notify is due, so the caller can send it after unlocking. When
// defer accepts the readers' wake-up, the flag is left as it was.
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
        // Under the lock, unlike the other copies: the reader that would wait for it is this
        // thread, and the next put must not slip into the cache ahead of these bytes.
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
        if (!open_ || dropped_) {
            throw EOFException();
        }
        // size_ does not yet count bytes still being copied, so while writing_ is set a second
        // writer gets no room, rather than room already promised.
        const std::size_t n = writing_ ? 0 : std::min(capacity_ - size_, source.size());
        if (n > 0) {
            // The room left in the last chunk, then fresh chunks of this writer's own: nothing
            // else touches either until the commit below.
            std::uint8_t* const last = chunks_.empty() ? nullptr : chunks_.back().get() + tail_;
            // With chunks of 100 bytes, tail_ at 60 and n = 250, first is 40 and three fresh
            // chunks take 100, 100 and 10; after the commit tail_ is 10.
            const std::size_t first = chunks_.empty() ? 0 : std::min(n, chunkSize_ - tail_);
            writing_ = true;
            lock.unlock();
            if (first > 0) {
                std::memcpy(last, source.data(), first);
            }
            std::vector<std::unique_ptr<std::uint8_t[]>> fresh;
            std::size_t lastFill = 0;
            try {
                for (std::size_t done = first; done < n; done += lastFill) {
                    fresh.push_back(takeChunk());
                    lastFill = std::min(chunkSize_, n - done);
                    std::memcpy(fresh.back().get(), source.data() + done, lastFill);
                }
            } catch (...) {
                // Nothing was committed: the cache stays as it was.
                lock.lock();
                writing_ = false;
                for (auto& chunk : fresh) {
                    giveChunk(std::move(chunk));
                }
                if (size_ == 0 && !reading_) {
                    releaseChunksLocked();
                }
                throw;
            }
            lock.lock();
            writing_ = false;
            tail_ += first;
            for (auto& chunk : fresh) {
                chunks_.push_back(std::move(chunk));
                tail_ = lastFill;
            }
            size_ += n;
            unread_.store(size_, std::memory_order_release);
            source = source.subspan(n);
            Log::trace("Written {} bytes from cached data window position={} remaining={} limit={}",
                       n, head_, size_, capacity_);
            // Other writers may have been held back by writing_ rather than by a full cache, so
            // this commit wakes them as well.
            bool wakeNow = writersWaiting_ > 0;
            wakeWaitersLocked(true, wakeNow);
            if (source.empty()) {
                // Woken after the lock is released, so the reader does not wake only to block on
                // it.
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
            // The lock was open for a moment, so room may have appeared; look again before
            // blocking.
            continue;
        }
        // Measured from the first time this put found no room. Partial progress does not restart
        // the clock, so the limit covers all later waiting of the call.
        if (now - firstWait > putTimeout_) {
            char text[128];
            std::snprintf(text, sizeof text,
                          "Timeout trying to put %zu bytes into cache with %zu remaining",
                          source.size(), size_);
            throw IllegalStateException(std::string(text));
        }
        ++writersWaiting_;
        // Sleeps for a second at most, so the conditions and the time limit are checked again even
        // if no signal comes.
        cv_->wait_for(lock, std::min<std::chrono::milliseconds>(putTimeout_,
                                                                std::chrono::milliseconds(1000)));
        --writersWaiting_;
    }
}

std::size_t CachingDataWindow::takeLocked(std::unique_lock<std::mutex>& lock,
                                          std::span<std::uint8_t> dest) {
    // The runs to copy, fixed under the lock: chunks are handed back only by this reader, and a
    // writer only appends after them.
    constexpr std::size_t kRuns = 16;
    // With chunks of 100 bytes, head_ at 40, three chunks and tail_ at 30, 190 bytes are unread; a
    // dest of 180 gets runs of 60, 100 and 20. Data beyond kRuns runs waits for the next call, so
    // a read may be short.
    std::array<std::span<const std::uint8_t>, kRuns> runs;
    std::size_t count = 0;
    std::size_t n = 0;
    for (std::size_t i = 0, at = head_;
         i < chunks_.size() && count < kRuns && n < std::min(dest.size(), size_); ++i, at = 0) {
        const std::size_t end = i + 1 == chunks_.size() ? tail_ : chunkSize_;
        const std::size_t k = std::min(end - at, std::min(dest.size(), size_) - n);
        runs[count++] = {chunks_[i].get() + at, k};
        n += k;
    }
    if (n > 0) {
        reading_ = true;
        lock.unlock();
        std::size_t done = 0;
        for (std::size_t i = 0; i < count; ++i) {
            std::memcpy(dest.data() + done, runs[i].data(), runs[i].size());
            done += runs[i].size();
        }
        lock.lock();
        reading_ = false;
        consumeLocked(n);
    }
    Log::trace("Read {} bytes from cached data window position={} remaining={} limit={}", n, head_,
               size_, capacity_);
    if (n > 0 && channel_ != nullptr) {
        channel_->consumeWindowSpace(static_cast<std::int64_t>(n));
    }
    // Writers wait for room; another reader waits for this one's commit.
    if (writersWaiting_ > 0 || readersWaiting_ > 0) {
        cv_->notify_all();
    }
    return n;
}

// dest must stay valid until endDirectLocked, because put writes straight into it.
void CachingDataWindow::beginDirectLocked(std::span<std::uint8_t> dest) {
    direct_ = dest;
    directFilled_ = 0;
}

std::size_t CachingDataWindow::endDirectLocked() {
    const std::size_t n = directFilled_;
    direct_ = {};
    directFilled_ = 0;
    // These bytes bypassed takeLocked, so the channel learns of them here.
    if (n > 0 && channel_ != nullptr) {
        channel_->consumeWindowSpace(static_cast<std::int64_t>(n));
    }
    return n;
}

// Whole chunks, including the parts already read or not yet written.
std::size_t CachingDataWindow::residentBytes() const {
    std::lock_guard lock(lock_);
    return chunks_.size() * chunkSize_;
}

// Does nothing while a copy outside the lock still points into the chunks; a later get or
// verifyOpen that finds the window closed and empty tries again. Once dropped_ is set, put ends
// with EOFException.
void CachingDataWindow::dropBufferLocked() {
    if (writing_ || reading_) {
        return;
    }
    releaseChunksLocked();
    dropped_ = true;
    size_ = 0;
    unread_.store(0, std::memory_order_release);
}

// Unread bytes or a put still copying hold back the exception, so a reader is not told of the end
// too early.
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
    // If a close ended the wait with nothing cached, this returns 0 and the next get throws.
    return takeLocked(lock, dest);
}

// The sink runs with lock_ held, so it must not call back into this window. It may take part of a
// run, which ends the loop: with runs of 60 and 100 and a sink taking 60, then 30, the result is
// 90. During another reader's copy nothing is drained, since the front bytes are already claimed.
std::size_t CachingDataWindow::drainTo(
    const std::function<std::size_t(std::span<const std::uint8_t>)>& sink) {
    std::size_t total = 0;
    std::exception_ptr failure;
    {
        std::lock_guard lock(lock_);
        while (size_ > 0 && !reading_) {
            const auto run = frontRunLocked();
            std::size_t took = 0;
            try {
                took = std::min(run.size(), sink(run));
            } catch (...) {
                failure = std::current_exception();
            }
            if (took > 0) {
                consumeLocked(took);
                total += took;
            }
            if (failure || took < run.size()) {
                break;
            }
        }
        // What the sink took before it threw is consumed and reported first; only then is the
        // exception passed on.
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
    // Bytes may go around the cache only when it is empty, or they would overtake those waiting.
    // Nothing is stored here, so the caller still has to deal with whatever the sink did not take.
    if (!open_ || size_ > 0 || writing_ || total == 0) {
        return 0;
    }
    const std::size_t took = std::min(total, sink(sources));
    if (took > 0 && channel_ != nullptr) {
        channel_->consumeWindowSpace(static_cast<std::int64_t>(took));
    }
    return took;
}

// Lets source write straight into the last chunk while the lock is held. A negative result means
// the end of the stream, a result short of the room offered stops the loop, and a full one leads
// to another call until capacity_ is reached.
std::size_t CachingDataWindow::fillFrom(const std::function<long(std::span<std::uint8_t>)>& source,
                                        bool& endOfStream) {
    std::size_t total = 0;
    bool wakeNow = false;
    {
        std::lock_guard lock(lock_);
        while (open_ && !dropped_ && size_ < capacity_ && !writing_) {
            if (chunks_.empty() || tail_ == chunkSize_) {
                chunks_.push_back(takeChunk());
                tail_ = 0;
            }
            const std::size_t room = std::min(chunkSize_ - tail_, capacity_ - size_);
            const long n = source(std::span<std::uint8_t>(chunks_.back().get() + tail_, room));
            if (n < 0) {
                endOfStream = true;
                break;
            }
            const auto got = std::min(room, static_cast<std::size_t>(n));
            tail_ += got;
            size_ += got;
            total += got;
            if (got < room) {
                break;
            }
        }
        if (size_ == 0 && !reading_ && !writing_) {
            // A read that brought nothing leaves no chunk behind.
            releaseChunksLocked();
        }
        // A full cache marks the fill as paused; skip clears the mark and tells its caller when to
        // resume.
        if (size_ == capacity_) {
            fillPaused_.store(true, std::memory_order_release);
        }
        unread_.store(size_, std::memory_order_release);
        if (total > 0) {
            wakeWaitersLocked(true, wakeNow);
        }
    }
    if (wakeNow) {
        cv_->notify_all();
    }
    return total;
}

// The span outlives the lock and is valid only until its bytes are consumed. Data appended
// meanwhile does not move them.
std::span<const std::uint8_t> CachingDataWindow::peek() const {
    std::lock_guard lock(lock_);
    return frontRunLocked();
}

bool CachingDataWindow::skip(std::size_t n) {
    bool resume = false;
    {
        std::lock_guard lock(lock_);
        consumeLocked(n);
        // Answers true once per pause, when at least half the capacity is free: for a capacity of
        // 100, at 50 unread bytes or fewer. This avoids resuming the fill for every few bytes
        // read.
        if (fillPaused_.load(std::memory_order_relaxed) && capacity_ - size_ >= capacity_ / 2) {
            fillPaused_.store(false, std::memory_order_release);
            resume = true;
        }
    }
    cv_->notify_all();
    return resume;
}

void CachingDataWindow::close() {
    {
        std::lock_guard lock(lock_);
        open_ = false;
        // With bytes unread the chunks stay for readers to finish; otherwise the memory goes now,
        // unless a copy is still running.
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
