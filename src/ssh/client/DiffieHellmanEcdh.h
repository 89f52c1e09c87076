#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ssh/client/KeyAgreement.h"
#include "ssh/client/TransportKeyExchange.h"

namespace tarnwell::ssh {

// ECDH key exchange over a NIST curve (RFC 5656): sends Q_C in SSH_MSG_KEX_ECDH_INIT (30),
// takes K_S, Q_S and the signature from SSH_MSG_KEX_ECDH_REPLY (31). The server's point is
// validated by the provider (on the curve, not at infinity). A failure in the reply is
// SshException reason 9 carrying the cause.
class DiffieHellmanEcdh : public TransportKeyExchange {
  public:
    std::string getAlgorithm() const override { return name_; }
    std::string getProvider() const override;
    void init(TransportProtocol& transport, const std::string& clientId,
              const std::string& serverId, std::span<const std::uint8_t> clientKexInit,
              std::span<const std::uint8_t> serverKexInit, bool guessFollows,
              bool guessRight) override;
    bool processMessage(std::span<const std::uint8_t> message) override;
    void test() override;
    // The hash over V_C, V_S, I_C, I_S, K_S, Q_C, Q_S and K.
    void calculateExchangeHash() override;

    const std::string& getCurve() const noexcept { return curve_; }
    const std::vector<std::uint8_t>& getClientPoint() const noexcept { return qc_; }

  protected:
    DiffieHellmanEcdh(std::string name, std::string curve, std::string hash, std::int32_t priority);

  private:
    void initCrypto();

    const std::string name_;
    const std::string curve_;  // OpenSSL's name: "P-256", "P-384", "P-521"
    std::optional<EcKeyPair> keyPair_;
    std::vector<std::uint8_t> qc_;
    std::vector<std::uint8_t> qs_;
};

class DiffieHellmanEcdhNistp256 : public DiffieHellmanEcdh {
  public:
    static constexpr const char* NAME = "ecdh-sha2-nistp256";
    DiffieHellmanEcdhNistp256() : DiffieHellmanEcdh(NAME, "P-256", "SHA-256", 2256) {}
    class DiffieHellmanEcdhNistp256Factory;
};

class DiffieHellmanEcdhNistp384 : public DiffieHellmanEcdh {
  public:
    static constexpr const char* NAME = "ecdh-sha2-nistp384";
    DiffieHellmanEcdhNistp384() : DiffieHellmanEcdh(NAME, "P-384", "SHA-384", 2384) {}
    class DiffieHellmanEcdhNistp384Factory;
};

class DiffieHellmanEcdhNistp521 : public DiffieHellmanEcdh {
  public:
    static constexpr const char* NAME = "ecdh-sha2-nistp521";
    DiffieHellmanEcdhNistp521() : DiffieHellmanEcdh(NAME, "P-521", "SHA-512", 2521) {}
    class DiffieHellmanEcdhNistp521Factory;
};

class DiffieHellmanEcdhNistp256::DiffieHellmanEcdhNistp256Factory
    : public KeyExchangeFactoryOf<DiffieHellmanEcdhNistp256> {};
class DiffieHellmanEcdhNistp384::DiffieHellmanEcdhNistp384Factory
    : public KeyExchangeFactoryOf<DiffieHellmanEcdhNistp384> {};
class DiffieHellmanEcdhNistp521::DiffieHellmanEcdhNistp521Factory
    : public KeyExchangeFactoryOf<DiffieHellmanEcdhNistp521> {};

}  // namespace tarnwell::ssh
