#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ssh/components/AbstractJCECipher.h"

namespace tarnwell::ssh {

// CTR over the provider. The counter block is one big-endian integer of block-size bytes; it
// holds the initial counter after init and is advanced by the blocks processed whenever the
// provider cipher is initialised again, so the stream continues where it stopped. With the
// property "tarnwell.forceNewCTRMode" true (read once, when the first CTR cipher is created)
// the provider cipher is finished and re-initialised after every transform.
class AbstractCTRCipher : public AbstractJCECipher {
  public:
    ~AbstractCTRCipher() override;
    void init(int mode, std::span<const uint8_t> iv, std::span<const uint8_t> key) override;
    void transform(std::span<const uint8_t> src, std::size_t srcOffset, std::span<uint8_t> dest,
                   std::size_t destOffset, std::size_t length) override;
    using SshCipher::transform;

    // The counter block (for tests): the counter the next provider initialisation starts from.
    std::span<const uint8_t> counterBlock() const { return {counter_.data(), getBlockSize()}; }
    int64_t blocksProcessed() const noexcept { return blocksProcessed_; }
    static bool forceNewMode();

    // Adds `blocks` to the last 8 bytes of the counter (big-endian, modulo 2^64) and carries
    // into the bytes before them; a carry out of the first byte is dropped.
    static void updateCounter(std::span<uint8_t> counter, uint64_t blocks);

  protected:
    using AbstractJCECipher::AbstractJCECipher;

    // Keys the stream at the counter block; the default keys the provider's CTR mode.
    virtual void initializeCipher();
    // Key-stream XOR of `length` bytes; the default is the provider's update.
    virtual std::size_t streamUpdate(uint8_t* out, const uint8_t* in, std::size_t length);
    // Finishes the provider cipher; the default runs the provider's final step.
    virtual bool streamFinal();

    std::span<const uint8_t> key() const { return {key_.data(), getKeyLength()}; }
    std::span<const uint8_t> counter() const { return {counter_.data(), getBlockSize()}; }

  private:
    int mode_ = ENCRYPT_MODE;
    std::array<uint8_t, 32> key_{};
    std::array<uint8_t, 16> counter_{};
    int64_t blocksProcessed_ = 0;
};

class AES128Ctr final : public AbstractCTRCipher {
  public:
    static constexpr const char* NAME = "aes128-ctr";
    AES128Ctr();
};
class AES192Ctr final : public AbstractCTRCipher {
  public:
    static constexpr const char* NAME = "aes192-ctr";
    AES192Ctr();
};
class AES256Ctr final : public AbstractCTRCipher {
  public:
    static constexpr const char* NAME = "aes256-ctr";
    AES256Ctr();
};

// OpenSSL has no DES-EDE3 counter mode: the key stream is DES-EDE3-ECB over successive 8-byte
// counter blocks, generated a batch at a time.
class TripleDesCtr final : public AbstractCTRCipher {
  public:
    static constexpr const char* NAME = "3des-ctr";
    TripleDesCtr();
    ~TripleDesCtr() override;

  protected:
    void initializeCipher() override;
    std::size_t streamUpdate(uint8_t* out, const uint8_t* in, std::size_t length) override;
    bool streamFinal() override { return true; }

  private:
    static constexpr std::size_t kBatch = 64 * 8;
    uint64_t running_ = 0;  // next counter block, as a number
    std::array<uint8_t, kBatch> stream_{};
    std::size_t streamPos_ = kBatch;
};

using AES128CtrFactory = SingleNameFactory<SshCipher, AES128Ctr>;
using AES192CtrFactory = SingleNameFactory<SshCipher, AES192Ctr>;
using AES256CtrFactory = SingleNameFactory<SshCipher, AES256Ctr>;
using TripleDesCtrFactory = SingleNameFactory<SshCipher, TripleDesCtr>;

}  // namespace tarnwell::ssh
