#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarnwell::ssh {

// The transport's active service ("ssh-userauth", then "ssh-connection"): it receives every
// message with id 50 or above, one at a time in arrival order on the transport's
// active-service queue.
class Service {
  public:
    virtual ~Service() = default;

    // Whether idle calls are worth a log line.
    virtual bool getIdleLog() = 0;
    // Seconds between idle() calls; below 1 means never.
    virtual int getIdleTimeoutSeconds() = 0;
    // From the transport's idle check; true when the service considers the connection idle.
    virtual bool idle() = 0;
    // The message's bytes (id first), the service's own to keep. False when not handled: the
    // transport then answers SSH_MSG_UNIMPLEMENTED.
    virtual bool processMessage(std::vector<std::uint8_t>&& message) = 0;
    // The same for bytes valid only during the call (channel data and window adjustments, read
    // in place from the packet). A service that keeps nothing of them overrides this to save
    // the copy made here.
    virtual bool processMessageView(std::span<const std::uint8_t> message) {
        return processMessage(std::vector<std::uint8_t>(message.begin(), message.end()));
    }
    // The transport has closed.
    virtual void stop() = 0;
    // The server accepted the service request: the service is now active (read path).
    virtual void start() {}
};

}  // namespace tarnwell::ssh
