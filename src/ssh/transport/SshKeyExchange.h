#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ssh/components/Component.h"

namespace tarnwell::ssh {

class TransportProtocol;

// One run of a key-exchange method, as the transport drives it. A new instance serves each
// exchange of a connection (the first and every re-key); the transport creates it by the
// negotiated name from the context's key-exchange list.
//
// Contract with the transport:
// - init() runs once, on the connection's read path, right after the algorithms have been
//   negotiated. It stores its inputs and posts the method's first message itself
//   (TransportProtocol::postMessage with the key-exchange flag).
// - processMessage() is then called, on the same path and one at a time, with each incoming
//   message of id 30 to 49 that the transport's key-exchange state lets through. The view is
//   valid only during the call. It answers false for a message it does not expect; a failure
//   is raised (SshException), and the transport ends the connection.
// - Once K, H, the host-key blob and the signature are known, the method hands itself back to
//   the transport for the host-key check (SshKeyExchangeClient::completeExchange), which posts
//   NEWKEYS only when the key passed.
// - The results are read after the last message: getSecret (K as the content bytes of its
//   mpint), getExchangeHash (H), getHashAlgorithm (digest name for key derivation),
//   getHostKeyBlob (K_S) and getSignatureBlob.
// - The two NEWKEYS flags are changed by the transport under mutex().
class SshKeyExchange : public SecureComponent, public SshComponent {
  public:
    ~SshKeyExchange() override { wipeSecret(); }

    std::string getAlgorithm() const override = 0;

    // clientId and serverId are the identification lines without line end; the KEXINIT
    // payloads are the exact bytes sent and received (message id included). guessFollows: the
    // server sent a guessed first packet that fits this method; guessRight: its guess matched.
    virtual void init(TransportProtocol& transport, const std::string& clientId,
                      const std::string& serverId, std::span<const std::uint8_t> clientKexInit,
                      std::span<const std::uint8_t> serverKexInit, bool guessFollows,
                      bool guessRight) = 0;
    virtual bool processMessage(std::span<const std::uint8_t> message) = 0;
    // The provider that computes the method's primitives (probe log); empty for our own code.
    virtual std::string getProvider() const = 0;
    // Runs the primitives once; throws when the provider cannot serve the method.
    virtual void test() = 0;
    // The digest name of the exchange hash and the key derivation ("SHA-256").
    virtual std::string getHashAlgorithm() const = 0;

    const std::vector<std::uint8_t>& getSecret() const noexcept { return secret_; }
    const std::vector<std::uint8_t>& getExchangeHash() const noexcept { return exchangeHash_; }
    const std::vector<std::uint8_t>& getHostKeyBlob() const noexcept { return hostKey_; }
    const std::vector<std::uint8_t>& getSignatureBlob() const noexcept { return signature_; }

    std::recursive_mutex& mutex() noexcept { return mutex_; }
    bool isNewKeysSent() const noexcept { return newKeysSent_; }
    bool isNewKeysReceived() const noexcept { return newKeysReceived_; }
    void setNewKeysSent() noexcept { newKeysSent_ = true; }
    void setNewKeysReceived() noexcept { newKeysReceived_ = true; }

  protected:
    void wipeSecret() noexcept {
        if (!secret_.empty()) {
            OPENSSL_cleanse(secret_.data(), secret_.size());
        }
        secret_.clear();
    }

    std::vector<std::uint8_t> secret_;
    std::vector<std::uint8_t> exchangeHash_;
    std::vector<std::uint8_t> hostKey_;
    std::vector<std::uint8_t> signature_;

  private:
    std::recursive_mutex mutex_;
    bool newKeysSent_ = false;
    bool newKeysReceived_ = false;
};

using SshKeyExchangeFactory = ComponentInstanceFactory<SshKeyExchange>;

}  // namespace tarnwell::ssh
