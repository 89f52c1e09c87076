#include "ssh/common/DeferredWrites.h"

#include <algorithm>
#include <vector>

namespace tarnwell::ssh::deferred_writes {

namespace {

struct Collected {
    int depth = 0;
    std::vector<std::shared_ptr<Writer>> pending;
};

thread_local Collected t_collected;

// Swapped out first: a write may post (a KEXINIT that falls due), which must not defer again.
template <class F>
void drain(F&& each) noexcept {
    auto& c = t_collected;
    std::vector<std::shared_ptr<Writer>> batch;
    batch.swap(c.pending);
    const int depth = c.depth;
    c.depth = 0;
    for (auto& writer : batch) {
        each(*writer);
    }
    c.depth = depth;
    batch.clear();
    if (c.pending.empty()) {
        // Keeps the vector's capacity for the next batch.
        c.pending.swap(batch);
    }
}

}  // namespace

Scope::Scope() noexcept { ++t_collected.depth; }

Scope::~Scope() {
    if (--t_collected.depth == 0) {
        flush();
    }
}

void Scope::write() noexcept {
    if (t_collected.depth == 1) {
        drain([](Writer& w) { w.writeFromCaller(); });
    } else {
        // An outer send on this thread still holds its locks: nothing is written here, and
        // what this send waits for must not wait for the outer one.
        flush();
    }
}

bool defer(const std::shared_ptr<Writer>& writer) noexcept {
    auto& c = t_collected;
    if (c.depth == 0) {
        return false;
    }
    try {
        if (std::find(c.pending.begin(), c.pending.end(), writer) == c.pending.end()) {
            c.pending.push_back(writer);
        }
    } catch (...) {
        return false;
    }
    return true;
}

void flush() noexcept {
    drain([](Writer& w) { w.flagWrite(); });
}

}  // namespace tarnwell::ssh::deferred_writes
