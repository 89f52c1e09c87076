#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ssh/client/TransportKeyExchange.h"

namespace tarnwell::ssh {

// "curve25519-sha256" (RFC 8731): a fresh X25519 pair per exchange, SSH_MSG_KEX_ECDH_INIT with
// Q_C, the server's SSH_MSG_KEX_ECDH_REPLY (K_S, Q_S, signature), K = X25519(k, Q_S) as an
// mpint, H = SHA-256 over V_C, V_S, I_C, I_S, K_S, Q_C, Q_S, K. The private scalar and the
// shared point are wiped as soon as K is known.
class Curve25519SHA256Client : public TransportKeyExchange {
  public:
    static constexpr const char* NAME = "curve25519-sha256";

    Curve25519SHA256Client();
    ~Curve25519SHA256Client() override;

    std::string getAlgorithm() const override { return NAME; }
    std::string getProvider() const override { return ""; }
    void init(TransportProtocol& transport, const std::string& clientId,
              const std::string& serverId, std::span<const std::uint8_t> clientKexInit,
              std::span<const std::uint8_t> serverKexInit, bool guessFollows,
              bool guessRight) override;
    bool processMessage(std::span<const std::uint8_t> message) override;
    void test() override;
    void calculateExchangeHash() override;

    // Q_C (valid once init has run).
    const std::array<std::uint8_t, 32>& clientPublic() const noexcept { return qc_; }

    class Factory final : public SshKeyExchangeClientFactory {
      public:
        std::unique_ptr<SshKeyExchange> create() const override {
            return std::make_unique<Curve25519SHA256Client>();
        }
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };

  private:
    void initCrypto();
    void wipePrivate() noexcept;

    std::array<std::uint8_t, 32> k_{};
    std::array<std::uint8_t, 32> qc_{};
    std::vector<std::uint8_t> qs_;
};

// The same method under its earlier name.
class Curve25519SHA256LibSshClient final : public Curve25519SHA256Client {
  public:
    static constexpr const char* NAME = "curve25519-sha256@libssh.org";
    std::string getAlgorithm() const override { return NAME; }

    class Factory final : public SshKeyExchangeClientFactory {
      public:
        std::unique_ptr<SshKeyExchange> create() const override {
            return std::make_unique<Curve25519SHA256LibSshClient>();
        }
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

}  // namespace tarnwell::ssh
