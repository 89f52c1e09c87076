#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ssh/components/AbstractJCECipher.h"

namespace tarnwell::ssh {

// AES-GCM as RFC 5647 applies it to SSH: the 4-byte length field stays clear and is the
// additional authenticated data; a 16-byte tag follows the packet. The 12-byte nonce is a 4-byte
// fixed field and a 64-bit big-endian invocation counter that advances by one per packet that
// went through.
//
// One provider context is keyed at init and only re-initialised with the next nonce for each
// packet, so the packet path allocates nothing.
class AbstractAesGcm : public AbstractJCECipher {
  public:
    ~AbstractAesGcm() override;
    static constexpr std::size_t TAG_LENGTH = 16;

    std::size_t getMacLength() const override { return TAG_LENGTH; }
    bool isMAC() const override { return true; }
    // iv needs at least 12 bytes and key at least the key length; their leading bytes are used.
    void init(int mode, std::span<const uint8_t> iv, std::span<const uint8_t> key) override;
    // Encrypt: length = 4 + packet length; dest receives the length bytes, the ciphertext and
    // the tag (length + 16 bytes from destOffset). Decrypt: length = 4 + packet length + 16; dest
    // receives the length bytes and the plaintext. A tag mismatch raises IOException and leaves
    // the packet body as it was received (and the nonce unchanged).
    void transform(std::span<const uint8_t> src, std::size_t srcOffset, std::span<uint8_t> dest,
                   std::size_t destOffset, std::size_t length) override;
    using SshCipher::transform;

    // Adds one to the 64-bit invocation counter (bytes 4 to 11), wrapping to zero.
    void incrementIv();
    std::span<const uint8_t> nonce() const { return nonce_; }

  protected:
    AbstractAesGcm(std::string engineName, std::size_t keyLength, std::string name,
                   int32_t priority);

  private:
    int mode_ = ENCRYPT_MODE;
    std::array<uint8_t, 32> key_{};
    std::array<uint8_t, 12> nonce_{};
};

class AES128Gcm final : public AbstractAesGcm {
  public:
    static constexpr const char* NAME = "aes128-gcm@openssh.com";
    AES128Gcm();
};

class AES256Gcm final : public AbstractAesGcm {
  public:
    static constexpr const char* NAME = "aes256-gcm@openssh.com";
    AES256Gcm();
};

using AES128GcmFactory = SingleNameFactory<SshCipher, AES128Gcm>;
using AES256GcmFactory = SingleNameFactory<SshCipher, AES256Gcm>;

}  // namespace tarnwell::ssh
