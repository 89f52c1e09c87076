#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <span>

namespace tarnwell::ssh {

class ChannelNG;

// Follows one channel. Every operation has an empty default. Listeners are called in
// registration order, never with a lock of the channel held; a listener that throws is logged
// and the others still run.
class ChannelEventListener {
  public:
    virtual ~ChannelEventListener() = default;

    // The close has completed.
    virtual void onChannelClose(ChannelNG& /*channel*/) {}
    // The open was confirmed.
    virtual void onChannelOpen(ChannelNG& /*channel*/) {}
    // The close has begun (before the channel's own hook).
    virtual void onChannelClosing(ChannelNG& /*channel*/) {}
    // A forced close, with its error.
    virtual void onChannelError(ChannelNG& /*channel*/, const std::exception& /*error*/) {}
    // The peer's EOF is being processed.
    virtual void onChannelEOF(ChannelNG& /*channel*/) {}
    // Data arrived; the view is valid only during the call.
    virtual void onChannelDataIn(ChannelNG& /*channel*/, std::span<const std::uint8_t> /*data*/) {}
    virtual void onExtendedDataIn(ChannelNG& /*channel*/, std::span<const std::uint8_t> /*data*/,
                                  int /*type*/) {}
    // Data is about to be posted to the peer; the view is valid only during the call.
    virtual void onChannelDataOut(ChannelNG& /*channel*/, std::span<const std::uint8_t> /*data*/) {}
    // The peer adjusted our remote window; the new space.
    virtual void onWindowAdjust(ChannelNG& /*channel*/, std::int64_t /*remoteWindowSpace*/) {}
};

using ChannelEventListenerPtr = std::shared_ptr<ChannelEventListener>;

}  // namespace tarnwell::ssh
