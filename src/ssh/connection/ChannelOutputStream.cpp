/*
 * Passes a channel's outgoing bytes to the channel and ends the stream with a single EOF, holding
 * the channel's lock so that closed_ and the channel's state are judged together.
 */
#include "ssh/connection/ChannelOutputStream.h"

#include <mutex>

#include "ssh/common/Log.h"
#include "ssh/connection/ChannelNG.h"

namespace tarnwell::ssh {

void ChannelOutputStream::write(std::span<const std::uint8_t> data) {
    channel_.sendChannelDataAndBlock(data, type_ < 0 ? 0 : type_);
}

void ChannelOutputStream::write(int byte) {
    const std::uint8_t b = static_cast<std::uint8_t>(byte);
    write(std::span<const std::uint8_t>(&b, 1));
}

void ChannelOutputStream::close() {
    std::lock_guard lock(channel_.channelLock());
    if (closed_) {
        return;
    }
    // Once a CLOSE is under way no EOF may follow it; closed_ then stays false.
    if (channel_.getState() == ChannelNG::CHANNEL_CLOSING || channel_.isSentClose()) {
        return;
    }
    if (Log::isDebugEnabled()) {
        channel_.log("The channel's OutputStream has been closed", "");
    }
    channel_.sendEOF();
    closed_ = true;
}

}  // namespace tarnwell::ssh
