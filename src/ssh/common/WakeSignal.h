#pragma once

#include <memory>

namespace tarnwell::ssh {

// An eventfd that one thread waits on (beside a socket, with poll) and any other thread
// notifies. Shared by whoever may notify, so the descriptor outlives every notifier and a late
// notify never reaches a reused descriptor number; a notify nobody waited for is drained by the
// next wait.
class WakeSignal {
  public:
    // Throws IOException when no eventfd can be created.
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // The calling thread's own signal, made on first use; null when none could be made.
    static const std::shared_ptr<WakeSignal>& forThisThread() noexcept;

    int fd() const noexcept { return fd_; }
    void notify() noexcept;
    // Clears pending notifications; true when there were any.
    bool drain() noexcept;

  private:
    const int fd_;
};

// What a thread that waits on a socket for its own input still wants, asked after each event:
// nothing more (Done), input however long it takes (More), or more only if it comes at once
// (Linger: a bulk flow that is likely to bring another packet within a millisecond). With More
// or Linger the asker may also set how many bytes are worth waking for (at least one).
enum class PumpWant { Done, More, Linger };

}  // namespace tarnwell::ssh
