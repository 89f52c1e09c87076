#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

namespace tarnwell::ssh {

class ChannelNG;
class WakeSignal;

// The receive cache of a channel: the bytes the peer sent that nobody has read yet, held in
// fixed-size chunks that are taken as bytes wait and handed back as they are read, so a cache
// costs memory only for what waits in it (a channel's window may be megabytes; most of it never
// waits). Chunks come from and go back to a small process-wide pool, so a flow that empties its
// cache again and again allocates nothing. Bytes are copied once in (put, on the connection's
// data queue) and once out (get, on the reader's thread); every get charges the owning channel's
// local window, so the peer is granted room only as data is read. A reader that waits on the
// socket itself has what arrives on its thread, while nothing is cached, copied straight into its
// buffer instead, charged when its wait ends.
//
// Locks: the cache's own mutex guards the chunk list, the indices and the open flag, but no copy
// runs under it: a writer reserves free room (and fresh chunks of its own) and a reader the
// unread run, each copies unlocked and then commits; the two regions never overlap, and a chunk
// is handed back only once its last byte was read and no writer reserved room in it. One copy in
// flight per side: a second put waits for the first, a second reader for the first reader's
// commit (fillFrom and drainTo, which copy under the lock, take nothing while a copy of their
// side is in flight). get charges the channel's window under the cache's mutex (order: cache,
// then window). The unread count is also kept in an atomic so that window checks can read it
// without this lock. A put on a thread that is working through a batch of packets wakes the
// reader once, at the end of the batch.
class CachingDataWindow {
  public:
    static constexpr std::chrono::milliseconds DEFAULT_PUT_TIMEOUT{30000};

    // channel may be null (nothing is charged then).
    CachingDataWindow(std::size_t capacity, ChannelNG* channel,
                      std::chrono::milliseconds putTimeout = DEFAULT_PUT_TIMEOUT);
    virtual ~CachingDataWindow();
    CachingDataWindow(const CachingDataWindow&) = delete;
    CachingDataWindow& operator=(const CachingDataWindow&) = delete;

    // Copies all of source in, waiting for room while the cache is full. A closed cache fails
    // with EOFException (no message); no room within the put time-out since the first wait
    // fails with IllegalStateException "Timeout trying to put %d bytes into cache with %d
    // remaining".
    void put(std::span<const std::uint8_t> source);
    // Copies min(dest.size(), unread) bytes out, waiting while the cache is empty and open, and
    // charges the channel's window with the count. A closed and empty cache drops its buffer
    // and fails with EOFException; 0 when it was closed during the wait.
    std::size_t get(std::span<std::uint8_t> dest);
    // EOFException when closed and empty (the buffer is dropped then).
    void verifyOpen();

    // The size of the chunks that hold cached bytes (a cache smaller than this has one chunk of
    // its capacity).
    static constexpr std::size_t CHUNK_SIZE = 128 * 1024;
    // For caches that feed or are fed by a socket, without a copy of their own. Neither waits.
    // Offers the unread bytes to sink (one contiguous run at a time, in order) until it takes
    // fewer than offered; removes what it took and charges it like get. A failure of the sink
    // leaves what it did not take. Runs the sink under the cache's lock.
    std::size_t drainTo(const std::function<std::size_t(std::span<const std::uint8_t>)>& sink);
    // While nothing is unread, offers the pieces (together, in order) to sink before anything
    // is cached, so that bytes the sink takes (a socket write) are never copied into the cache;
    // charges what it took like get and returns it. 0 without calling sink when bytes are unread
    // (they go first) or the cache is closed. A failure of the sink propagates; runs it under the
    // cache's lock.
    using Pieces = std::span<const std::span<const std::uint8_t>>;
    std::size_t passThrough(Pieces sources, const std::function<std::size_t(Pieces)>& sink);
    // Offers the free room to source (a chunk's room at a time) until it gives fewer bytes than
    // offered; keeps what it gave. source returns -1 at end of stream, which sets endOfStream.
    std::size_t fillFrom(const std::function<long(std::span<std::uint8_t>)>& source,
                         bool& endOfStream);
    // The first contiguous run of unread bytes. It stays valid until skip() removes it: put
    // and fillFrom only write into free room. Empty when nothing is unread.
    std::span<const std::uint8_t> peek() const;
    // Removes n unread bytes (at most what is unread), uncharged; true when this ends a pause of
    // the fills (decided under the lock that fillFrom holds while filling).
    bool skip(std::size_t n);
    std::size_t freeRoom() const noexcept { return capacity_ - remaining(); }
    // Set once a fill has filled the cache, cleared by the skip that leaves half of it free: a
    // source read only while this is clear is read in large pieces, not a little each time a
    // little was taken.
    bool fillPaused() const noexcept { return fillPaused_.load(std::memory_order_acquire); }

    std::size_t remaining() const noexcept { return unread_.load(std::memory_order_acquire); }
    // Bytes of memory the cache holds right now (its chunks).
    std::size_t residentBytes() const;
    // The same for every cache of the process.
    static std::size_t heldBytes() noexcept;
    bool hasRemaining() const noexcept { return remaining() > 0; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool isOpen() const;
    // Marks the cache closed; the buffer is dropped when nothing is unread (unread bytes can
    // still be taken). Wakes every waiter.
    void close();
    // The close of a completed channel (same effect as close).
    void dispose() { close(); }
    // Wakes every waiter so that it re-checks its conditions (the channel's EOF or close).
    void wakeAll();

  private:
    friend class ChannelInputStream;

    // With `lock` holding lock_ and no read in flight: copies min(dest.size(), unread) bytes out
    // (unlocked meanwhile), removes them and charges them; lock_ is held again on return.
    std::size_t takeLocked(std::unique_lock<std::mutex>& lock, std::span<std::uint8_t> dest);
    // Under lock_: wakes writers waiting for room now, readers at the end of this thread's batch.
    void wakeWaitersLocked(bool forReaders, bool& wakeNow);
    // Under lock_: wakes a reader that waits on the socket, unless it is this thread.
    void wakePumpLocked();
    // Under lock_, on the waiting reader's thread: puts on this thread fill dest from now on
    // while the cache is empty; the end stops that and charges what was filled, like a get.
    void beginDirectLocked(std::span<std::uint8_t> dest);
    std::size_t endDirectLocked();
    // Under lock_: how much of source goes straight into the waiting reader's buffer (0 unless
    // this is its thread, the cache is empty and no put is in flight).
    std::size_t directRoomLocked(std::size_t wanted) const;
    // Under lock_: drops the chunks for good unless a copy is using them (its end drops them).
    void dropBufferLocked();
    // Under lock_: the first contiguous run of unread bytes.
    std::span<std::uint8_t> frontRunLocked() const;
    // Under lock_: removes n unread bytes (at most what is unread) from the front, handing back
    // every chunk read to its end, and all of them once nothing is unread and no write is in
    // flight.
    void consumeLocked(std::size_t n);
    // Under lock_: hands every chunk back (nothing is unread, no copy in flight).
    void releaseChunksLocked();
    std::unique_ptr<std::uint8_t[]> takeChunk() const;
    void giveChunk(std::unique_ptr<std::uint8_t[]> chunk) const;

    const std::size_t capacity_;
    ChannelNG* const channel_;
    const std::chrono::milliseconds putTimeout_;
    mutable std::mutex lock_;
    // Shared so that a wake-up deferred to the end of a batch outlives a cache freed meanwhile.
    const std::shared_ptr<std::condition_variable_any> cv_;
    const std::size_t chunkSize_;
    // The unread bytes run from head_ in the first chunk to tail_ in the last.
    std::deque<std::unique_ptr<std::uint8_t[]>> chunks_;
    bool dropped_ = false;  // closed and emptied: no bytes are taken any more
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    std::size_t size_ = 0;
    bool open_ = true;
    bool writing_ = false;  // a writer copies into reserved room
    bool reading_ = false;  // a reader copies out of the unread run
    int readersWaiting_ = 0;
    int writersWaiting_ = 0;
    // A reader that waits on the socket itself instead of on cv_ (see ChannelInputStream): what
    // would wake it from cv_ on another thread notifies this.
    std::shared_ptr<WakeSignal> pump_;
    std::thread::id pumpThread_;
    // The waiting reader's own buffer while it waits on the socket: a put on its thread with the
    // cache empty copies straight into it, so a bulk flow is copied once, not in and out again.
    // Only that thread fills it, and nothing goes to the cache ahead of it.
    std::span<std::uint8_t> direct_;
    std::size_t directFilled_ = 0;
    std::atomic<std::size_t> unread_{0};
    std::atomic<bool> fillPaused_{false};  // written under lock_
};

}  // namespace tarnwell::ssh
