#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

// A heap byte buffer with a position, a limit and a capacity (0 <= position <= limit <=
// capacity). In filling mode the bytes written lie in [0, position); flip() switches to
// draining mode, where the unread bytes lie in [position, limit); compact() moves the unread
// bytes to the front and switches back to filling. slice() views [position, limit) of the same
// storage without copying. One user at a time.
class ByteBuffer {
  public:
    // A zero-filled buffer of the capacity.
    static std::unique_ptr<ByteBuffer> allocate(size_t capacity) {
        return std::unique_ptr<ByteBuffer>(new ByteBuffer(
            std::shared_ptr<uint8_t[]>(new uint8_t[capacity ? capacity : 1]()), 0, capacity));
    }
    // A buffer holding a copy of bytes, in draining mode (position 0, limit = size).
    static std::unique_ptr<ByteBuffer> wrapCopy(std::span<const uint8_t> bytes) {
        auto b = allocate(bytes.size());
        b->put(bytes);
        b->flip();
        return b;
    }

    size_t capacity() const noexcept { return capacity_; }
    size_t position() const noexcept { return position_; }
    size_t limit() const noexcept { return limit_; }
    size_t remaining() const noexcept { return limit_ - position_; }
    bool hasRemaining() const noexcept { return position_ < limit_; }

    // A position beyond the limit fails with IllegalArgumentException.
    ByteBuffer& position(size_t p) {
        if (p > limit_) {
            throw IllegalArgumentException("newPosition > limit: (" + std::to_string(p) + " > " +
                                           std::to_string(limit_) + ")");
        }
        position_ = p;
        return *this;
    }
    // A limit beyond the capacity fails; the position is pulled back to the new limit.
    ByteBuffer& limit(size_t l) {
        if (l > capacity_) {
            throw IllegalArgumentException("newLimit > capacity: (" + std::to_string(l) + " > " +
                                           std::to_string(capacity_) + ")");
        }
        limit_ = l;
        if (position_ > l) {
            position_ = l;
        }
        return *this;
    }

    ByteBuffer& clear() noexcept {
        position_ = 0;
        limit_ = capacity_;
        return *this;
    }
    ByteBuffer& flip() noexcept {
        limit_ = position_;
        position_ = 0;
        return *this;
    }
    ByteBuffer& rewind() noexcept {
        position_ = 0;
        return *this;
    }
    ByteBuffer& compact() noexcept {
        size_t n = remaining();
        if (n > 0 && position_ > 0) {
            std::memmove(base(), base() + position_, n);
        }
        position_ = n;
        limit_ = capacity_;
        return *this;
    }

    ByteBuffer& put(uint8_t b) {
        if (position_ >= limit_) {
            throw BufferOverflowException();
        }
        base()[position_++] = b;
        return *this;
    }
    // All of src, or BufferOverflowException with nothing written.
    ByteBuffer& put(std::span<const uint8_t> src) {
        if (src.size() > remaining()) {
            throw BufferOverflowException();
        }
        if (!src.empty()) {
            std::memcpy(base() + position_, src.data(), src.size());
        }
        position_ += src.size();
        return *this;
    }
    // The remaining bytes of src (whose position advances to its limit).
    ByteBuffer& put(ByteBuffer& src) {
        put(src.readable());
        src.position_ = src.limit_;
        return *this;
    }
    uint8_t get() {
        if (position_ >= limit_) {
            throw BufferUnderflowException();
        }
        return base()[position_++];
    }
    // Exactly dest.size() bytes, or BufferUnderflowException with nothing read.
    ByteBuffer& get(std::span<uint8_t> dest) {
        if (dest.size() > remaining()) {
            throw BufferUnderflowException();
        }
        if (!dest.empty()) {
            std::memcpy(dest.data(), base() + position_, dest.size());
        }
        position_ += dest.size();
        return *this;
    }
    // Absolute access within the limit (IndexOutOfBoundsException otherwise).
    uint8_t get(size_t index) const {
        if (index >= limit_) {
            throw IndexOutOfBoundsException();
        }
        return base()[index];
    }

    // [position, limit) without copying; in filling mode that is the free room.
    std::span<const uint8_t> readable() const noexcept { return {base() + position_, remaining()}; }
    std::span<uint8_t> writable() noexcept { return {base() + position_, remaining()}; }
    // The whole storage of this buffer, [0, capacity).
    std::span<uint8_t> array() noexcept { return {base(), capacity_}; }
    std::span<const uint8_t> array() const noexcept { return {base(), capacity_}; }
    // Advances the position after the caller wrote or read n bytes through a span.
    ByteBuffer& advance(size_t n) { return position(position_ + n); }

    // A new buffer over [position, limit) of the same storage: position 0, limit and capacity
    // the remaining count. Changes to the bytes show in both.
    std::unique_ptr<ByteBuffer> slice() const {
        auto b =
            std::unique_ptr<ByteBuffer>(new ByteBuffer(storage_, offset_ + position_, remaining()));
        b->slice_ = true;
        return b;
    }
    // Whether this buffer is a slice of another's storage (a pool never takes one back).
    bool isSlice() const noexcept { return slice_; }

    // Wipes the storage (for buffers that carried secrets).
    void wipe() noexcept;

  private:
    ByteBuffer(std::shared_ptr<uint8_t[]> storage, size_t offset, size_t capacity) noexcept
        : storage_(std::move(storage)), offset_(offset), capacity_(capacity), limit_(capacity) {}

    uint8_t* base() const noexcept { return storage_.get() + offset_; }

    std::shared_ptr<uint8_t[]> storage_;
    size_t offset_;
    size_t capacity_;
    size_t position_ = 0;
    size_t limit_;
    bool slice_ = false;
};

using ByteBufferPtr = std::unique_ptr<ByteBuffer>;

}  // namespace tarnwell::ssh
