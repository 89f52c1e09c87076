#pragma once

#include <cstdint>
#include <span>

namespace tarnwell::ssh {

class ChannelNG;

// A channel's output stream: a write sends channel data (or extended data of its type) and
// blocks until the transport has written it; close sends EOF once. Owned by its channel.
class ChannelOutputStream {
  public:
    // type below 0: ordinary channel data.
    explicit ChannelOutputStream(ChannelNG& channel, int type = -1) noexcept
        : channel_(channel), type_(type) {}

    void write(std::span<const std::uint8_t> data);
    void write(const std::uint8_t* data, int offset, int length) {
        write(std::span<const std::uint8_t>(data + offset, static_cast<std::size_t>(length)));
    }
    void write(int byte);
    void flush() {}
    // Sends EOF unless already closed or the channel's close has begun.
    void close();
    bool isClosed() const noexcept { return closed_; }

  private:
    ChannelNG& channel_;
    const int type_;
    bool closed_ = false;  // under the channel's lock
};

}  // namespace tarnwell::ssh
