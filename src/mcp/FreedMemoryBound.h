#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

namespace tarnwell::mcp {

// Freed memory that the allocator keeps for later calls, within a bound. A large answer's
// blocks are best reused by the next one rather than faulted in afresh, but a call that builds
// much more than it keeps (a listing refused as too large, say) leaves its freed blocks scattered
// over the arenas of the threads that ran it, and the allocator gives back only what lies at the
// top of one: each arena goes on holding the most it ever held. So after a call that may have
// built much, resident memory more than KEPT above its lowest since the last trim (or the start)
// is given back to the system. Any thread may call after(); one looks at a time, and a look asked
// for meanwhile is done once it is through.
class FreedMemoryBound {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t KEPT = 32 * 1024 * 1024;
    // A call this long, or an answer this large, may have built much.
    static constexpr std::chrono::milliseconds LONG_CALL{5};
    static constexpr std::size_t LARGE_ANSWER = 1024 * 1024;

    // Takes the resident memory now as where it stands.
    void start();
    // After a call or a write; `large`: it took long or wrote much. Otherwise it looks only now
    // and then, since a quick call builds little (though many may add up).
    void after(bool large);

    // The resident memory of the process, from /proc/self/statm; 0 when it cannot be read.
    static std::size_t residentBytes();

    // One call, from its start to the end of this object's scope; then after() as it took.
    class Call {
      public:
        explicit Call(FreedMemoryBound& bound) : bound_(bound), start_(Clock::now()) {}
        ~Call() { bound_.after(Clock::now() - start_ >= LONG_CALL); }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

      private:
        FreedMemoryBound& bound_;
        Clock::time_point start_;
    };

  private:
    static constexpr std::chrono::nanoseconds LOOK_EVERY = std::chrono::milliseconds(100);

    void lookLocked();

    std::mutex mutex_;
    std::size_t baseline_ = 0;  // under mutex_
    std::atomic<Clock::rep> lastLook_{0};
    std::atomic<bool> wanted_{false};
};

}  // namespace tarnwell::mcp
