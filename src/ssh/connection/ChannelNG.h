#pragma once

namespace tarnwell::ssh {

// Base of every SSH channel of the connection protocol.
//
// Only the part that the handle registry relies on is declared so far; the connection layer
// completes the class in place.
class ChannelNG {
  public:
    virtual ~ChannelNG() = default;

    // Starts the channel's close: queues this side's close message and enters the closed state.
    // May throw; callers that only want the channel gone treat a failure as "not closed".
    virtual void close() = 0;

    // True once the channel has begun its close (its state is "closing"); stays true afterwards.
    virtual bool isClosed() const = 0;
};

}  // namespace tarnwell::ssh
