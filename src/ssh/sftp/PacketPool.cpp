/*
 * Hands out idle packets oldest first and takes them back reset, holding the lock only while the
 * idle list itself is touched.
 */
#include "ssh/sftp/PacketPool.h"

namespace tarnwell::ssh {

PacketPool& PacketPool::getInstance() {
    static PacketPool* pool = new PacketPool();  // never destroyed: used by exit hooks
    return *pool;
}

std::unique_ptr<Packet> PacketPool::getPacket() {
    {
        std::lock_guard lock(lock_);
        if (!idle_.empty()) {
            auto p = std::move(idle_.front());
            idle_.pop_front();
            return p;
        }
    }
    return std::make_unique<Packet>();
}

void PacketPool::putPacket(std::unique_ptr<Packet> packet) {
    // A null packet is ignored, and an oversized one is freed when the parameter is destroyed;
    // exactly 65536 bytes still passes.
    if (!packet || packet->capacity() > MAX_KEPT_CAPACITY) return;
    packet->reset();
    std::lock_guard lock(lock_);
    if (idle_.size() < MAX_IDLE) idle_.push_back(std::move(packet));
}

size_t PacketPool::idleCount() const {
    std::lock_guard lock(lock_);
    return idle_.size();
}

}  // namespace tarnwell::ssh
