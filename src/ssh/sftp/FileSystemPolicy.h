#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "ssh/common/Permissions.h"
#include "ssh/common/UnsignedInteger32.h"

namespace tarnwell::ssh {

// The SFTP settings of a context: the sizes of the session channel that carries the subsystem,
// and the bounds of pipelined transfers. Set before connections are made; read without a lock.
class FileSystemPolicy : public Permissions {
  public:
    static constexpr std::int32_t DEFAULT_MAX_PACKET = 65536;
    static constexpr std::int64_t DEFAULT_MAX_WINDOW = 16000000;  // "16MB"
    static constexpr std::int64_t DEFAULT_MIN_WINDOW = 131072;
    // Requests one transfer keeps in flight (as many as OpenSSH's client).
    static constexpr std::int32_t DEFAULT_MAX_REQUESTS_IN_FLIGHT = 64;

    FileSystemPolicy() = default;

    std::int32_t getSftpMaxPacketSize() const noexcept { return maxPacket_; }
    UnsignedInteger32 getSftpMaxWindowSize() const noexcept { return maxWindow_; }
    UnsignedInteger32 getSftpMinWindowSize() const noexcept { return minWindow_; }
    void setSftpMaxPacketSize(std::int32_t size) noexcept { maxPacket_ = size; }
    void setSftpMaxWindowSize(UnsignedInteger32 size) noexcept { maxWindow_ = size; }
    void setSftpMinWindowSize(UnsignedInteger32 size) noexcept { minWindow_ = size; }

    std::int32_t getMaxRequestsInFlight() const noexcept { return maxInFlight_; }
    void setMaxRequestsInFlight(std::int32_t count) noexcept { maxInFlight_ = count; }

    // Extension names the client must not use (empty by default; nothing consults it).
    const std::set<std::string>& getDisabledExtensions() const noexcept { return disabled_; }
    void disableExtension(const std::string& name) { disabled_.insert(name); }

  private:
    std::int32_t maxPacket_ = DEFAULT_MAX_PACKET;
    UnsignedInteger32 maxWindow_{DEFAULT_MAX_WINDOW};
    UnsignedInteger32 minWindow_{DEFAULT_MIN_WINDOW};
    std::int32_t maxInFlight_ = DEFAULT_MAX_REQUESTS_IN_FLIGHT;
    std::set<std::string> disabled_;
};

}  // namespace tarnwell::ssh
