#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "ssh/common/ByteArrayWriter.h"

namespace tarnwell::ssh {

// One outgoing message. The transport asks it for its payload when it encodes the packet, on
// the connection's write path, and tells it once the packet has gone out.
class SshMessage {
  public:
    virtual ~SshMessage() = default;

    // On the transport's thread, after the packet carrying this message has been written.
    virtual void messageSent() {}
    // Writes the payload, message id first, into the transport's outgoing writer; true when
    // written.
    virtual bool writeMessageIntoBuffer(ByteArrayWriter& buffer) = 0;
    // For bulk data, which would otherwise be copied twice on its way to the socket: the
    // payload's length when the message can write it straight into the packet being built
    // (writeMessageInto), 0 when it is written through writeMessageIntoBuffer only.
    virtual std::size_t placedLength() const { return 0; }
    // Writes the payload into `out`, which holds placedLength() bytes; true when written.
    virtual bool writeMessageInto(std::span<std::uint8_t> /*out*/) { return false; }
    // For the "Posting message ... to queue" debug line.
    virtual const char* messageName() const { return "SshMessage"; }
    // Asked of every posted message: cheaper than a cast on the data path.
    virtual bool isDisconnect() const noexcept { return false; }
    // A body that packet dumps at TRACE leave out (a password typed into a channel).
    virtual bool isSecret() const noexcept { return false; }
};

using SshMessagePtr = std::shared_ptr<SshMessage>;

// A message whose payload is prepared in advance.
class ByteArrayMessage : public SshMessage {
  public:
    explicit ByteArrayMessage(std::vector<std::uint8_t> payload) : payload_(std::move(payload)) {}

    bool writeMessageIntoBuffer(ByteArrayWriter& buffer) override {
        buffer.write(std::span<const std::uint8_t>(payload_));
        return true;
    }
    const char* messageName() const override { return "ByteArrayMessage"; }
    const std::vector<std::uint8_t>& payload() const noexcept { return payload_; }

  private:
    std::vector<std::uint8_t> payload_;
};

}  // namespace tarnwell::ssh
