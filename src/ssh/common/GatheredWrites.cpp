/*
 * Holds two thread-local values, a batch of pending flushers and the buffer being worked through,
 * which Scope sets and restores, keepable reads and flush drains.
 */
#include "ssh/common/GatheredWrites.h"

#include <cstdint>

#include "ssh/common/ThreadBatch.h"

namespace tarnwell::ssh::gathered_writes {

namespace {
thread_local ThreadBatch<Flusher> t_collected;
thread_local std::span<const std::uint8_t> t_buffer;
}  // namespace

void flush() noexcept {
    t_collected.drain([](Flusher& f) { f.flushGathered(); });
}

Scope::Scope(std::span<const std::uint8_t> buffer) noexcept : outer_(t_buffer) {
    ++t_collected.depth;
    t_buffer = buffer;
}

Scope::~Scope() {
    // The flush comes first because kept views may point into a buffer that goes away with this
    // scope.
    flush();
    --t_collected.depth;
    t_buffer = outer_;
}

bool keepable(std::span<const std::uint8_t> bytes) noexcept {
    if (t_collected.depth == 0 || bytes.empty() || t_buffer.empty()) {
        return false;
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(t_buffer.data());
    const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
    // Subtracting avoids address overflow: in a 100-byte buffer, bytes at offset 90 may be at most
    // 10 long.
    return at >= begin && at - begin <= t_buffer.size() && bytes.size() <= t_buffer.size() - (at - begin);
}

bool defer(const std::shared_ptr<Flusher>& flusher) noexcept { return t_collected.add(flusher); }

}  // namespace tarnwell::ssh::gathered_writes
