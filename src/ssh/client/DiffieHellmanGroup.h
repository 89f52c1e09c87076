#pragma once

#include <optional>
#include <string>

#include "ssh/client/KeyAgreement.h"
#include "ssh/client/TransportKeyExchange.h"
#include "ssh/components/DiffieHellmanGroups.h"

namespace tarnwell::ssh {

// Diffie-Hellman over a fixed group (RFC 4253 section 8, RFC 8268): sends e in
// SSH_MSG_KEXDH_INIT (30), takes K_S, f and the signature from SSH_MSG_KEXDH_REPLY (31).
// f and K must lie strictly between 1 and p - 1. A failure in the reply is SshException
// "Failed to read SSH_MSG_KEXDH_REPLY from message buffer" (reason 5) carrying the cause.
class DiffieHellmanGroup : public TransportKeyExchange {
  public:
    // The length of x: twice the strength of the largest group, and far below every group's
    // order, so one length serves all.
    static constexpr int PRIVATE_BITS = 512;

    std::string getAlgorithm() const override { return name_; }
    std::string getProvider() const override;
    void init(TransportProtocol& transport, const std::string& clientId,
              const std::string& serverId, std::span<const std::uint8_t> clientKexInit,
              std::span<const std::uint8_t> serverKexInit, bool guessFollows,
              bool guessRight) override;
    bool processMessage(std::span<const std::uint8_t> message) override;
    // Throws IOException carrying the provider's failure.
    void test() override;

    const BigInteger& getPrime() const noexcept { return p_; }
    const std::optional<BigInteger>& getE() const noexcept { return e_; }

  protected:
    DiffieHellmanGroup(std::string name, const BigInteger& p, std::string hash, SecurityLevel level,
                       std::int32_t priority);

  private:
    void readReply(std::span<const std::uint8_t> message);

    const std::string name_;
    const BigInteger p_;
    std::optional<DhKeyPair> keyPair_;
};

#define TARNWELL_DH_GROUP(Class, Name, Prime, Hash, Level, Priority)                      \
    class Class : public DiffieHellmanGroup {                                             \
      public:                                                                             \
        static constexpr const char* NAME = Name;                                         \
        Class() : DiffieHellmanGroup(NAME, Prime, Hash, SecurityLevel::Level, Priority) {} \
        class Class##Factory : public KeyExchangeFactoryOf<Class> {};                     \
    }

TARNWELL_DH_GROUP(DiffieHellmanGroup1Sha1JCE, "diffie-hellman-group1-sha1",
                  DiffieHellmanGroups::group2(), "SHA-1", WEAK, 1000);
TARNWELL_DH_GROUP(DiffieHellmanGroup14Sha1JCE, "diffie-hellman-group14-sha1",
                  DiffieHellmanGroups::group14(), "SHA-1", WEAK, 1001);
TARNWELL_DH_GROUP(DiffieHellmanGroup14Sha256JCE, "diffie-hellman-group14-sha256",
                  DiffieHellmanGroups::group14(), "SHA-256", STRONG, 2001);
TARNWELL_DH_GROUP(DiffieHellmanGroup15Sha512JCE, "diffie-hellman-group15-sha512",
                  DiffieHellmanGroups::group15(), "SHA-512", PARANOID, 3015);
TARNWELL_DH_GROUP(DiffieHellmanGroup16Sha512JCE, "diffie-hellman-group16-sha512",
                  DiffieHellmanGroups::group16(), "SHA-512", PARANOID, 3016);
TARNWELL_DH_GROUP(DiffieHellmanGroup17Sha512JCE, "diffie-hellman-group17-sha512",
                  DiffieHellmanGroups::group17(), "SHA-512", PARANOID, 3017);
TARNWELL_DH_GROUP(DiffieHellmanGroup18Sha512JCE, "diffie-hellman-group18-sha512",
                  DiffieHellmanGroups::group18(), "SHA-512", PARANOID, 3018);

#undef TARNWELL_DH_GROUP

}  // namespace tarnwell::ssh
