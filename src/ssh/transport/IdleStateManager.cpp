/*
 * Finds listeners that have been quiet too long and calls them. Registration and reset() stamp a
 * listener's entry with the current time, isReady() tells whether a pass is due, and service()
 * makes the pass. A pass works in two stages: it collects the due listeners under the mutex, then
 * calls them with the mutex released. Entries are keyed by raw pointer, and those of destroyed
 * listeners are erased during the first stage.
 */
#include "ssh/transport/IdleStateManager.h"

#include <chrono>
#include <vector>

namespace tarnwell::ssh {

std::int64_t IdleStateManager::steadyMillis() noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

IdleStateManager::IdleStateManager(int idlePeriodSeconds, int idleEvents, Clock clock)
    : idlePeriod_(idlePeriodSeconds), idleEvents_(idleEvents), clock_(std::move(clock)) {}

void IdleStateManager::registerListener(const std::shared_ptr<IdleStateListener>& listener) {
    std::lock_guard lock(mutex_);
    listeners_[listener.get()] = Entry{listener, clock_()};
}

void IdleStateManager::reset(const IdleStateListener* listener) {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(listener);
    if (it != listeners_.end()) {
        it->second.lastActivity = clock_();
    }
}

void IdleStateManager::remove(const IdleStateListener* listener) {
    std::lock_guard lock(mutex_);
    if (servicingThread_ == std::this_thread::get_id()) {
        return;
    }
    listeners_.erase(listener);
}

// Reads only atomics and the clock, so it takes no lock. Division drops part seconds: with a
// period of 2, 1999 ms counts as 1 and is not yet ready.
bool IdleStateManager::isReady() const noexcept {
    if (!serviceStarted_.load(std::memory_order_relaxed)) {
        return true;
    }
    const std::int64_t elapsed = clock_() - lastService_.load(std::memory_order_relaxed);
    return elapsed / 1000 >= idlePeriod_;
}

void IdleStateManager::service() {
    struct Due {
        const IdleStateListener* key;
        std::shared_ptr<IdleStateListener> listener;
    };
    std::vector<Due> due;
    {
        std::lock_guard lock(mutex_);
        lastService_.store(clock_(), std::memory_order_relaxed);
        serviceStarted_.store(true, std::memory_order_relaxed);
        servicingThread_ = std::this_thread::get_id();
        // Widened before multiplying so that large settings do not overflow int. A period of 5
        // with 3 events gives 15: a listener quiet for 14999 ms is left alone, one quiet for 15000
        // ms is due.
        const std::int64_t limit = static_cast<std::int64_t>(idlePeriod_) * idleEvents_;
        for (auto it = listeners_.begin(); it != listeners_.end();) {
            auto listener = it->second.listener.lock();
            if (!listener) {
                it = listeners_.erase(it);
                continue;
            }
            if ((clock_() - it->second.lastActivity) / 1000 >= limit) {
                // The shared pointer keeps the listener alive until its idle() call, even if its
                // other owners let go once the lock is released.
                due.push_back({it->first, std::move(listener)});
            }
            ++it;
        }
    }
    // Clears the servicing thread even when idle() throws; otherwise later remove() calls from
    // this thread would be ignored.
    struct EndService {
        IdleStateManager& m;
        ~EndService() {
            std::lock_guard lock(m.mutex_);
            m.servicingThread_ = std::thread::id{};
        }
    } end{*this};
    for (auto& d : due) {
        if (d.listener->idle()) {
            std::lock_guard lock(mutex_);
            listeners_.erase(d.key);
        }
    }
}

bool IdleStateManager::isTracked(const IdleStateListener* listener) const {
    std::lock_guard lock(mutex_);
    return listeners_.contains(listener);
}

std::size_t IdleStateManager::size() const {
    std::lock_guard lock(mutex_);
    return listeners_.size();
}

}  // namespace tarnwell::ssh
