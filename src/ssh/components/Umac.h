#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ssh/components/OpenSslTypes.h"
#include "ssh/components/SshHmac.h"

namespace tarnwell::ssh {

// UMAC of RFC 4418 over AES-128, for tags of 4, 8, 12 and 16 bytes (one to four 32-bit hash
// streams). The hash layers (KDF, NH, POLY, the inner-product hash, the pad) are computed here;
// only single-block AES-128 encryption comes from the provider. The sequence number, as 8
// big-endian bytes, is the nonce; the message is exactly the data range.
//
// init derives every subkey and keys one AES context for the pads; generate and verify change
// nothing but a one-block pad cache, so packets may be tagged in any order.
class AbstractUmac : public SshHmac {
  public:
    ~AbstractUmac() override;

    int32_t getPriority() const override { return priority_; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::STRONG; }
    void generate(uint64_t sequenceNo, std::span<const uint8_t> data, std::size_t offset,
                  std::size_t length, std::span<uint8_t> output, std::size_t outputOffset) override;
    std::size_t getMacLength() const override { return tagLength_; }
    std::size_t getMacSize() const override { return 16; }
    // K is the first 16 bytes of key, zero-padded when shorter. A provider failure becomes
    // SshException reason 5.
    void init(std::span<const uint8_t> key) override;
    bool isETM() const override { return etm_; }
    bool verify(uint64_t sequenceNo, std::span<const uint8_t> data, std::size_t offset,
                std::size_t length, std::span<const uint8_t> mac, std::size_t macOffset) override;

  protected:
    AbstractUmac(std::size_t tagLength, int32_t priority, bool etm);

  private:
    static constexpr std::size_t kMaxStreams = 4;

    void uhash(const uint8_t* m, std::size_t len, uint8_t* out) const;
    void pad(uint64_t nonce, uint8_t* out);
    void encryptBlock(EVP_CIPHER_CTX* ctx, const uint8_t in[16], uint8_t out[16]) const;

    std::size_t tagLength_;
    std::size_t streams_;
    int32_t priority_;
    bool etm_;
    bool keyed_ = false;
    std::array<uint32_t, 256 + 4 * (kMaxStreams - 1)> l1Key_{};  // big-endian words
    std::array<uint64_t, kMaxStreams> l2Key64_{};
    std::array<std::array<uint8_t, 16>, kMaxStreams> l2Key128_{};
    std::array<std::array<uint64_t, 8>, kMaxStreams> l3Key1_{};  // reduced mod 2^36 - 5
    std::array<uint32_t, kMaxStreams> l3Key2_{};
    EvpCipherCtxPtr pdf_;
    bool padCached_ = false;
    uint64_t padNonce_ = 0;
    std::array<uint8_t, 16> padBlock_{};
};

#define TARNWELL_UMAC(Class, Name, Tag, Priority, Etm)             \
    class Class final : public AbstractUmac {                      \
      public:                                                      \
        static constexpr const char* NAME = Name;                  \
        Class() : AbstractUmac(Tag, Priority, Etm) {}              \
        std::string getAlgorithm() const override { return NAME; } \
    };                                                             \
    using Class##Factory = SingleNameFactory<SshHmac, Class>

TARNWELL_UMAC(Umac32, "umac-32", 4, 1000, false);
TARNWELL_UMAC(Umac64, "umac-64", 8, 1001, false);
TARNWELL_UMAC(Umac96, "umac-96", 12, 1002, false);
TARNWELL_UMAC(Umac128, "umac-128", 16, 1003, false);
TARNWELL_UMAC(Umac32OpenSsh, "umac-32@openssh.com", 4, 1004, false);
TARNWELL_UMAC(Umac64OpenSsh, "umac-64@openssh.com", 8, 1005, false);
TARNWELL_UMAC(Umac96OpenSsh, "umac-96@openssh.com", 12, 1006, false);
TARNWELL_UMAC(Umac128OpenSsh, "umac-128@openssh.com", 16, 1007, false);
TARNWELL_UMAC(Umac32OpenSshEtm, "umac-32-etm@openssh.com", 4, 1008, true);
TARNWELL_UMAC(Umac64OpenSshEtm, "umac-64-etm@openssh.com", 8, 1009, true);
TARNWELL_UMAC(Umac96OpenSshEtm, "umac-96-etm@openssh.com", 12, 1010, true);
TARNWELL_UMAC(Umac128OpenSshEtm, "umac-128-etm@openssh.com", 16, 1011, true);

#undef TARNWELL_UMAC

}  // namespace tarnwell::ssh
