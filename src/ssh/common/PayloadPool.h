#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace tarnwell::ssh {

// Reusable buffers for packet payloads that must outlive the packet they came in (a task that
// has to queue instead of running on the read thread). The free list is capped in count and in
// the capacity it keeps, and a returned buffer keeps its memory, so a steady stream of packets
// allocates nothing and never hands pages back to the allocator per packet.
class PayloadPool {
  public:
    // A copy of some bytes; goes back to its pool when destroyed. The pool must outlive it.
    class Buffer {
      public:
        Buffer() noexcept = default;
        Buffer(Buffer&& other) noexcept;
        Buffer& operator=(Buffer&& other) noexcept;
        Buffer(const Buffer&) = delete;
        Buffer& operator=(const Buffer&) = delete;
        ~Buffer();

        std::span<const std::uint8_t> view() const noexcept { return bytes_; }

      private:
        friend class PayloadPool;
        Buffer(PayloadPool* pool, std::vector<std::uint8_t>&& bytes) noexcept
            : pool_(pool), bytes_(std::move(bytes)) {}
        void release() noexcept;

        PayloadPool* pool_ = nullptr;
        std::vector<std::uint8_t> bytes_;
    };

    // Keeps at most maxBuffers idle buffers, each of capacity at most maxCapacity; larger ones
    // are freed on return.
    PayloadPool(std::size_t maxBuffers, std::size_t maxCapacity);
    PayloadPool(const PayloadPool&) = delete;
    PayloadPool& operator=(const PayloadPool&) = delete;

    // The process-wide pool of the packet path (never destroyed).
    static PayloadPool& shared();

    Buffer copyOf(std::span<const std::uint8_t> bytes);

    std::size_t idleBuffers() const;
    // Buffers this pool had to allocate or grow (a reused one large enough does not count).
    std::size_t allocations() const;
    // Copies made (every copyOf).
    std::size_t copies() const;

  private:
    void giveBack(std::vector<std::uint8_t>&& bytes) noexcept;

    const std::size_t maxBuffers_;
    const std::size_t maxCapacity_;
    mutable std::mutex lock_;
    std::vector<std::vector<std::uint8_t>> free_;
    std::size_t allocations_ = 0;
    std::size_t copies_ = 0;
};

}  // namespace tarnwell::ssh
