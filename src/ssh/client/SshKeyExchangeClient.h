#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ssh/common/BigInteger.h"
#include "ssh/common/SecurityLevel.h"
#include "ssh/transport/SshKeyExchange.h"

namespace tarnwell::ssh {

class TransportProtocol;

// The base of every client key exchange (curve25519, ECDH, fixed-group and group-exchange
// Diffie-Hellman, RSA key exchange).
//
// What a method does, in order:
// 1. init() (the transport's call) stores the negotiation data through storeInit() and posts the
//    method's first message with transport().postMessage(message, true).
// 2. processMessage() passes each message it acts on through acceptKeyExchangeMessage() first,
//    reads it, sets hostKey_ (K_S), signature_, secret_ (K as mpint content bytes, see
//    toMpintContent) and, through calculateExchangeHash() or its own hash, exchangeHash_ (H).
// 3. It then calls completeExchange(): the transport verifies the signature over H under the
//    negotiated host-key algorithm and asks the host-key verification; only when both pass is
//    NEWKEYS posted. On false the transport has already failed the connect future and
//    disconnected; the method just returns true (the message was consumed).
// Failures inside a method are raised as SshException (reason 3 for protocol faults, 5 for
// internal ones); the transport disconnects. Secrets (private values, K) are wiped by the
// method once used; K is wiped by the base on destruction.
//
// One instance serves one exchange and is used only from its transport's read path, one call
// at a time; no lock of its own beyond the NEWKEYS flags of SshKeyExchange.
class SshKeyExchangeClient : public SshKeyExchange {
  public:
    SshKeyExchangeClient(std::string hashAlgorithm, SecurityLevel securityLevel,
                         std::int32_t priority);

    int32_t getPriority() const override { return priority_; }
    SecurityLevel getSecurityLevel() const override { return securityLevel_; }
    std::string getHashAlgorithm() const override { return hashAlgorithm_; }

    // Phase guard over a whole message: false for an empty message or an id outside 30..49,
    // otherwise the id form.
    bool acceptKeyExchangeMessage(std::span<const std::uint8_t> message);
    // False for an id outside 30..49. The id expected at the current phase (by the method's
    // name: "group-exchange" 31 then 33; "rsa" 30 then 32; else 31) advances the phase and
    // answers true; any other id raises SshException "Unexpected key exchange message <id> at
    // client phase <phase>" (reason 3).
    bool acceptKeyExchangeMessage(int id);
    int getPhase() const noexcept { return phase_; }

    // RFC 4253 section 8 over V_C, V_S, I_C, I_S, K_S, e, f and K; stores H. Needs e_ and f_.
    virtual void calculateExchangeHash();

    // The transport running this exchange (set by storeInit).
    TransportProtocol& transport() const;

    // The shortest two's-complement big-endian bytes of the unsigned value (leading zeros
    // dropped, one 00 added before a byte of 0x80 or more); empty input stays empty.
    static std::vector<std::uint8_t> toMpintContent(std::span<const std::uint8_t> unsignedValue);

  protected:
    void storeInit(TransportProtocol& transport, const std::string& clientId,
                   const std::string& serverId, std::span<const std::uint8_t> clientKexInit,
                   std::span<const std::uint8_t> serverKexInit);
    // See step 3 above.
    bool completeExchange();

    std::string clientId_;
    std::string serverId_;
    std::vector<std::uint8_t> clientKexInit_;
    std::vector<std::uint8_t> serverKexInit_;
    std::optional<BigInteger> e_;
    std::optional<BigInteger> f_;

  private:
    const std::string hashAlgorithm_;
    const SecurityLevel securityLevel_;
    const std::int32_t priority_;
    int phase_ = 0;
    TransportProtocol* transport_ = nullptr;
};

// The factory through which the client context registers a method (one nested in each method's
// class).
using SshKeyExchangeClientFactory = ComponentInstanceFactory<SshKeyExchange>;

}  // namespace tarnwell::ssh
