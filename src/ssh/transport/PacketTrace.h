#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ssh/common/Utils.h"

namespace tarnwell::ssh {

// The TRACE dump of one payload (never empty), sent or received. Channel data shows its type,
// channel and length only: a remote terminal echoes what it was sent, so received data can hold
// a typed password as well as sent data. User-authentication messages (50 to 79) and data sent
// as a secret show their id alone.
inline std::string packetTrace(std::span<const std::uint8_t> payload, bool secret) {
    const std::uint8_t id = payload[0];
    if (id == 94 || id == 95) {
        auto u32 = [&](std::size_t at, std::string& out) {
            if (payload.size() < at + 4) {
                return false;
            }
            std::uint32_t v = 0;
            for (std::size_t i = 0; i < 4; ++i) {
                v = (v << 8) | payload[at + i];
            }
            out = std::to_string(v);
            return true;
        };
        std::string channel = "?", type, length = "?";
        const std::size_t lengthAt = id == 94 ? 5 : 9;
        u32(1, channel);
        if (id == 95 && !u32(5, type)) {
            type = "?";
        }
        u32(lengthAt, length);
        return std::string(id == 94 ? "SSH_MSG_CHANNEL_DATA" : "SSH_MSG_CHANNEL_EXTENDED_DATA") +
               " channel=" + channel + (id == 95 ? " type=" + type : std::string()) +
               " length=" + length;
    }
    const bool hidden = secret || (id >= 50 && id <= 79);
    return Utils::bytesToHex(payload, 0, hidden ? 1 : payload.size(), 32, true, true);
}

}  // namespace tarnwell::ssh
