#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ssh/common/ByteBuffer.h"

namespace tarnwell::ssh {

// A pool of heap buffers of one fixed size, shared by the selector threads of an engine
// context. get() hands out the most recently returned buffer (cleared) or allocates a new
// zero-filled one; add() keeps a returned buffer of the pool's size for reuse and drops any
// other. There is no bound on the free list: buffers live as long as the pool. Both operations
// hold the pool's lock for their whole (short, allocation-only) run.
class ByteBufferPool {
  public:
    explicit ByteBufferPool(size_t bufferSize);

    ByteBufferPtr get();
    // A null buffer, or one of another capacity, is dropped.
    void add(ByteBufferPtr buffer);

    size_t getBufferSize() const noexcept { return bufferSize_; }
    // Buffers allocated since construction.
    size_t getAllocatedBuffers() const;
    // Buffers waiting in the free list.
    size_t getFreeBuffers() const;

  private:
    const size_t bufferSize_;
    mutable std::mutex lock_;
    std::vector<ByteBufferPtr> free_;
    size_t allocated_ = 0;
};

}  // namespace tarnwell::ssh
