#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

// One keyed ChaCha20 key stream (RFC 8439 block function) in the original layout: words 12 and
// 13 are a 64-bit little-endian block counter, words 14 and 15 an 8-byte nonce.
//
// The bulk transform runs several blocks side by side: sixteen with AVX-512 or eight with AVX2
// where the processor has them, four with portable vector code otherwise.
class ChaCha20 {
  public:
    class WrongKeySizeException : public IllegalArgumentException {
      public:
        WrongKeySizeException() : IllegalArgumentException(std::optional<std::string>()) {}
        const char* kindName() const noexcept override { return "WrongKeySizeException"; }
    };
    class WrongNonceSizeException : public IllegalArgumentException {
      public:
        WrongNonceSizeException() : IllegalArgumentException(std::optional<std::string>()) {}
        const char* kindName() const noexcept override { return "WrongNonceSizeException"; }
    };

    // key: 32 bytes; nonce: 8 bytes; counter: the first block's number.
    ChaCha20(std::span<const uint8_t> key, std::span<const uint8_t> nonce, uint64_t counter = 0);
    ~ChaCha20();

    // XORs successive key-stream blocks with in into out (same size; may be the same memory).
    // The block counter advances by one per block, a partial last block included.
    void encrypt(std::span<const uint8_t> in, std::span<uint8_t> out);
    // The next key-stream block into out (64 bytes); advances the counter.
    void keyBlock(std::span<uint8_t, 64> out);

    uint64_t counter() const noexcept { return uint64_t(state_[12]) | uint64_t(state_[13]) << 32; }

    static void quarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) noexcept;

    // Name of the bulk implementation in use ("avx2", "vector4" or "scalar"), for benchmarks.
    static const char* implementation() noexcept;

  private:
    uint32_t state_[16];
};

namespace chacha_detail {
// XORs ceil(len / 64) key-stream blocks, starting at the counter in state[12..13], with in into
// out. The state is not changed.
void xorStream(const uint32_t state[16], const uint8_t* in, uint8_t* out, std::size_t len);
// Portable single-block path, for tests of the wide paths against it.
void xorStreamScalar(const uint32_t state[16], const uint8_t* in, uint8_t* out, std::size_t len);
}  // namespace chacha_detail

}  // namespace tarnwell::ssh
