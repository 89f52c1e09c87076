/*
 * Batches condition variables per thread and notifies them once the thread's scope depth returns
 * to zero or flush is called.
 */
#include "ssh/common/DeferredWakeups.h"

#include "ssh/common/ThreadBatch.h"

namespace tarnwell::ssh::deferred_wakeups {

namespace {
thread_local ThreadBatch<std::condition_variable_any> t_collected;
}  // namespace

Scope::Scope() noexcept { ++t_collected.depth; }

Scope::~Scope() {
    // Two nested scopes count 2, 1, 0, so the inner one's end notifies nothing.
    if (--t_collected.depth == 0) {
        flush();
    }
}

bool defer(const std::shared_ptr<std::condition_variable_any>& cv) { return t_collected.add(cv); }

void flush() noexcept {
    t_collected.drain([](std::condition_variable_any& cv) { cv.notify_all(); });
}

}  // namespace tarnwell::ssh::deferred_wakeups
