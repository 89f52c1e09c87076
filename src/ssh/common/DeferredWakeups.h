#pragma once

#include <condition_variable>
#include <memory>

namespace tarnwell::ssh {

// Wake-ups a thread collects while it works through a batch (the packets one socket event
// brought) and hands out once at the end: a reader is then woken once per batch instead of once
// per packet. Only the thread that opened a scope defers; elsewhere the caller wakes at once.
namespace deferred_wakeups {

// While alive, defer() on this thread collects; the outermost scope's end notifies each
// collected condition once. Scopes nest.
class Scope {
  public:
    Scope() noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

// Collects cv for the end of this thread's scope; false (nothing kept) when no scope is open
// or it could not be kept.
bool defer(const std::shared_ptr<std::condition_variable_any>& cv);
// Notifies what this thread has collected so far (before it blocks, so that no reader waits on
// a batch that cannot end).
void flush() noexcept;

}  // namespace deferred_wakeups

}  // namespace tarnwell::ssh
