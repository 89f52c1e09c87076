#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tarnwell::ssh {

class SelectableChannel;
class Selector;

// Readiness interest bits, passed as numbers wherever channels are registered.
inline constexpr int OP_READ = 1;
inline constexpr int OP_WRITE = 4;
inline constexpr int OP_CONNECT = 8;
inline constexpr int OP_ACCEPT = 16;

// The common base of everything a registration can carry as its attachment.
class SelectorAttachment {
  public:
    virtual ~SelectorAttachment() = default;
};

// One channel's registration with one selector: interest set, ready set, attachment, validity.
//
// Any thread may change the interest set, cancel the key and read it. A change re-arms the
// descriptor itself (epoll_ctl is safe beside a concurrent epoll_wait), so the thread that ends
// a socket task needs no selector wake-up. The key's own lock orders every change of what is
// armed with the selector's handling of a reported event and with leaving the epoll set: a key
// is re-armed only while it is still registered, and a registered descriptor is never closed
// (its channel releases it only after the last selector took it out), so a re-arm never reaches
// a reused descriptor number. A cancelled key leaves the epoll set at the selector's next select.
class SelectionKey : public std::enable_shared_from_this<SelectionKey> {
  public:
    SelectionKey(std::weak_ptr<Selector> selector, std::shared_ptr<SelectableChannel> channel,
                 int interest, std::shared_ptr<SelectorAttachment> attachment);

    const std::shared_ptr<SelectableChannel>& channel() const noexcept { return channel_; }
    int interestOps() const noexcept { return interest_.load(std::memory_order_acquire); }
    // Sets the interest set and arms the descriptor for it (no call when already armed so).
    // A no-op on a cancelled key. Throws IOException when epoll refuses.
    void interestOps(int ops);
    // Adds ops to the interest set, as interestOps(interestOps() | ops) in one step; while the
    // key is held only records them (the holder's interestOps arms what is then wanted).
    void addInterest(int ops);
    // Takes ops out of the interest set and, unless the key is held, out of what is armed, so
    // that readiness for them wakes no selector until they are added again.
    void removeInterest(int ops);
    // Clears the interest set and holds the key for the task that now handles its event: until
    // that task's interestOps, addInterest arms nothing, so threads that post work meanwhile do
    // not raise events the running task will see to anyway.
    void hold();
    // As hold, from a thread that is about to watch the descriptor itself: what is armed is
    // also taken out of the epoll set, so the selector is not woken for readiness that thread
    // handles. Throws IOException when epoll refuses.
    void holdDisarmed();
    // The ready set found by the last select that reported this key.
    int readyOps() const noexcept { return ready_.load(std::memory_order_acquire); }
    bool isValid() const noexcept { return valid_.load(std::memory_order_acquire); }
    void cancel() noexcept;
    std::shared_ptr<SelectorAttachment> attachment() const;
    std::shared_ptr<Selector> selector() const { return selector_.lock(); }

    bool isReadable() const noexcept { return (readyOps() & OP_READ) != 0; }
    bool isWritable() const noexcept { return (readyOps() & OP_WRITE) != 0; }
    bool isConnectable() const noexcept { return (readyOps() & OP_CONNECT) != 0; }
    bool isAcceptable() const noexcept { return (readyOps() & OP_ACCEPT) != 0; }

  private:
    friend class Selector;

    void changeInterest(int ops, bool add, bool hold);

    std::weak_ptr<Selector> selector_;
    const std::shared_ptr<SelectableChannel> channel_;
    std::atomic<int> interest_;
    std::atomic<int> ready_{0};
    std::atomic<bool> valid_{true};
    mutable std::mutex attachmentMutex_;
    std::shared_ptr<SelectorAttachment> attachment_;
    // Guards armed_ and every epoll_ctl on this key (MOD and DEL).
    std::mutex armMutex_;
    // What the epoll set is armed for. Every registration is one-shot: a reported event disarms
    // the descriptor, an interest set of 0 leaves it disarmed, and the next select re-arms a key
    // whose interest is still set, which gives level-triggered readiness without a system call
    // when the interest is cleared after each event. It may claim armed for a descriptor whose
    // event the selector has not handled yet; that handling then reads the new interest set.
    int armed_ = 0;
    bool held_ = false;  // under armMutex_
};

// A readiness selector over one epoll instance, woken through an eventfd.
//
// select, registerChannel and close belong to the owning thread. wakeup, keys, keyCount and the
// keys' cancel are safe from any thread. EPOLLERR and EPOLLHUP count as readiness for the whole
// registered interest, so a failed or hung-up socket is reported to its handler (whose read or
// connect check then sees the error) instead of staying armed without ever becoming ready.
class Selector : public std::enable_shared_from_this<Selector> {
  public:
    // Throws IOException when epoll or eventfd cannot be created.
    static std::shared_ptr<Selector> open();
    ~Selector();

    Selector(const Selector&) = delete;
    Selector& operator=(const Selector&) = delete;

    // Registers the channel; throws IOException "Channel is closed" for a closed channel.
    std::shared_ptr<SelectionKey> registerChannel(const std::shared_ptr<SelectableChannel>& channel,
                                                  int interest,
                                                  std::shared_ptr<SelectorAttachment> attachment);
    // Waits up to `timeoutMs` (0: does not wait, -1: without limit) and returns the number of
    // keys reported ready, now in selectedKeys(). A wakeup ends the wait with 0. Throws
    // IOException when the selector is closed or epoll fails.
    int select(int timeoutMs);
    std::vector<std::shared_ptr<SelectionKey>>& selectedKeys() noexcept { return selected_; }

    // A snapshot of the registered keys (cancelled ones included until they leave).
    std::vector<std::shared_ptr<SelectionKey>> keys() const;
    std::size_t keyCount() const noexcept { return keyCount_.load(std::memory_order_acquire); }

    // Makes the current or next select return at once.
    void wakeup() noexcept;
    bool isOpen() const noexcept { return open_.load(std::memory_order_acquire); }
    // Takes every key out of the epoll set (releasing descriptors of closed channels) and
    // closes the selector. Idempotent.
    void close() noexcept;

  private:
    friend class SelectionKey;

    Selector(int epfd, int eventFd);
    // Under the key's armMutex_, with the key valid.
    void armLocked(SelectionKey& key, int ops);
    // Under the key's armMutex_, with the key valid: nothing armed but an error or hang-up.
    void disarmLocked(SelectionKey& key);
    void enqueueCancelled(std::shared_ptr<SelectionKey> key) noexcept;
    void processCancelled() noexcept;
    void deregister(const std::shared_ptr<SelectionKey>& key) noexcept;

    const int epfd_;
    const int eventFd_;
    std::atomic<bool> open_{true};
    std::atomic<bool> wakeupPending_{false};

    mutable std::mutex keysMutex_;
    std::unordered_map<const SelectionKey*, std::shared_ptr<SelectionKey>> keys_;
    std::atomic<std::size_t> keyCount_{0};

    std::mutex cancelMutex_;
    std::vector<std::shared_ptr<SelectionKey>> cancelled_;
    bool cancelClosed_ = false;

    std::vector<std::shared_ptr<SelectionKey>> selected_;
    std::vector<std::shared_ptr<SelectionKey>> fired_;
    std::array<epoll_event, 256> events_{};
};

}  // namespace tarnwell::ssh
