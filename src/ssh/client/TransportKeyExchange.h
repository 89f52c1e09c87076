#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ssh/client/SshKeyExchangeClient.h"
#include "ssh/components/Digest.h"
#include "ssh/transport/SshMessage.h"

namespace tarnwell::ssh {

// An outgoing key-exchange message with its payload prepared when posted; once written it logs
// "Sent <name>" at DEBUG.
class KexMessage final : public SshMessage {
  public:
    KexMessage(const char* name, std::vector<std::uint8_t> payload)
        : name_(name), payload_(std::move(payload)) {}

    bool writeMessageIntoBuffer(ByteArrayWriter& buffer) override;
    void messageSent() override;
    const char* messageName() const override { return name_; }
    const std::vector<std::uint8_t>& payload() const noexcept { return payload_; }

  private:
    const char* name_;
    std::vector<std::uint8_t> payload_;
};

// A client key exchange that reaches its transport through two steps a test can replace: the
// posting of a key-exchange message and the hand-back once K, H, K_S and the signature are set
// (which checks the host key and posts NEWKEYS).
class TransportKeyExchange : public SshKeyExchangeClient {
  public:
    using SshKeyExchangeClient::SshKeyExchangeClient;

  protected:
    // transport().postMessage(message, true).
    virtual void postKexMessage(std::shared_ptr<SshMessage> message);
    // completeExchange(): false when the host key was refused (the transport has disconnected).
    virtual bool finishExchange();

    // A digest of the exchange's hash already fed with what every exchange hash begins with:
    // V_C, V_S, I_C, I_S and K_S.
    std::unique_ptr<Digest> startExchangeHash() const;
    // Feeds an SSH string of the bytes.
    static void putBytes(Digest& digest, std::span<const std::uint8_t> bytes);
};

// The factory of a method class with a no-argument constructor and one name (`Exchange::NAME`);
// each method's nested factory derives from it.
template <class Exchange>
class KeyExchangeFactoryOf : public SshKeyExchangeClientFactory {
  public:
    std::unique_ptr<SshKeyExchange> create() const override { return std::make_unique<Exchange>(); }
    std::vector<std::string> getKeys() const override { return {std::string(Exchange::NAME)}; }
};

}  // namespace tarnwell::ssh
