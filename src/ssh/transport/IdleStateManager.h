#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tarnwell::ssh {

// Told by a selector thread's idle service that time has passed without activity.
class IdleStateListener {
  public:
    virtual ~IdleStateListener() = default;
    // True when the listener is finished and is to be dropped from the manager.
    virtual bool idle() = 0;
};

// The idle tracking of one selector thread: when each listener was last active, and a service
// pass, run by the selector thread about once per idle period, that calls idle() on every
// listener without activity for idle period x idle events whole seconds.
//
// The listeners' idle() runs outside the manager's lock (on the servicing thread), so a listener
// may take its own locks there while another thread, holding those locks, registers, resets or
// removes itself. A remove() made from within idle() on the servicing thread does nothing (the
// listener leaves only by returning true); from any other thread it takes effect at once.
// The manager holds listeners weakly: a listener that is destroyed simply drops out.
class IdleStateManager {
  public:
    // Milliseconds on a monotonic clock; tests pass a fake one.
    using Clock = std::function<std::int64_t()>;
    static std::int64_t steadyMillis() noexcept;

    IdleStateManager(int idlePeriodSeconds, int idleEvents, Clock clock = &steadyMillis);

    // Tracks the listener from now (again from now when it is already tracked).
    void registerListener(const std::shared_ptr<IdleStateListener>& listener);
    // Marks activity now, only for a listener already tracked.
    void reset(const IdleStateListener* listener);
    void remove(const IdleStateListener* listener);
    // True when at least the idle period in whole seconds has passed since the last service
    // started (a new manager is ready at once).
    bool isReady() const noexcept;
    // One service pass; a failure of a listener's idle() ends the pass and reaches the caller.
    void service();

    bool isTracked(const IdleStateListener* listener) const;
    std::size_t size() const;
    int getIdlePeriod() const noexcept { return idlePeriod_; }
    int getIdleEvents() const noexcept { return idleEvents_; }

  private:
    struct Entry {
        std::weak_ptr<IdleStateListener> listener;
        std::int64_t lastActivity;
    };

    const int idlePeriod_;
    const int idleEvents_;
    const Clock clock_;
    mutable std::mutex mutex_;
    std::unordered_map<const IdleStateListener*, Entry> listeners_;
    std::atomic<std::int64_t> lastService_{0};
    std::atomic<bool> serviceStarted_{false};
    std::thread::id servicingThread_{};
};

}  // namespace tarnwell::ssh
