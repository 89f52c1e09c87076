#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ssh/components/AbstractJCECipher.h"

namespace tarnwell::ssh {

// CBC over the provider: one provider cipher runs across packets; the chaining block always
// holds the last ciphertext block, so a re-initialised provider cipher continues the chain.
// With the property "tarnwell.forceNewCBCMode" true (read once, when the first CBC cipher is
// created) the provider cipher is finished and re-initialised after every transform.
class AbstractCBCCipher : public AbstractJCECipher {
  public:
    ~AbstractCBCCipher() override;
    void init(int mode, std::span<const uint8_t> iv, std::span<const uint8_t> key) override;
    // Whole blocks only: a partial block fails with IOException "Illegal block size in CBC cipher
    // transform"; a decrypt call shorter than one block is rejected up front.
    void transform(std::span<const uint8_t> src, std::size_t srcOffset, std::span<uint8_t> dest,
                   std::size_t destOffset, std::size_t length) override;
    using SshCipher::transform;

    // The chaining block (for tests): the IV after init, then the last ciphertext block.
    std::span<const uint8_t> chainingBlock() const { return {chain_.data(), getBlockSize()}; }
    static bool forceNewMode();

  protected:
    using AbstractJCECipher::AbstractJCECipher;

  private:
    void initializeCipher();

    int mode_ = ENCRYPT_MODE;
    std::array<uint8_t, 32> key_{};
    std::array<uint8_t, 16> chain_{};
};

class AES128Cbc final : public AbstractCBCCipher {
  public:
    static constexpr const char* NAME = "aes128-cbc";
    AES128Cbc();
};
class AES192Cbc final : public AbstractCBCCipher {
  public:
    static constexpr const char* NAME = "aes192-cbc";
    AES192Cbc();
};
class AES256Cbc final : public AbstractCBCCipher {
  public:
    static constexpr const char* NAME = "aes256-cbc";
    AES256Cbc();
};
class BlowfishCbc final : public AbstractCBCCipher {
  public:
    static constexpr const char* NAME = "blowfish-cbc";
    BlowfishCbc();
};
class TripleDesCbc final : public AbstractCBCCipher {
  public:
    static constexpr const char* NAME = "3des-cbc";
    TripleDesCbc();
};

// Off by default: the registry never registers them; the key-file readers construct them.
using AES128CbcFactory = SingleNameFactory<SshCipher, AES128Cbc, false>;
using AES192CbcFactory = SingleNameFactory<SshCipher, AES192Cbc, false>;
using AES256CbcFactory = SingleNameFactory<SshCipher, AES256Cbc, false>;
using BlowfishCbcFactory = SingleNameFactory<SshCipher, BlowfishCbc, false>;
using TripleDesCbcFactory = SingleNameFactory<SshCipher, TripleDesCbc, false>;

}  // namespace tarnwell::ssh
