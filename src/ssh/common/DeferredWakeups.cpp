#include "ssh/common/DeferredWakeups.h"

#include <algorithm>
#include <vector>

namespace tarnwell::ssh::deferred_wakeups {

namespace {

struct Collected {
    int depth = 0;
    std::vector<std::shared_ptr<std::condition_variable_any>> pending;
};

thread_local Collected t_collected;

}  // namespace

Scope::Scope() noexcept { ++t_collected.depth; }

Scope::~Scope() {
    if (--t_collected.depth == 0) {
        flush();
    }
}

bool defer(const std::shared_ptr<std::condition_variable_any>& cv) {
    auto& c = t_collected;
    if (c.depth == 0) {
        return false;
    }
    if (std::find(c.pending.begin(), c.pending.end(), cv) == c.pending.end()) {
        c.pending.push_back(cv);
    }
    return true;
}

void flush() noexcept {
    auto& c = t_collected;
    // Swapped out first: a notified waiter never runs on this thread, but a later defer may.
    std::vector<std::shared_ptr<std::condition_variable_any>> batch;
    batch.swap(c.pending);
    for (auto& cv : batch) {
        cv->notify_all();
    }
    batch.clear();
    if (c.pending.empty()) {
        // Keeps the vector's capacity for the next batch.
        c.pending.swap(batch);
    }
}

}  // namespace tarnwell::ssh::deferred_wakeups
