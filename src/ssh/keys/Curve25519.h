#pragma once

#include <cstdint>
#include <span>

namespace tarnwell::ssh {

// The X25519 function of RFC 7748 over 32-byte little-endian arrays. Clamped scalars (all the key
// exchange uses) go to OpenSSL's X25519; other scalars, used bit for bit, and low-order points,
// whose all-zero result OpenSSL refuses, take our own field arithmetic in ten signed 64-bit limbs
// of radix 2^25.5. Both are constant-time in the scalar: our ladder selects points by masked
// swaps, never by branches or table indices.
//
// Arrays longer than 32 bytes are accepted and only their first 32 bytes are used; a shorter
// scalar, point or output fails with IndexOutOfBoundsException (a short output receives its first
// bytes before the error). All functions are stateless and may run on any thread.
class Curve25519 {
  public:
    static constexpr std::size_t KEY_SIZE = 32;

    // Clamps `k` in place, then P = k * 9. `s` (a signing key) is never written; pass it empty.
    static void keygen(std::span<std::uint8_t> P, std::span<std::uint8_t> s,
                       std::span<std::uint8_t> k);

    // Px = k * 9 with `k` used exactly as given (not clamped). `s` is never written.
    static void core(std::span<std::uint8_t> Px, std::span<std::uint8_t> s,
                     std::span<const std::uint8_t> k);

    // Px = k * Gx with `k` used exactly as given. Bit 255 of Gx is ignored and values from p up to
    // 2^255 - 1 are taken modulo p. No check of the result: a low-order Gx gives 32 zero bytes.
    static void core(std::span<std::uint8_t> Px, std::span<std::uint8_t> s,
                     std::span<const std::uint8_t> k, std::span<const std::uint8_t> Gx);

    // In place: clears the three low bits of byte 0 and bit 255, sets bit 254.
    static void clamp(std::span<std::uint8_t> k);

  private:
    struct long10 {
        std::int64_t v[10];
    };

    static void unpack(long10& x, const std::uint8_t* m);
    static void pack(const long10& x, std::uint8_t* m);
    static void add(long10& xy, const long10& x, const long10& y);
    static void sub(long10& xy, const long10& x, const long10& y);
    static void mul(long10& xy, const long10& x, const long10& y);
    static void sqr(long10& x2, const long10& x);
    static void mul_small(long10& xy, const long10& x, std::int64_t y);
    static void recip(long10& y, const long10& x);
    static void carry(long10& x);
    static void cswap(long10& a, long10& b, std::int64_t swap);
    static void ladder(long10& x, long10& z, const long10& u, const std::uint8_t* k);
    static void coreImpl(std::span<std::uint8_t> Px, std::span<const std::uint8_t> k,
                         const std::uint8_t* Gx);
};

}  // namespace tarnwell::ssh
