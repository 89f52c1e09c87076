#pragma once

#include <cstdint>
#include <span>

namespace tarnwell::ssh {

// The X25519 function of RFC 7748 over 32-byte little-endian arrays, on field arithmetic of our
// own: five unsigned 64-bit limbs of radix 2^51 with 128-bit products. Constant-time in the
// scalar: the ladder selects points by masked swaps, never by branches or table indices.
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
    // A field element: limb i holds bits 51 i .. 51 i + 50. Between operations a limb may exceed
    // 51 bits a little; `pack` brings the value into canonical form.
    struct fe {
        std::uint64_t v[5];
    };

    static void unpack(fe& x, const std::uint8_t* m);
    static void pack(const fe& x, std::uint8_t* m);
    static void add(fe& xy, const fe& x, const fe& y);
    static void sub(fe& xy, const fe& x, const fe& y);
    static void mul(fe& xy, const fe& x, const fe& y);
    static void sqr(fe& x2, const fe& x);
    static void mul_small(fe& xy, const fe& x, std::uint64_t y);
    static void recip(fe& y, const fe& x);
    static void cswap(fe& a, fe& b, std::uint64_t swap);
    static void ladder(fe& x, fe& z, const fe& u, const std::uint8_t* k);
    static void coreImpl(std::span<std::uint8_t> Px, std::span<const std::uint8_t> k,
                         const std::uint8_t* Gx);
};

}  // namespace tarnwell::ssh
