#include "ssh/common/DeferredWrites.h"

#include "ssh/common/ThreadBatch.h"

namespace tarnwell::ssh::deferred_writes {

namespace {
// Drained outside any scope: a write may post (a KEXINIT that falls due), which must not be
// deferred again.
thread_local ThreadBatch<Writer> t_collected;
}  // namespace

Scope::Scope() noexcept { ++t_collected.depth; }

Scope::~Scope() {
    if (--t_collected.depth == 0) {
        flush();
    }
}

void Scope::write() noexcept {
    if (t_collected.depth == 1) {
        t_collected.drain([](Writer& w) { w.writeFromCaller(); });
    } else {
        // An outer send on this thread still holds its locks: nothing is written here, and
        // what this send waits for must not wait for the outer one.
        flush();
    }
}

bool defer(const std::shared_ptr<Writer>& writer) noexcept { return t_collected.add(writer); }

void flush() noexcept {
    t_collected.drain([](Writer& w) { w.flagWrite(); });
}

bool outermost() noexcept { return t_collected.depth == 1; }

}  // namespace tarnwell::ssh::deferred_writes
