#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ssh/components/OpenSslTypes.h"
#include "ssh/components/SshHmac.h"

namespace tarnwell::ssh {

// An HMAC computed by the provider (OpenSSL's EVP_MAC "HMAC"): the MAC of one packet is
// HMAC(key, uint32 sequence number || data), truncated to the MAC length. init fetches and keys
// the provider MAC; each packet then only resets it.
class AbstractHmac : public SshHmac {
  public:
    ~AbstractHmac() override;

    int32_t getPriority() const override { return priority_; }
    SecurityLevel getSecurityLevel() const override { return level_; }
    void generate(uint64_t sequenceNo, std::span<const uint8_t> data, std::size_t offset,
                  std::size_t length, std::span<uint8_t> output, std::size_t outputOffset) override;
    std::size_t getMacLength() const override { return macLength_; }
    std::size_t getMacSize() const override { return macSize_; }
    // Uses the first keyLength() bytes of key (IllegalArgumentException when shorter). A
    // provider failure becomes SshException reason 5 with the cause.
    void init(std::span<const uint8_t> key) override;
    bool isETM() const override { return etm_; }
    bool verify(uint64_t sequenceNo, std::span<const uint8_t> data, std::size_t offset,
                std::size_t length, std::span<const uint8_t> mac, std::size_t macOffset) override;

    // The provider of the current MAC object, or none before the first init.
    std::optional<std::string> getProvider() const;
    // The key length the member's rule gives now (it may read "miscomputes.ssh2.hmac.keys").
    virtual std::size_t keyLength() const { return macSize_; }

  protected:
    // providerAlgorithm: "HmacMD5", "HmacRipeMd160", "HmacSha1", "HmacSha256", "HmacSha512".
    AbstractHmac(std::string providerAlgorithm, std::size_t macSize, std::size_t macLength,
                 bool etm, SecurityLevel level, int32_t priority);
    // Whether "miscomputes.ssh2.hmac.keys" is "true" in any letter case.
    static bool miscomputesKeys();

  private:
    void compute(uint64_t sequenceNo, const uint8_t* data, std::size_t length, uint8_t* out);

    std::string providerAlgorithm_;
    std::size_t macSize_;
    std::size_t macLength_;
    bool etm_;
    SecurityLevel level_;
    int32_t priority_;
    const EVP_MAC* mac_ = nullptr;
    EvpMacCtxPtr ctx_;
};

#define TARNWELL_HMAC(Class, Name, Base, ...)                      \
    class Class : public Base {                                    \
      public:                                                      \
        static constexpr const char* NAME = Name;                  \
        Class();                                                   \
        std::string getAlgorithm() const override { return NAME; } \
        __VA_ARGS__                                                \
    };                                                             \
    using Class##Factory = SingleNameFactory<SshHmac, Class>

TARNWELL_HMAC(HmacMD5, "hmac-md5", AbstractHmac);
TARNWELL_HMAC(HmacMD596, "hmac-md5-96", AbstractHmac);
TARNWELL_HMAC(HmacMD5ETM, "hmac-md5-etm@openssh.com", AbstractHmac);
TARNWELL_HMAC(HmacRipeMd160, "hmac-ripemd160", AbstractHmac);
TARNWELL_HMAC(HmacRipeMd160ETM, "hmac-ripemd160-etm@openssh.com", AbstractHmac);
TARNWELL_HMAC(HmacSha1, "hmac-sha1", AbstractHmac, std::size_t keyLength() const override;);
TARNWELL_HMAC(HmacSha196, "hmac-sha1-96", AbstractHmac, std::size_t keyLength() const override;);
TARNWELL_HMAC(HmacSha1ETM, "hmac-sha1-etm@openssh.com", AbstractHmac,
              std::size_t keyLength() const override;);
TARNWELL_HMAC(HmacSha256, "hmac-sha2-256", AbstractHmac, std::size_t keyLength() const override;
              protected
              : explicit HmacSha256(std::size_t macLength););
// Under the name "hmac-sha256@ssh.com" (the vendor name of the commercial implementation):
// HMAC-SHA-256 keyed with 16 bytes whatever the property says.
TARNWELL_HMAC(
    HmacSha256_at_ssh_dot_com, "hmac-sha256@ssh.com", AbstractHmac,
    std::size_t keyLength() const override { return 16; });
TARNWELL_HMAC(HmacSha256ETM, "hmac-sha2-256-etm@openssh.com", AbstractHmac,
              std::size_t keyLength() const override;);
TARNWELL_HMAC(HmacSha512, "hmac-sha2-512", AbstractHmac, protected
              : HmacSha512(std::size_t macLength););
TARNWELL_HMAC(HmacSha512ETM, "hmac-sha2-512-etm@openssh.com", AbstractHmac);

#undef TARNWELL_HMAC

// The truncated forms derive from their full forms and share their keying rule.
class HmacSha256_96 final : public HmacSha256 {
  public:
    static constexpr const char* NAME = "hmac-sha2-256-96";
    HmacSha256_96();
    std::string getAlgorithm() const override { return NAME; }
};
using HmacSha256_96Factory = SingleNameFactory<SshHmac, HmacSha256_96>;

class HmacSha512_96 final : public HmacSha512 {
  public:
    static constexpr const char* NAME = "hmac-sha2-512-96";
    HmacSha512_96();
    std::string getAlgorithm() const override { return NAME; }
};
using HmacSha512_96Factory = SingleNameFactory<SshHmac, HmacSha512_96>;

}  // namespace tarnwell::ssh
