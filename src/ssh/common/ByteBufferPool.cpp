/*
 * Keeps fixed-size buffers for reuse in a list guarded by one mutex, and defines ByteBuffer::wipe
 * through OPENSSL_cleanse, which the compiler cannot optimise away.
 */
#include "ssh/common/ByteBufferPool.h"

#include <openssl/crypto.h>

namespace tarnwell::ssh {

void ByteBuffer::wipe() noexcept {
    if (capacity_ > 0) {
        OPENSSL_cleanse(base(), capacity_);
    }
}

ByteBufferPool::ByteBufferPool(size_t bufferSize) : bufferSize_(bufferSize) {}

ByteBufferPtr ByteBufferPool::get() {
    {
        std::lock_guard g(lock_);
        if (!free_.empty()) {
            ByteBufferPtr b = std::move(free_.back());
            free_.pop_back();
            // Resets position and limit only; the bytes of the previous use stay.
            b->clear();
            return b;
        }
        ++allocated_;
    }
    // The allocation itself needs no lock.
    return ByteBuffer::allocate(bufferSize_);
}

void ByteBufferPool::add(ByteBufferPtr buffer) {
    // A slice can match the pool's capacity and still share its bytes with another buffer, hence
    // the separate test.
    if (!buffer || buffer->capacity() != bufferSize_ || buffer->isSlice()) {
        return;
    }
    buffer->clear();
    std::lock_guard g(lock_);
    free_.push_back(std::move(buffer));
}

size_t ByteBufferPool::getAllocatedBuffers() const {
    std::lock_guard g(lock_);
    return allocated_;
}

size_t ByteBufferPool::getFreeBuffers() const {
    std::lock_guard g(lock_);
    return free_.size();
}

}  // namespace tarnwell::ssh
