#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "ssh/client/KeyAgreement.h"
#include "ssh/client/TransportKeyExchange.h"

namespace tarnwell::ssh {

// Diffie-Hellman group exchange (RFC 4419): asks for a group of min <= n <= max bits in
// SSH_MSG_KEY_DH_GEX_REQUEST (34), checks the group of SSH_MSG_KEX_DH_GEX_GROUP (31), sends e
// in SSH_MSG_KEX_DH_GEX_INIT (32) and takes K_S, f and the signature from
// SSH_MSG_KEX_DH_GEX_REPLY (33).
//
// The group is refused unless p has between min and max bits (and no more than the provider
// handles), 1 < g < p - 1 and p is a safe prime. e, f and K must lie strictly between 1 and
// p - 1. A failure in the reply is SshException "Failed to read SSH_MSG_KEXDH_REPLY from message
// buffer" (reason 5) carrying the cause.
class DiffieHellmanGroupExchange : public TransportKeyExchange {
  public:
    // Requested sizes are never below this.
    static constexpr std::int32_t MINIMUM_PRIME_BITS = 1024;

    std::string getAlgorithm() const override { return name_; }
    std::string getProvider() const override;
    void init(TransportProtocol& transport, const std::string& clientId,
              const std::string& serverId, std::span<const std::uint8_t> clientKexInit,
              std::span<const std::uint8_t> serverKexInit, bool guessFollows,
              bool guessRight) override;
    bool processMessage(std::span<const std::uint8_t> message) override;
    void test() override;
    // The hash over V_C, V_S, I_C, I_S, K_S, min, n, max, p, g, e, f and K.
    void calculateExchangeHash() override;

    // min, n and max for the Min, Preferred and Max settings and the largest usable prime:
    // min is at least 1024, no value exceeds the largest usable size, and min <= n <= max.
    static std::array<std::uint32_t, 3> requestSizes(std::int32_t minSetting,
                                                     std::int32_t preferredSetting,
                                                     std::int32_t maxSetting,
                                                     std::int32_t largestUsable);
    // The process-wide range of prime sizes the provider handles (probed once, by the first
    // exchange; concurrent callers wait for that probe). Throws IllegalStateException when no
    // size of at least 2048 bits works.
    static std::pair<std::int32_t, std::int32_t> usablePrimeRange();
    // Whether p is a safe prime (p and (p - 1) / 2 both prime). The groups of the fixed
    // exchanges pass without a test.
    static bool isSafePrime(const BigInteger& p);

    const std::array<std::uint32_t, 3>& getRequest() const noexcept { return request_; }
    const std::optional<BigInteger>& getE() const noexcept { return e_; }

  protected:
    DiffieHellmanGroupExchange(std::string name, std::string hash, SecurityLevel level,
                               std::int32_t priority);
    // The Min, Preferred and Max settings of the transport's context.
    virtual std::array<std::int32_t, 3> sizeSettings();

  private:
    void exchangeGroup(std::span<const std::uint8_t> message);
    void readReply(std::span<const std::uint8_t> message);
    void calculateE();

    const std::string name_;
    std::array<std::uint32_t, 3> request_{};
    std::optional<BigInteger> p_;
    std::optional<BigInteger> g_;
    // x is held by the provider's key; on the system's own path (tarnwell.dhBypassJCE, or a
    // prime whose size is not a multiple of 64) here, marked secret.
    std::optional<DhKeyPair> keyPair_;
    std::optional<BigInteger> x_;
    std::string provider_;
};

class DiffieHellmanGroupExchangeSha1JCE : public DiffieHellmanGroupExchange {
  public:
    static constexpr const char* NAME = "diffie-hellman-group-exchange-sha1";
    DiffieHellmanGroupExchangeSha1JCE()
        : DiffieHellmanGroupExchange(NAME, "SHA-1", SecurityLevel::WEAK, 1002) {}
    class DiffieHellmanGroupExchangeSha1JCEFactory
        : public KeyExchangeFactoryOf<DiffieHellmanGroupExchangeSha1JCE> {};
};

class DiffieHellmanGroupExchangeSha256JCE : public DiffieHellmanGroupExchange {
  public:
    static constexpr const char* NAME = "diffie-hellman-group-exchange-sha256";
    DiffieHellmanGroupExchangeSha256JCE()
        : DiffieHellmanGroupExchange(NAME, "SHA-256", SecurityLevel::STRONG, 2003) {}
    class DiffieHellmanGroupExchangeSha256JCEFactory
        : public KeyExchangeFactoryOf<DiffieHellmanGroupExchangeSha256JCE> {};
};

}  // namespace tarnwell::ssh
