#pragma once

#include <cstdint>
#include <memory>

#include "ssh/client/AbstractSessionChannel.h"
#include "ssh/connection/CachingDataWindow.h"
#include "ssh/connection/ChannelInputStream.h"

namespace tarnwell::ssh {

class Connection;

// The client's session channel: commands, shells and subsystems. Standard output is the base's
// input stream; standard error (extended data type 1) has a cache and stream of its own. Both
// caches hold a full window and are charged as they are read, so a reader that stops reading
// one stream stops the server once the window is used, and never holds up other channels.
// Callers that take standard error drain both streams (on two threads, or alternating with
// time-outs).
//
// The handle registry's tests derive fakes from it: the default constructor makes an unopened
// channel with the default session sizes, and close()/isClosed() are virtual.
class SessionChannelNG : public AbstractSessionChannel {
  public:
    // The context's ShellPolicy sizes, no close future.
    SessionChannelNG(const Connection& connection, bool autoConsume = false);
    SessionChannelNG(std::int32_t maxPacket, UnsignedInteger32 initialWindow,
                     UnsignedInteger32 maxWindow, UnsignedInteger32 minWindow,
                     std::shared_ptr<ChannelRequestFuture> closeFuture = nullptr,
                     bool autoConsume = false);
    // The default session sizes (65536, 1024000, 1024000, 131072).
    SessionChannelNG();
    ~SessionChannelNG() override;

    ChannelInputStream& getStderrStream() noexcept { return stderrStream_; }

  protected:
    void onExtendedData(std::span<const std::uint8_t> data, int type) override;
    bool chargesExtendedDataOnRead(int type) const override { return type == 1; }
    void wakeReaders() override;

  private:
    CachingDataWindow stderrCache_;
    ChannelInputStream stderrStream_;
};

}  // namespace tarnwell::ssh
