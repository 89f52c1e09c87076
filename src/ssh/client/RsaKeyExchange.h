#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ssh/client/TransportKeyExchange.h"
#include "ssh/components/JCEProvider.h"

namespace tarnwell::ssh {

// RSA key exchange (RFC 4432): the server speaks first with K_S and a transient RSA key K_T in
// SSH_MSG_KEXRSA_PUBKEY (30); the client draws the secret K, sends it encrypted with RSAES-OAEP
// in SSH_MSG_KEXRSA_SECRET (31) and takes the signature from SSH_MSG_KEXRSA_DONE (32). The
// secret and the plaintext are wiped once used.
class RsaKeyExchange : public TransportKeyExchange {
  public:
    ~RsaKeyExchange() override;

    std::string getAlgorithm() const override { return name_; }
    std::string getProvider() const override;
    // Obtains the cipher; sends nothing.
    void init(TransportProtocol& transport, const std::string& clientId,
              const std::string& serverId, std::span<const std::uint8_t> clientKexInit,
              std::span<const std::uint8_t> serverKexInit, bool guessFollows,
              bool guessRight) override;
    // Never answers false: any other message ends the connection.
    bool processMessage(std::span<const std::uint8_t> message) override;
    void test() override;
    // The hash over V_C, V_S, I_C, I_S, K_S, K_T, the encrypted secret and K.
    void calculateExchangeHash() override;

    const std::vector<std::uint8_t>& getEncryptedSecret() const noexcept { return encrypted_; }

  protected:
    RsaKeyExchange(std::string name, std::string hash, SecurityLevel level, std::int32_t priority,
                   std::size_t secretLength, std::string transformation);
    // transport().disconnect(reason, text).
    virtual void disconnect(int reason, const std::string& text);

  private:
    void sendSecret(std::span<const std::uint8_t> message);
    void readDone(std::span<const std::uint8_t> message);

    const std::string name_;
    const std::string transformation_;
    std::vector<std::uint8_t> random_;  // the secret as drawn, zero until the key arrives
    std::vector<std::uint8_t> transientKey_;
    std::vector<std::uint8_t> encrypted_;
    std::optional<RsaCipher> cipher_;
};

class Rsa1024Sha1 : public RsaKeyExchange {
  public:
    static constexpr const char* NAME = "rsa1024-sha1";
    Rsa1024Sha1()
        : RsaKeyExchange(NAME, "SHA-1", SecurityLevel::WEAK, 1, 80,
                         "RSA/None/OAEPWithSHA1AndMGF1Padding") {}
    class Rsa1024Sha1Factory : public KeyExchangeFactoryOf<Rsa1024Sha1> {};
};

class Rsa2048Sha256 : public RsaKeyExchange {
  public:
    static constexpr const char* NAME = "rsa2048-sha256";
    Rsa2048Sha256()
        : RsaKeyExchange(NAME, "SHA-256", SecurityLevel::STRONG, 2000, 185,
                         "RSA/None/OAEPWithSHA256AndMGF1Padding") {}
    class Rsa2048Sha256Factory : public KeyExchangeFactoryOf<Rsa2048Sha256> {};
};

}  // namespace tarnwell::ssh
