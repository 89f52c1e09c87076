#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ssh/common/ByteArrayWriter.h"
#include "ssh/sftp/SftpMessage.h"
#include "ssh/sftp/SftpTransport.h"

namespace tarnwell::ssh {

class Connection;
class SessionChannelNG;

// Length-prefixed message framing over an SftpTransport: cuts the incoming stream into whole
// messages and writes finished packets. Every framing fault (negative length, a length above
// the limit, the stream ending inside a message, a message not complete by its deadline, a read
// failure) closes the transport, since the position in the stream is lost, and throws
// SshException:
//   "Negative message length in SFTP protocol."            reason 3
//   "Invalid message length in SFTP protocol [<n>]"         reason 3 (n > maxMessageLength)
//   "The channel unexpectedly terminated"                   reason 6 (end of stream)
//   "No complete SFTP message within <ms> ms: the server stopped in the middle of one, so the
//    SFTP channel was closed"                               reason 21
//   an SshException of reason 6 with the I/O error as cause (other read failures)
// onStreamFault sees the error before the transport closes, so whatever reacts to the close
// can tell the fault from a plain end of the channel.
//
// Threads: reading holds the read lock for one whole message; sending takes no lock of its own
// (the transport keeps one write's bytes together).
class AbstractSubsystem {
  public:
    // The largest message body accepted when no connection says otherwise.
    static constexpr uint32_t DEFAULT_MAX_MESSAGE_LENGTH = 131328;

    AbstractSubsystem(std::unique_ptr<SftpTransport> transport, uint32_t maxMessageLength);
    virtual ~AbstractSubsystem();
    AbstractSubsystem(const AbstractSubsystem&) = delete;
    AbstractSubsystem& operator=(const AbstractSubsystem&) = delete;

    using Clock = std::chrono::steady_clock;
    // When a read gives up: `at` (max: never), and the time the caller allowed, for the text.
    struct Deadline {
        Clock::time_point at = Clock::time_point::max();
        std::chrono::milliseconds allowed{0};
        static Deadline after(std::chrono::milliseconds allowed) {
            return {Clock::now() + allowed, allowed};
        }
    };

    // The next message: type byte first, length removed. A length of 0 gives an empty array.
    std::vector<uint8_t> nextMessage();
    // The same, empty when no byte of a message arrived by the deadline; a message begun must be
    // whole by then too (a framing fault otherwise).
    std::optional<std::vector<uint8_t>> nextMessage(const Deadline& deadline);

    // Where a pipelined READ wants its payload: given type and id of a message whose header
    // has been read, returns the destination for a DATA payload, or an empty span to receive
    // the message whole.
    using DataSinkLookup = std::function<std::span<uint8_t>(int type, uint32_t id)>;
    // The next message with a request id (anything but VERSION). A DATA payload that fits the
    // sink goes straight there (the message then has an empty body and directDataLength() set);
    // one that does not fit is delivered whole. A message shorter than 5 bytes is a framing
    // fault (reason 3). With a deadline: empty when no byte of a new message arrived by then; a
    // message begun and not whole by then is a framing fault.
    SftpMessage nextReply(const DataSinkLookup& sinkFor);
    std::optional<SftpMessage> nextReply(const DataSinkLookup& sinkFor, const Deadline& deadline);

    // Finishes the packet (length into its first four bytes) and writes it whole. I/O failures
    // propagate (IOException), after an ERROR line "Channel I/O error".
    void sendMessage(Packet& packet);

    // Closes the transport (a blocked read then ends with "The channel unexpectedly
    // terminated").
    virtual void closeTransport();
    bool isTransportClosed() const;
    SftpTransport& transport() noexcept { return *transport_; }
    uint32_t maxMessageLength() const noexcept { return maxMessageLength_; }
    // The session channel underneath, or null (pipes).
    std::shared_ptr<SessionChannelNG> getSession() const { return transport_->getSession(); }

  protected:
    // A framing fault is about to close the transport with `error`; runs on the reading thread.
    virtual void onStreamFault(const std::exception_ptr& error) { (void)error; }

  private:
    // Buffered input; all under readLock_, bounded by readDeadline_.
    void readFully(uint8_t* dest, size_t n);
    // Waits until the buffer holds a byte; false when none came by the read deadline.
    bool awaitInput();
    // Reads at least one byte into dest (up to its size) by the read deadline.
    int readSome(std::span<uint8_t> dest);
    SftpMessage readReplyLocked(const DataSinkLookup& sinkFor);
    void skip(size_t n);
    uint32_t readLength();
    [[noreturn]] void failFraming(const std::exception_ptr& error);

    std::unique_ptr<SftpTransport> transport_;
    const uint32_t maxMessageLength_;
    std::mutex readLock_;
    Deadline readDeadline_;
    std::vector<uint8_t> buffer_;
    size_t bufferPos_ = 0;
    size_t bufferEnd_ = 0;
    uint32_t lastLength_ = 0;
};

}  // namespace tarnwell::ssh
