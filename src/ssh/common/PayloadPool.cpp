#include "ssh/common/PayloadPool.h"

#include <algorithm>

namespace tarnwell::ssh {

PayloadPool::Buffer::Buffer(Buffer&& other) noexcept
    : pool_(other.pool_), bytes_(std::move(other.bytes_)) {
    other.pool_ = nullptr;
}

PayloadPool::Buffer& PayloadPool::Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = other.pool_;
        bytes_ = std::move(other.bytes_);
        other.pool_ = nullptr;
    }
    return *this;
}

PayloadPool::Buffer::~Buffer() {
    release();
}

void PayloadPool::Buffer::release() noexcept {
    if (pool_) {
        pool_->giveBack(std::move(bytes_));
        pool_ = nullptr;
    }
    bytes_ = {};
}

PayloadPool::PayloadPool(std::size_t maxBuffers, std::size_t maxCapacity)
    : maxBuffers_(maxBuffers), maxCapacity_(maxCapacity) {
    free_.reserve(maxBuffers_);
}

PayloadPool& PayloadPool::shared() {
    // Enough for a few queued packets of the largest size we grant; leaked so that a buffer
    // freed during exit still has its pool.
    static PayloadPool* pool = new PayloadPool(16, 72 * 1024);
    return *pool;
}

PayloadPool::Buffer PayloadPool::copyOf(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    {
        std::lock_guard g(lock_);
        ++copies_;
        // The most recently returned buffer is the likeliest still in cache.
        if (!free_.empty()) {
            out = std::move(free_.back());
            free_.pop_back();
        }
        // A reused buffer too small for these bytes grows: that is an allocation too.
        if (out.capacity() < bytes.size()) {
            ++allocations_;
        }
    }
    out.assign(bytes.begin(), bytes.end());
    return Buffer(this, std::move(out));
}

void PayloadPool::giveBack(std::vector<std::uint8_t>&& bytes) noexcept {
    if (bytes.capacity() == 0 || bytes.capacity() > maxCapacity_) {
        return;
    }
    bytes.clear();
    std::lock_guard g(lock_);
    if (free_.size() < maxBuffers_) {
        free_.push_back(std::move(bytes));
    }
}

std::size_t PayloadPool::idleBuffers() const {
    std::lock_guard g(lock_);
    return free_.size();
}

std::size_t PayloadPool::allocations() const {
    std::lock_guard g(lock_);
    return allocations_;
}

std::size_t PayloadPool::copies() const {
    std::lock_guard g(lock_);
    return copies_;
}

}  // namespace tarnwell::ssh
