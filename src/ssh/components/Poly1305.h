#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ssh/components/Poly1305Core.h"

namespace tarnwell::ssh {

// One Poly1305 tag computation (RFC 8439 section 2.5), without big-integer arithmetic: the
// accumulator is two 64-bit limbs and a small third one with 128-bit products; long inputs go
// eight (AVX-512) or four (AVX2) blocks at a time, five 26-bit limbs per lane, where the
// processor has them.
class Poly1305 {
  public:
    Poly1305() = default;
    ~Poly1305();
    Poly1305(const Poly1305&) = delete;
    Poly1305& operator=(const Poly1305&) = delete;

    // The 32-byte one-time key: r (clamped) then s. IllegalArgumentException "Poly1305 key must
    // be 256 bits." for any other size.
    void setKey(std::span<const uint8_t> key);
    void update(std::span<const uint8_t> data);
    // Pads the last block, reduces, adds s and writes the 16-byte tag; the state is cleared.
    // IOException "Output buffer is too short." when out holds fewer than 16 bytes.
    void doFinal(std::span<uint8_t> out);

    // One-shot tag of data under key.
    static void mac(std::span<const uint8_t, 32> key, std::span<const uint8_t> data,
                    std::span<uint8_t, 16> tag);

  private:
    // Absorbs whole 16-byte blocks; padbit is 0 for the padded last block, 1 otherwise.
    void processBlocks(const uint8_t* m, std::size_t blocks, uint64_t padbit);
    void clear();

    poly1305_detail::State st_;
    // r .. r^8 in radix 2^26 for the lane paths, made on their first use.
    uint64_t powers_[8][5] = {};
    bool powersReady_ = false;
    uint64_t pad_[2] = {0, 0};  // s
    uint8_t buffer_[16] = {};
    std::size_t fill_ = 0;
};

}  // namespace tarnwell::ssh
