#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ssh/transport/SshMessage.h"

namespace tarnwell::ssh {

class TransportProtocol;

// The transport's own outgoing messages. Each holds its transport weakly where it calls back,
// so a queued message never keeps a closed connection alive.

// The identification line, written without packet framing.
class IdentificationMessage final : public SshMessage {
  public:
    IdentificationMessage(std::weak_ptr<TransportProtocol> transport, std::string line)
        : transport_(std::move(transport)), line_(std::move(line)) {}
    bool writeMessageIntoBuffer(ByteArrayWriter& buffer) override;
    void messageSent() override;
    const char* messageName() const override { return "IdentificationMessage"; }

  private:
    std::weak_ptr<TransportProtocol> transport_;
    std::string line_;
};

// SSH_MSG_KEXINIT with its stored payload (the bytes that also enter the exchange hash).
class KexInitMessage final : public ByteArrayMessage {
  public:
    using ByteArrayMessage::ByteArrayMessage;
    void messageSent() override;
    const char* messageName() const override { return "KexInitMessage"; }
};

// SSH_MSG_NEWKEYS; once written, the transport puts its outgoing keys in force.
class NewKeysMessage final : public SshMessage {
  public:
    explicit NewKeysMessage(std::weak_ptr<TransportProtocol> transport)
        : transport_(std::move(transport)) {}
    bool writeMessageIntoBuffer(ByteArrayWriter& buffer) override;
    void messageSent() override;
    const char* messageName() const override { return "NewKeysMessage"; }

  private:
    std::weak_ptr<TransportProtocol> transport_;
};

// SSH_MSG_DISCONNECT; the socket closes once it is written.
class DisconnectMessage final : public SshMessage {
  public:
    DisconnectMessage(std::weak_ptr<TransportProtocol> transport, int reason,
                      std::string description)
        : transport_(std::move(transport)), reason_(reason), description_(std::move(description)) {}
    bool writeMessageIntoBuffer(ByteArrayWriter& buffer) override;
    void messageSent() override;
    const char* messageName() const override { return "DisconnectMessage"; }
    bool isDisconnect() const noexcept override { return true; }
    int reason() const noexcept { return reason_; }
    const std::string& description() const noexcept { return description_; }

  private:
    std::weak_ptr<TransportProtocol> transport_;
    int reason_;
    std::string description_;
};

// SSH_MSG_IGNORE with 0 to `cap` random bytes, drawn afresh for every sending (keep-alive).
class IgnoreMessage final : public SshMessage {
  public:
    explicit IgnoreMessage(int cap) : cap_(cap < 0 ? 0 : (cap > 1024 ? 1024 : cap)) {}
    bool writeMessageIntoBuffer(ByteArrayWriter& buffer) override;
    void messageSent() override;
    const char* messageName() const override { return "IgnoreMessage"; }

  private:
    int cap_;
};

// SSH_MSG_UNIMPLEMENTED for the packet of the given sequence number.
class UnimplementedMessage final : public SshMessage {
  public:
    explicit UnimplementedMessage(std::uint32_t sequence) : sequence_(sequence) {}
    bool writeMessageIntoBuffer(ByteArrayWriter& buffer) override;
    void messageSent() override;
    const char* messageName() const override { return "UnimplementedMessage"; }

  private:
    std::uint32_t sequence_;
};

}  // namespace tarnwell::ssh
