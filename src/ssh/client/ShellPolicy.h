#pragma once

#include <cstdint>

#include "ssh/common/Permissions.h"
#include "ssh/common/UnsignedInteger32.h"

namespace tarnwell::ssh {

// The session policy of a context: the default sizes of session channels (and a permission
// mask nothing in the client consults). Set before connections are made; read without a lock.
class ShellPolicy : public Permissions {
  public:
    enum class ShellPermission : std::int32_t { SHELL = 0x1000, EXEC = 0x2000, SUBSYSTEM = 0x4000 };

    static constexpr std::int32_t DEFAULT_MAX_PACKET = 65536;
    static constexpr std::int64_t DEFAULT_WINDOW = 1024000;
    static constexpr std::int64_t DEFAULT_MIN_WINDOW = 131072;

    // Every permission, the default sizes.
    ShellPolicy() : Permissions(allGranted()) {}

    std::int32_t getSessionMaxPacketSize() const noexcept { return maxPacket_; }
    UnsignedInteger32 getSessionMaxWindowSize() const noexcept { return window_; }
    UnsignedInteger32 getSessionMinWindowSize() const noexcept { return minWindow_; }
    void setSessionMaxPacketSize(std::int32_t size) noexcept { maxPacket_ = size; }
    void setSessionMaxWindowSize(UnsignedInteger32 size) noexcept { window_ = size; }
    void setSessionMinWindowSize(UnsignedInteger32 size) noexcept { minWindow_ = size; }

  private:
    static AbstractPermissionBuilder allGranted() {
        AbstractPermissionBuilder builder;
        builder.addPermissions(ShellPermission::SHELL, ShellPermission::EXEC,
                               ShellPermission::SUBSYSTEM);
        return builder;
    }

    std::int32_t maxPacket_ = DEFAULT_MAX_PACKET;
    UnsignedInteger32 window_{DEFAULT_WINDOW};
    UnsignedInteger32 minWindow_{DEFAULT_MIN_WINDOW};
};

}  // namespace tarnwell::ssh
