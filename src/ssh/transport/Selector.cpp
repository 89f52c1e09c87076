/*
 * Multiplexes channel readiness over one epoll instance with one-shot registrations: a reported
 * event disarms its descriptor until it is armed again. A key records its interest, what is armed
 * in the kernel and whether it is held; its armMutex_ guards changes to these, which may come from
 * other threads. select() removes cancelled keys, re-arms those that fired last time, waits, and
 * collects the ready ones in selected_. An eventfd breaks the wait for wakeup() and cancellations.
 * select() uses fired_ and selected_ without a lock, so it must not run on two threads at once.
 */
#include "ssh/transport/Selector.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ssh/common/Exceptions.h"
#include "ssh/transport/SocketChannel.h"

namespace tarnwell::ssh {

namespace {

std::uint32_t epollEvents(int ops) noexcept {
    std::uint32_t events = EPOLLONESHOT;
    if ((ops & (OP_READ | OP_ACCEPT)) != 0) {
        events |= EPOLLIN;
    }
    if ((ops & (OP_WRITE | OP_CONNECT)) != 0) {
        events |= EPOLLOUT;
    }
    return events;
}

// An error or hang-up reports the whole interest, so that the owner's next operation meets the
// error. Otherwise the interest masks the result: EPOLLIN on a key that wants OP_READ | OP_WRITE
// gives OP_READ.
int readyFrom(std::uint32_t events, int interest) noexcept {
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
        return interest;
    }
    int ready = 0;
    if ((events & (EPOLLIN | EPOLLRDHUP)) != 0) {
        ready |= interest & (OP_READ | OP_ACCEPT);
    }
    if ((events & EPOLLOUT) != 0) {
        ready |= interest & (OP_WRITE | OP_CONNECT);
    }
    return ready;
}

[[noreturn]] void throwErrno(const char* what) {
    throw IOException(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

SelectionKey::SelectionKey(std::weak_ptr<Selector> selector,
                           std::shared_ptr<SelectableChannel> channel, int interest,
                           std::shared_ptr<SelectorAttachment> attachment)
    : selector_(std::move(selector)),
      channel_(std::move(channel)),
      interest_(interest),
      attachment_(std::move(attachment)) {}

// Replaces the mask and ends a hold, whereas addInterest() during a hold just records the bits and
// arms nothing.
void SelectionKey::interestOps(int ops) { changeInterest(ops, false, false); }

void SelectionKey::addInterest(int ops) { changeInterest(ops, true, false); }

void SelectionKey::hold() { changeInterest(0, false, true); }

void SelectionKey::removeInterest(int ops) {
    // Declared before the lock so that it is destroyed after it: if this became the last
    // reference, the selector's destructor would run deregister(), which locks the same armMutex_.
    auto selector = selector_.lock();
    std::lock_guard lock(armMutex_);
    const int now = interest_.load(std::memory_order_acquire) & ~ops;
    interest_.store(now, std::memory_order_release);
    if (selector && isValid() && !held_) {
        if (now != 0) {
            selector->armLocked(*this, now);
        } else if (armed_ != 0) {
            selector->disarmLocked(*this);
        }
    }
}

void SelectionKey::changeInterest(int ops, bool add, bool hold) {
    auto selector = selector_.lock();
    std::lock_guard lock(armMutex_);
    if (add) {
        ops |= interest_.load(std::memory_order_acquire);
    } else {
        held_ = hold;
    }
    interest_.store(ops, std::memory_order_release);
    // Nothing is armed while held: the reported event disarmed the descriptor.
    if (selector && isValid() && !held_) {
        // epoll_ctl() also takes effect on a wait already running in another thread, so the change
        // needs no wakeup().
        selector->armLocked(*this, ops);
    }
}

// Unlike hold(), this also covers a key whose event has not fired yet: it disarms the descriptor
// in the kernel.
void SelectionKey::holdDisarmed() {
    auto selector = selector_.lock();
    std::lock_guard lock(armMutex_);
    held_ = true;
    interest_.store(0, std::memory_order_release);
    if (selector && isValid() && armed_ != 0) {
        selector->disarmLocked(*this);
    }
}

// The exchange lets only the first caller queue the key. It stays registered until a select()
// processes the queue, and enqueueCancelled() wakes the selector for that.
void SelectionKey::cancel() noexcept {
    if (!valid_.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    if (auto selector = selector_.lock()) {
        selector->enqueueCancelled(shared_from_this());
    }
}

std::shared_ptr<SelectorAttachment> SelectionKey::attachment() const {
    std::lock_guard lock(attachmentMutex_);
    return attachment_;
}

std::shared_ptr<Selector> Selector::open() {
    const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) {
        throwErrno("epoll_create1");
    }
    const int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (efd < 0) {
        const int saved = errno;
        ::close(epfd);
        errno = saved;
        throwErrno("eventfd");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    // A null pointer marks the eventfd among the results, as keys carry their own address. Without
    // EPOLLONESHOT it stays armed from one wait to the next.
    ev.data.ptr = nullptr;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, efd, &ev) != 0) {
        const int saved = errno;
        ::close(efd);
        ::close(epfd);
        errno = saved;
        throwErrno("epoll_ctl");
    }
    return std::shared_ptr<Selector>(new Selector(epfd, efd));
}

Selector::Selector(int epfd, int eventFd) : epfd_(epfd), eventFd_(eventFd) {}

Selector::~Selector() {
    close();
    // Closed here rather than in close(): a thread that still holds the selector may call
    // wakeup(), which must never write to a descriptor number that has been reused.
    ::close(eventFd_);
    ::close(epfd_);
}

std::shared_ptr<SelectionKey> Selector::registerChannel(
    const std::shared_ptr<SelectableChannel>& channel, int interest,
    std::shared_ptr<SelectorAttachment> attachment) {
    if (!isOpen()) {
        throw IOException(std::string("Selector is closed"));
    }
    auto key =
        std::make_shared<SelectionKey>(weak_from_this(), channel, interest, std::move(attachment));
    key->armed_ = interest;
    if (!channel->attachKey(key, epfd_, epollEvents(interest))) {
        throw IOException(std::string("Channel is closed"));
    }
    std::lock_guard lock(keysMutex_);
    keys_.emplace(key.get(), key);
    keyCount_.store(keys_.size(), std::memory_order_release);
    return key;
}

// The caller holds the key's armMutex_, which keeps armed_ in step with the kernel. armed_ is
// updated after epoll_ctl() succeeds, so a failed call does not pass for an armed descriptor.
void Selector::armLocked(SelectionKey& key, int ops) {
    if (key.armed_ == ops || !isOpen()) {
        return;
    }
    if (ops == 0) {
        // A one-shot registration with nothing armed only reports an error or hang-up once, and
        // that report is dropped (nothing is of interest), so leaving it is cheaper than a call.
        key.armed_ = 0;
        return;
    }
    epoll_event ev{};
    ev.events = epollEvents(ops);
    ev.data.ptr = &key;
    if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, key.channel_->fd(), &ev) != 0) {
        throwErrno("epoll_ctl");
    }
    key.armed_ = ops;
}

void Selector::disarmLocked(SelectionKey& key) {
    if (!isOpen()) {
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLONESHOT;
    ev.data.ptr = &key;
    if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, key.channel_->fd(), &ev) != 0) {
        throwErrno("epoll_ctl");
    }
    key.armed_ = 0;
}

int Selector::select(int timeoutMs) {
    if (!isOpen()) {
        throw IOException(std::string("Selector is closed"));
    }
    // Comes before the re-arming, so that a cancelled key's descriptor leaves epoll ahead of the
    // wait.
    processCancelled();
    for (auto& key : fired_) {
        std::lock_guard lock(key->armMutex_);
        // A key that fired and still wants OP_READ arrives here with armed_ at 0 and is armed
        // again. Skipped are held keys and those that an interest change has armed in the
        // meantime.
        if (key->isValid() && key->armed_ == 0 && !key->held_) {
            const int interest = key->interestOps();
            if (interest != 0) {
                armLocked(*key, interest);
            }
        }
    }
    fired_.clear();
    selected_.clear();

    const int n = ::epoll_wait(epfd_, events_.data(), static_cast<int>(events_.size()), timeoutMs);
    if (n < 0) {
        if (errno == EINTR) {
            return 0;
        }
        throwErrno("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
        auto* raw = static_cast<SelectionKey*>(events_[static_cast<std::size_t>(i)].data.ptr);
        const std::uint32_t events = events_[static_cast<std::size_t>(i)].events;
        if (raw == nullptr) {
            std::uint64_t count;
            // Read first, then clear the flag: a wakeup that lands in between sees the flag
            // still set and skips its write, and what it queued is handled after this select.
            [[maybe_unused]] auto r = ::read(eventFd_, &count, sizeof count);
            wakeupPending_.store(false, std::memory_order_release);
            continue;
        }
        std::shared_ptr<SelectionKey> key;
        {
            std::lock_guard lock(keysMutex_);
            // The raw pointer is just a lookup value here, since the key may have been
            // deregistered after the event was reported. The copied shared_ptr then keeps the key
            // alive.
            auto it = keys_.find(raw);
            if (it == keys_.end()) {
                continue;
            }
            key = it->second;
        }
        int ready = 0;
        {
            std::lock_guard lock(key->armMutex_);
            key->armed_ = 0;
            ready = readyFrom(events, key->interestOps());
        }
        // Recorded even when nothing of interest was ready: the report disarmed the descriptor,
        // and the next select() must get the chance to arm it again.
        fired_.push_back(key);
        if (!key->isValid()) {
            continue;
        }
        if (ready != 0) {
            key->ready_.store(ready, std::memory_order_release);
            selected_.push_back(std::move(key));
        }
    }
    return static_cast<int>(selected_.size());
}

std::vector<std::shared_ptr<SelectionKey>> Selector::keys() const {
    std::lock_guard lock(keysMutex_);
    std::vector<std::shared_ptr<SelectionKey>> out;
    out.reserve(keys_.size());
    for (const auto& [raw, key] : keys_) {
        out.push_back(key);
    }
    return out;
}

void Selector::wakeup() noexcept {
    // Calls made before select() clears the flag collapse into one write: of 100, the first
    // writes.
    if (wakeupPending_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(eventFd_, &one, sizeof one);
}

void Selector::enqueueCancelled(std::shared_ptr<SelectionKey> key) noexcept {
    {
        std::lock_guard lock(cancelMutex_);
        if (cancelClosed_) {
            return;
        }
        cancelled_.push_back(std::move(key));
    }
    wakeup();
}

void Selector::processCancelled() noexcept {
    std::vector<std::shared_ptr<SelectionKey>> batch;
    {
        std::lock_guard lock(cancelMutex_);
        // Swapped out so that deregister(), which calls into the channel and drops the attachment,
        // runs without cancelMutex_.
        batch.swap(cancelled_);
    }
    for (const auto& key : batch) {
        deregister(key);
    }
}

void Selector::deregister(const std::shared_ptr<SelectionKey>& key) noexcept {
    {
        std::lock_guard lock(keysMutex_);
        if (keys_.erase(key.get()) == 0) {
            return;
        }
        keyCount_.store(keys_.size(), std::memory_order_release);
    }
    {
        // Once out under the key's lock, no thread re-arms it: the channel may then release
        // the descriptor.
        std::lock_guard lock(key->armMutex_);
        key->valid_.store(false, std::memory_order_release);
        ::epoll_ctl(epfd_, EPOLL_CTL_DEL, key->channel_->fd(), nullptr);
    }
    key->channel_->detachKey(key.get());
    // Declared outside the lock's scope, so that if this was the last reference, the attachment's
    // destructor runs with attachmentMutex_ free.
    std::shared_ptr<SelectorAttachment> dropped;
    {
        std::lock_guard lock(key->attachmentMutex_);
        dropped.swap(key->attachment_);
    }
}

void Selector::close() noexcept {
    if (!open_.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    {
        std::lock_guard lock(cancelMutex_);
        // Set under the queue's own lock, so a cancel() racing with this leaves no key behind in
        // cancelled_.
        cancelClosed_ = true;
        cancelled_.clear();
    }
    // keys() returns a copy, which the loop needs because deregister() erases from the map.
    for (const auto& key : keys()) {
        deregister(key);
    }
    fired_.clear();
    selected_.clear();
}

}  // namespace tarnwell::ssh
