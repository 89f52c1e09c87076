#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace tarnwell::ssh {

// The turn of one shell's commands: a re-entrant lock whose waits can be bounded, so that a
// call can give up waiting (its time-out, its cancellation). The waiter is woken when the turn
// is freed. Lockable, for std::lock_guard and std::unique_lock.
class ShellTurn {
  public:
    void lock() {
        std::unique_lock lock(mutex_);
        if (owner_ == std::this_thread::get_id()) {
            ++depth_;
            return;
        }
        freed_.wait(lock, [this] { return depth_ == 0; });
        take();
    }

    bool try_lock() { return try_lock_for(std::chrono::milliseconds(0)); }

    template <class Rep, class Period>
    bool try_lock_for(std::chrono::duration<Rep, Period> wait) {
        std::unique_lock lock(mutex_);
        if (owner_ == std::this_thread::get_id()) {
            ++depth_;
            return true;
        }
        if (!freed_.wait_for(lock, wait, [this] { return depth_ == 0; })) {
            return false;
        }
        take();
        return true;
    }

    void unlock() {
        std::lock_guard lock(mutex_);
        if (--depth_ == 0) {
            owner_ = std::thread::id();
            freed_.notify_all();
        }
    }

  private:
    void take() {
        owner_ = std::this_thread::get_id();
        depth_ = 1;
    }

    std::mutex mutex_;
    std::condition_variable freed_;
    std::thread::id owner_;
    std::size_t depth_ = 0;
};

}  // namespace tarnwell::ssh
