#pragma once

#include <cstdint>
#include <string>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

// The refusal of a channel open, with its RFC 4254 open-failure reason code.
class ChannelOpenException : public Exception {
  public:
    static constexpr int32_t ADMINISTRATIVELY_PROHIBITED = 1;
    static constexpr int32_t CONNECT_FAILED = 2;
    static constexpr int32_t UNKNOWN_CHANNEL_TYPE = 3;
    static constexpr int32_t RESOURCE_SHORTAGE = 4;

    ChannelOpenException(std::string message, int32_t reason)
        : Exception(std::move(message)), reason_(reason) {}
    const char* kindName() const noexcept override { return "ChannelOpenException"; }
    int32_t getReason() const noexcept { return reason_; }

  private:
    int32_t reason_;
};

// Raised by a channel factory for a channel type that it does not create.
class UnsupportedChannelException : public Exception {
  public:
    using Exception::Exception;
    const char* kindName() const noexcept override { return "UnsupportedChannelException"; }
};

}  // namespace tarnwell::ssh
