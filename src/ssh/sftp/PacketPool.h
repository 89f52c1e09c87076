#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <deque>

#include "ssh/common/ByteArrayWriter.h"

namespace tarnwell::ssh {

// The process-wide pool of outgoing SFTP message buffers, so requests reuse buffers instead of
// allocating one each. Bounded: at most MAX_IDLE packets are kept, and a packet that grew past
// MAX_KEPT_CAPACITY (a large WRITE) is dropped on return instead of pinning its memory.
// Any thread; the idle list has its own lock.
class PacketPool {
  public:
    static constexpr size_t MAX_IDLE = 64;
    static constexpr size_t MAX_KEPT_CAPACITY = 64 * 1024;

    static PacketPool& getInstance();

    // A packet holding only the four length placeholder bytes: the oldest idle one, or new.
    std::unique_ptr<Packet> getPacket();
    // Resets the packet and keeps it (unless the pool is full or the packet grew large).
    void putPacket(std::unique_ptr<Packet> packet);

    size_t idleCount() const;

  private:
    PacketPool() = default;
    mutable std::mutex lock_;
    std::deque<std::unique_ptr<Packet>> idle_;  // oldest first
};

// A packet taken from the pool that goes back to it when this owner is destroyed.
class PooledPacket {
  public:
    PooledPacket() : packet_(PacketPool::getInstance().getPacket()) {}
    ~PooledPacket() {
        if (packet_) PacketPool::getInstance().putPacket(std::move(packet_));
    }
    PooledPacket(PooledPacket&&) noexcept = default;
    PooledPacket& operator=(PooledPacket&&) noexcept = default;
    PooledPacket(const PooledPacket&) = delete;
    PooledPacket& operator=(const PooledPacket&) = delete;

    Packet& operator*() noexcept { return *packet_; }
    Packet* operator->() noexcept { return packet_.get(); }
    Packet& get() noexcept { return *packet_; }

  private:
    std::unique_ptr<Packet> packet_;
};

}  // namespace tarnwell::ssh
