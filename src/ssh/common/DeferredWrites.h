#pragma once

#include <memory>

namespace tarnwell::ssh {

// Socket writes a thread asks for while it holds locks (a channel's send and window locks) and
// does itself once it has released them, instead of waking the selector to do them. Only the
// thread that opened a scope defers; elsewhere the caller flags the socket at once.
namespace deferred_writes {

// What a deferred write is done through (the connection's socket).
class Writer {
  public:
    virtual ~Writer() = default;
    // No lock held: writes what is queued from this thread when nothing else is writing, and
    // leaves what the socket cannot take (or a busy socket) to the selector.
    virtual void writeFromCaller() noexcept = 0;
    // Leaves the write to the selector, as if nothing were deferred.
    virtual void flagWrite() noexcept = 0;
};

// While alive, defer() on this thread collects. write() is called once the thread holds no lock;
// what is still collected when the outermost scope ends (an exception, say) goes to the selector.
// Scopes nest: only the outermost one writes, an inner one's write() hands what was collected to
// the selector.
class Scope {
  public:
    Scope() noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // Writes what this thread collected (outermost scope only).
    void write() noexcept;
};

// Collects writer for the end of this thread's scope; false (nothing kept, so the caller flags
// the socket itself) when no scope is open.
bool defer(const std::shared_ptr<Writer>& writer) noexcept;
// Hands what this thread has collected so far to the selector (before it blocks holding a lock,
// so that nothing it posted waits on its own wait).
void flush() noexcept;
// True when exactly one scope is open on this thread (no outer send holds its locks).
bool outermost() noexcept;

}  // namespace deferred_writes

}  // namespace tarnwell::ssh
