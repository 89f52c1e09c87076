#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ssh/common/PayloadPool.h"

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
    // Bytes a queued task already owns (a pooled copy), lent to the service for one
    // processMessageView call on this thread. A service that must queue part of them again
    // takes the owner over instead of copying a second time.
    class LentPayload {
      public:
        // What take() hands over: the owner, and where the part asked for starts in it.
        struct Taken {
            PayloadPool::Buffer bytes;
            std::size_t offset = 0;
        };

        explicit LentPayload(PayloadPool::Buffer& bytes) noexcept : previous_(current_) {
            current_ = &bytes;
        }
        ~LentPayload() { current_ = previous_; }
        LentPayload(const LentPayload&) = delete;
        LentPayload& operator=(const LentPayload&) = delete;

        // The owner of part, when part lies within the bytes lent to this thread and they have
        // not been taken yet. Once taken, the bytes may be reused as soon as the taker lets go:
        // no view of them may be read again by anyone else.
        static std::optional<Taken> take(std::span<const std::uint8_t> part) noexcept {
            PayloadPool::Buffer* lent = current_;
            if (!lent || part.empty()) {
                return std::nullopt;
            }
            const auto whole = lent->view();
            const std::less_equal<const std::uint8_t*> notAfter;
            if (whole.empty() || !notAfter(whole.data(), part.data()) ||
                !notAfter(part.data() + part.size(), whole.data() + whole.size())) {
                return std::nullopt;
            }
            const auto offset = static_cast<std::size_t>(part.data() - whole.data());
            return Taken{std::move(*lent), offset};
        }

      private:
        PayloadPool::Buffer* const previous_;
        inline static thread_local PayloadPool::Buffer* current_ = nullptr;
    };

    // The transport has closed.
    virtual void stop() = 0;
    // The server accepted the service request: the service is now active (read path).
    virtual void start() {}
};

}  // namespace tarnwell::ssh
