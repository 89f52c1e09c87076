#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ssh/common/UnsignedInteger64.h"
#include "ssh/components/AbstractSshCipher.h"
#include "ssh/components/ChaCha20.h"
#include "ssh/components/Poly1305.h"

namespace tarnwell::ssh {

// "chacha20-poly1305@openssh.com", computed by this system itself.
//
// The 64-byte key is the main key (bytes 0 to 31) and the length key (bytes 32 to 63); the
// nonce of both key streams is the packet's sequence number as 8 big-endian bytes. The 4-byte
// packet length is XORed with block 0 of the length-key stream; block 0 of the main-key stream
// gives the one-time Poly1305 key, and blocks 1.. encrypt the rest of the packet. The 16-byte tag
// covers the encrypted length and the encrypted packet and follows the packet.
//
// For every packet the transport calls writePacketLength or readPacketLength first (they record
// the sequence number) and then transform. An instance serves one direction.
class ChaCha20Poly1305 final : public AbstractSshCipher {
  public:
    static constexpr const char* NAME = "chacha20-poly1305@openssh.com";
    static constexpr std::size_t TAG_LENGTH = 16;

    ChaCha20Poly1305();
    ~ChaCha20Poly1305() override;

    std::size_t getBlockSize() const override { return 8; }
    std::size_t getKeyLength() const override { return 64; }
    std::size_t getMacLength() const override { return TAG_LENGTH; }
    bool isMAC() const override { return true; }
    // Takes key bytes 0..63 (IllegalArgumentException when fewer); the iv is not used.
    void init(int mode, std::span<const uint8_t> iv, std::span<const uint8_t> key) override;

    // Records the sequence number and returns the length encrypted under the length key.
    std::array<uint8_t, 4> writePacketLength(int32_t packetLength,
                                             const UnsignedInteger64& sequenceNo);
    // Records the sequence number and decrypts the first 4 bytes of buffer (left unchanged)
    // into the packet length; values of 2^31 and above come back negative.
    int32_t readPacketLength(std::span<const uint8_t> buffer, const UnsignedInteger64& sequenceNo);

    // The transport calls transform(packet, 4, packet, 4, L + 16): the n = length - 16 bytes at
    // the offset are the packet after its length field, the 4 bytes before the offset are the
    // encrypted length, and the 16 bytes after the packet are the tag. Encrypting writes the
    // tag; decrypting checks it in constant time first and fails with IOException "Corrupt
    // authentication tag", leaving the bytes as received. A separate src is first copied to
    // dest, length field included.
    void transform(std::span<const uint8_t> src, std::size_t srcOffset, std::span<uint8_t> dest,
                   std::size_t destOffset, std::size_t length) override;
    using SshCipher::transform;

  private:
    uint64_t sequence() const;

    int mode_ = ENCRYPT_MODE;
    std::array<uint8_t, 32> mainKey_{};
    std::array<uint8_t, 32> lengthKey_{};
    std::optional<uint64_t> sequence_;
};

using ChaCha20Poly1305Factory = SingleNameFactory<SshCipher, ChaCha20Poly1305>;

}  // namespace tarnwell::ssh
