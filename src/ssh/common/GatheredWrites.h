#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace tarnwell::ssh {

// Socket writes of bytes that lie in a read buffer the thread is working through (the packets
// one socket read brought, decrypted in place): a consumer keeps views of them and writes them
// together, once, when the thread is done with the buffer, instead of one write per packet. Only
// the thread that opened a scope gathers; elsewhere, or for bytes outside its buffer, the
// consumer writes at once.
namespace gathered_writes {

// What keeps views and writes them.
class Flusher {
  public:
    virtual ~Flusher() = default;
    // Writes what it kept (on the scope's thread, before the buffer is touched again).
    virtual void flushGathered() noexcept = 0;
};

// While alive, bytes inside `buffer` stay as they are and may be kept as views. Every scope's
// end flushes all that this thread collected, an inner one's too (its buffer may go with it).
class Scope {
  public:
    explicit Scope(std::span<const std::uint8_t> buffer) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

  private:
    std::span<const std::uint8_t> outer_;
};

// True when bytes lie wholly in the innermost open scope's buffer on this thread.
bool keepable(std::span<const std::uint8_t> bytes) noexcept;
// Collects flusher for the end of this thread's scope; false (nothing kept, so the caller writes
// at once) when no scope is open.
bool defer(const std::shared_ptr<Flusher>& flusher) noexcept;
// Writes what this thread kept so far: before work that may follow it is handed to another
// thread, which would otherwise write its bytes first.
void flush() noexcept;

}  // namespace gathered_writes

}  // namespace tarnwell::ssh
