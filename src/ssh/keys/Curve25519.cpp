/*
 * Multiplies a Curve25519 point by a scalar, working on the u-coordinate alone. keygen and both
 * core overloads end in coreImpl, which unpacks the point into limbs, lets ladder compute the
 * result as a fraction x/z, divides with recip and mul, and packs the quotient. Products are
 * carried by carryWide, so add and sub can skip carrying as long as their results go into a
 * multiplication next. Only keygen clamps; a caller of core who needs that calls clamp first.
 */
#include "ssh/keys/Curve25519.h"

#include <openssl/crypto.h>

#include <cstring>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

namespace {

constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;
using u128 = unsigned __int128;

void requireSize(std::size_t size, const char* what) {
    if (size < Curve25519::KEY_SIZE) {
        throw IndexOutOfBoundsException(std::string(what) + " has " + std::to_string(size) +
                                        " bytes, 32 needed");
    }
}

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

void store64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

}  // namespace

// Clearing the low three bits makes the scalar a multiple of 8, which removes any component of
// order 8 from the point. Byte 31 ends between 0x40 and 0x7F: 0xFF becomes 0x7F, 0x00 becomes
// 0x40.
void Curve25519::clamp(std::span<std::uint8_t> k) {
    requireSize(k.size(), "Scalar");
    k[0] &= 0xF8;
    k[31] &= 0x7F;
    k[31] |= 0x40;
}

void Curve25519::keygen(std::span<std::uint8_t> P, std::span<std::uint8_t> /*s*/,
                        std::span<std::uint8_t> k) {
    // Changes the caller's k, and the clamped value is the one to keep for later core calls. A
    // short k throws here, before P is touched.
    clamp(k);
    coreImpl(P, k, nullptr);
}

void Curve25519::core(std::span<std::uint8_t> Px, std::span<std::uint8_t> /*s*/,
                      std::span<const std::uint8_t> k) {
    coreImpl(Px, k, nullptr);
}

void Curve25519::core(std::span<std::uint8_t> Px, std::span<std::uint8_t> /*s*/,
                      std::span<const std::uint8_t> k, std::span<const std::uint8_t> Gx) {
    requireSize(Gx.size(), "Point");
    coreImpl(Px, k, Gx.data());
}

void Curve25519::coreImpl(std::span<std::uint8_t> Px, std::span<const std::uint8_t> k,
                          const std::uint8_t* Gx) {
    requireSize(k.size(), "Scalar");
    fe u{};
    if (Gx != nullptr) {
        unpack(u, Gx);
    } else {
        u.v[0] = 9;
    }
    fe x, z, zi, r;
    ladder(x, z, u, k.data());
    recip(zi, z);
    mul(r, x, zi);
    std::uint8_t out[32];
    pack(r, out);
    std::memcpy(Px.data(), out, Px.size() < 32 ? Px.size() : 32);
    OPENSSL_cleanse(&x, sizeof x);
    OPENSSL_cleanse(&z, sizeof z);
    OPENSSL_cleanse(&zi, sizeof zi);
    OPENSSL_cleanse(&r, sizeof r);
    OPENSSL_cleanse(out, sizeof out);
    // Checked last so that the throw for a short output comes after the wipes.
    requireSize(Px.size(), "Output");
}

void Curve25519::unpack(fe& x, const std::uint8_t* m) {
    const std::uint64_t w0 = load64(m), w1 = load64(m + 8), w2 = load64(m + 16);
    // RFC 7748: the top bit of a u-coordinate is ignored.
    const std::uint64_t w3 = load64(m + 24) & ~(std::uint64_t{1} << 63);
    x.v[0] = w0 & kMask51;
    // Limb 1 joins the 13 bits left over in w0 to the low 38 of w1; limbs 2 and 3 join 26 + 25 and
    // 39 + 12 bits. Limb 4 needs no mask, because w3 has lost bit 63 and the shift leaves 51 bits.
    x.v[1] = ((w0 >> 51) | (w1 << 13)) & kMask51;
    x.v[2] = ((w1 >> 38) | (w2 << 26)) & kMask51;
    x.v[3] = ((w2 >> 25) | (w3 << 39)) & kMask51;
    x.v[4] = w3 >> 12;
}

void Curve25519::pack(const fe& in, std::uint8_t* m) {
    std::uint64_t h[5] = {in.v[0], in.v[1], in.v[2], in.v[3], in.v[4]};
    // Two carry passes leave every limb below 2^51 and the value below 2^255.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 4; ++i) {
            h[i + 1] += h[i] >> 51;
            h[i] &= kMask51;
        }
        h[0] += 19 * (h[4] >> 51);
        h[4] &= kMask51;
    }
    // q is 1 exactly when the value is p or more: adding 19q and dropping bit 255 reduces it.
    std::uint64_t q = (h[0] + 19) >> 51;
    // Ripples the carry of value + 19 upward without storing it. For p itself limb 0 gives 2^51 >>
    // 51 = 1 and each full limb passes it on, so q = 1 and the packed result is 0; for p - 1 the
    // first carry is already 0.
    for (int i = 1; i < 5; ++i) {
        q = (h[i] + q) >> 51;
    }
    h[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        h[i + 1] += h[i] >> 51;
        h[i] &= kMask51;
    }
    h[4] &= kMask51;
    store64(m, h[0] | (h[1] << 51));
    store64(m + 8, (h[1] >> 13) | (h[2] << 38));
    store64(m + 16, (h[2] >> 26) | (h[3] << 25));
    store64(m + 24, (h[3] >> 39) | (h[4] << 12));
    OPENSSL_cleanse(h, sizeof h);
}

void Curve25519::add(fe& xy, const fe& x, const fe& y) {
    for (int i = 0; i < 5; ++i) {
        xy.v[i] = x.v[i] + y.v[i];
    }
}

void Curve25519::sub(fe& xy, const fe& x, const fe& y) {
    // Adds 2p first so that no limb goes below zero: y is always a carried product here, whose
    // limbs stay below those of 2p.
    constexpr std::uint64_t twoP0 = 2 * ((std::uint64_t{1} << 51) - 19);
    constexpr std::uint64_t twoP = 2 * kMask51;
    xy.v[0] = x.v[0] + twoP0 - y.v[0];
    for (int i = 1; i < 5; ++i) {
        xy.v[i] = x.v[i] + twoP - y.v[i];
    }
}

namespace {

// Carries five 128-bit column sums back into 51-bit limbs; what leaves limb 4 re-enters limb 0
// times 19 (2^255 = 19 modulo p).
void carryWide(std::uint64_t out[5], u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    // Carries are cut to 64 bits, so a column must stay below 2^115. Input limbs under 2^54 ensure
    // it: the largest column, r0, is then below 77 * 2^108.
    r1 += static_cast<std::uint64_t>(r0 >> 51);
    r2 += static_cast<std::uint64_t>(r1 >> 51);
    r3 += static_cast<std::uint64_t>(r2 >> 51);
    r4 += static_cast<std::uint64_t>(r3 >> 51);
    std::uint64_t h0 = (static_cast<std::uint64_t>(r0) & kMask51) +
                       19 * static_cast<std::uint64_t>(r4 >> 51);
    std::uint64_t h1 = static_cast<std::uint64_t>(r1) & kMask51;
    // One more carry out of limb 0 is enough; limb 1 may end slightly over 51 bits, still below
    // the limb of 2p that sub adds.
    h1 += h0 >> 51;
    h0 &= kMask51;
    out[0] = h0;
    out[1] = h1;
    out[2] = static_cast<std::uint64_t>(r2) & kMask51;
    out[3] = static_cast<std::uint64_t>(r3) & kMask51;
    out[4] = static_cast<std::uint64_t>(r4) & kMask51;
}

}  // namespace

void Curve25519::mul(fe& xy, const fe& x, const fe& y) {
    const std::uint64_t* a = x.v;
    const std::uint64_t* b = y.v;
    // A product a[i] * b[j] with i + j of 5 or more has weight 2^255 or higher, so it wraps to
    // column i + j - 5 times 19: a[4] * b[1] lands in r0. The columns are complete before
    // carryWide writes, so xy may be x or y.
    const std::uint64_t b1 = 19 * b[1], b2 = 19 * b[2], b3 = 19 * b[3], b4 = 19 * b[4];
    const u128 r0 = u128{a[0]} * b[0] + u128{a[1]} * b4 + u128{a[2]} * b3 + u128{a[3]} * b2 +
                    u128{a[4]} * b1;
    const u128 r1 = u128{a[0]} * b[1] + u128{a[1]} * b[0] + u128{a[2]} * b4 + u128{a[3]} * b3 +
                    u128{a[4]} * b2;
    const u128 r2 = u128{a[0]} * b[2] + u128{a[1]} * b[1] + u128{a[2]} * b[0] + u128{a[3]} * b4 +
                    u128{a[4]} * b3;
    const u128 r3 = u128{a[0]} * b[3] + u128{a[1]} * b[2] + u128{a[2]} * b[1] + u128{a[3]} * b[0] +
                    u128{a[4]} * b4;
    const u128 r4 = u128{a[0]} * b[4] + u128{a[1]} * b[3] + u128{a[2]} * b[2] + u128{a[3]} * b[1] +
                    u128{a[4]} * b[0];
    carryWide(xy.v, r0, r1, r2, r3, r4);
}

void Curve25519::sqr(fe& x2, const fe& x) {
    const std::uint64_t* a = x.v;
    const std::uint64_t d0 = 2 * a[0], d1 = 2 * a[1], d2 = 2 * a[2];
    const std::uint64_t a3_19 = 19 * a[3], a4_19 = 19 * a[4];
    const u128 r0 = u128{a[0]} * a[0] + u128{d1} * a4_19 + u128{d2} * a3_19;
    const u128 r1 = u128{d0} * a[1] + u128{d2} * a4_19 + u128{a[3]} * a3_19;
    const u128 r2 = u128{d0} * a[2] + u128{a[1]} * a[1] + u128{2 * a[3]} * a4_19;
    const u128 r3 = u128{d0} * a[3] + u128{d1} * a[2] + u128{a[4]} * a4_19;
    const u128 r4 = u128{d0} * a[4] + u128{d1} * a[3] + u128{a[2]} * a[2];
    carryWide(x2.v, r0, r1, r2, r3, r4);
}

void Curve25519::mul_small(fe& xy, const fe& x, std::uint64_t y) {
    carryWide(xy.v, u128{x.v[0]} * y, u128{x.v[1]} * y, u128{x.v[2]} * y, u128{x.v[3]} * y,
              u128{x.v[4]} * y);
}

void Curve25519::recip(fe& y, const fe& z) {
    // z^(p - 2) by the usual addition chain; 0 maps to 0.
    fe t0, t1, t2, t3;
    auto sqrN = [](fe& out, const fe& in, int n) {
        sqr(out, in);
        for (int i = 1; i < n; ++i) {
            sqr(out, out);
        }
    };
    // t0 becomes z^2 and then z^11, which is kept for the last step; t1 goes through z^8 and z^9
    // to z^31.
    sqr(t0, z);
    sqrN(t1, t0, 2);
    mul(t1, z, t1);
    mul(t0, t0, t1);
    sqr(t2, t0);
    mul(t1, t1, t2);  // 2^5 - 1
    sqrN(t2, t1, 5);
    mul(t1, t2, t1);  // 2^10 - 1
    sqrN(t2, t1, 10);
    mul(t2, t2, t1);  // 2^20 - 1
    sqrN(t3, t2, 20);
    mul(t2, t3, t2);  // 2^40 - 1
    sqrN(t2, t2, 10);
    mul(t1, t2, t1);  // 2^50 - 1
    sqrN(t2, t1, 50);
    mul(t2, t2, t1);  // 2^100 - 1
    sqrN(t3, t2, 100);
    mul(t2, t3, t2);  // 2^200 - 1
    sqrN(t2, t2, 50);
    mul(t1, t2, t1);  // 2^250 - 1
    // Five squarings and the kept z^11 give (2^250 - 1) * 2^5 + 11, which is p - 2.
    sqrN(t1, t1, 5);
    mul(y, t1, t0);  // 2^255 - 21
    OPENSSL_cleanse(&t0, sizeof t0);
    OPENSSL_cleanse(&t1, sizeof t1);
    OPENSSL_cleanse(&t2, sizeof t2);
    OPENSSL_cleanse(&t3, sizeof t3);
}

void Curve25519::cswap(fe& a, fe& b, std::uint64_t swap) {
    // swap must be 0 or 1, so that the mask is all zeros or all ones; both cases run the same
    // instructions.
    const std::uint64_t mask = 0 - swap;
    for (int i = 0; i < 5; ++i) {
        const std::uint64_t t = mask & (a.v[i] ^ b.v[i]);
        a.v[i] ^= t;
        b.v[i] ^= t;
    }
}

// Keeps (x2 : z2) = nP and (x3 : z3) = (n + 1)P, where n is the scalar bits read so far, starting
// at n = 0 with the point at infinity (1 : 0). Their difference stays P, which is why the addition
// can use u.
void Curve25519::ladder(fe& x2, fe& z2, const fe& u, const std::uint8_t* k) {
    fe x3 = u, z3{}, a, aa, b, bb, e, c, d, da, cb, t;
    x2 = fe{};
    z2 = fe{};
    x2.v[0] = 1;
    z3.v[0] = 1;
    std::uint64_t swap = 0;
    for (int pos = 255; pos >= 0; --pos) {
        const std::uint64_t bit = (k[pos >> 3] >> (pos & 7)) & 1;
        // Merges undoing the last step's swap with making this one: two equal bits in a row give 0
        // and nothing moves.
        swap ^= bit;
        cswap(x2, x3, swap);
        cswap(z2, z3, swap);
        swap = bit;
        // Sums and differences of X and Z.
        add(a, x2, z2);
        sub(b, x2, z2);
        add(c, x3, z3);
        sub(d, x3, z3);
        // Differential addition into (x3, z3).
        mul(da, d, a);
        mul(cb, c, b);
        add(t, da, cb);
        sqr(x3, t);
        sub(t, da, cb);
        sqr(t, t);
        mul(z3, t, u);
        // Doubling into (x2, z2), with (486662 - 2) / 4 = 121665.
        sqr(aa, a);
        sqr(bb, b);
        mul(x2, aa, bb);
        sub(e, aa, bb);
        mul_small(t, e, 121665);
        add(t, t, aa);
        mul(z2, e, t);
    }
    // Undoes the swap for bit 0; without it an odd k would yield (k + 1)P.
    cswap(x2, x3, swap);
    cswap(z2, z3, swap);
    for (fe* f : {&x3, &z3, &a, &aa, &b, &bb, &e, &c, &d, &da, &cb, &t}) {
        OPENSSL_cleanse(f, sizeof *f);
    }
}

}  // namespace tarnwell::ssh
