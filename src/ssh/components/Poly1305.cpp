/*
 * Computes a Poly1305 tag incrementally: a key is set, input of any length is absorbed, and the
 * final step writes the tag and wipes the state, so a further tag needs a new key. update()
 * gathers partial blocks in buffer_ and hands whole ones to processBlocks(), which sends long runs
 * to the AVX-512 or AVX2 routine and the rest to the scalar block function. These paths share st_
 * in radix 2^64 and can follow each other within one message; the vector routines convert to
 * 26-bit limbs on entry and back on exit.
 */
#include "ssh/components/Poly1305.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "ssh/common/Exceptions.h"

#include "ssh/components/X86Intrinsics.h"

#if defined(__x86_64__)
// Compiles the vector paths for x86-64 only; haveAvx2() and haveAvx512() decide at run time
// whether they are used.
#define TARNWELL_POLY_AVX2 1
#endif

#ifndef __SIZEOF_INT128__
#error "Poly1305 needs a compiler with 128-bit integers"
#endif

namespace tarnwell::ssh {

namespace {

using poly1305_detail::u128;

using poly1305_detail::load64;

// Writes v in little-endian order on either kind of host; memcpy allows any alignment of p.
inline void store64(uint8_t* p, uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    std::memcpy(p, &v, sizeof v);
}

}  // namespace

Poly1305::~Poly1305() {
    clear();
}

// OPENSSL_cleanse is used because a plain memset of memory that is not read again may be optimised
// away. powersReady_ drops together with powers_, since the stored powers are now zero.
void Poly1305::clear() {
    OPENSSL_cleanse(&st_, sizeof st_);
    OPENSSL_cleanse(powers_, sizeof powers_);
    powersReady_ = false;
    OPENSSL_cleanse(pad_, sizeof pad_);
    OPENSSL_cleanse(buffer_, sizeof buffer_);
    fill_ = 0;
}

// The size is checked before anything changes, so a rejected key leaves a running computation
// intact. Buffered bytes of an earlier message are dropped by resetting fill_.
void Poly1305::setKey(std::span<const uint8_t> key) {
    if (key.size() != 32) {
        throw IllegalArgumentException(std::string("Poly1305 key must be 256 bits."));
    }
    st_ = poly1305_detail::State{};
    // The stored powers belong to the previous r and must be derived again.
    powersReady_ = false;
    // Clamping clears the top four bits of each 32-bit word of r and the low two bits of every
    // word but the first. This bounds the sums of products in block() and makes the shift for s1
    // exact: r1 = 8 gives s1 = 8 + 2 = 10, which is 5 * 8 / 4.
    st_.r0 = load64(key.data()) & 0x0ffffffc0fffffffULL;
    st_.r1 = load64(key.data() + 8) & 0x0ffffffc0ffffffcULL;
    st_.s1 = st_.r1 + (st_.r1 >> 2);
    pad_[0] = load64(key.data() + 16);
    pad_[1] = load64(key.data() + 24);
    fill_ = 0;
}

// Four blocks side by side in radix 2^26 (AVX2): lane j absorbs blocks j, j+4, j+8, ... by
// Horner's rule with r^4, and the lanes are combined at the end with r^4, r^3, r^2 and r. Five
// 26-bit limbs per lane; products of 32-bit halves in 64-bit lanes.
namespace {

constexpr uint64_t M26 = 0x3ffffff;

// Represents the sum of v[k] * 2^(26k). Between carries a limb may run somewhat over 26 bits.
struct Limbs5 {
    uint64_t v[5];
};

// Splits lo + 2^64 hi + 2^128 top. Limb 4 starts at bit 104, so top lands at its bit 24; it is not
// masked, so top must stay small, as h2 does.
Limbs5 toLimbs(uint64_t lo, uint64_t hi, uint64_t top) {
    const u128 x = u128(lo) | u128(hi) << 64;
    Limbs5 l;
    for (int k = 0; k < 4; ++k) {
        l.v[k] = uint64_t(x >> (26 * k)) & M26;
    }
    l.v[4] = uint64_t(x >> 104) | top << 24;
    return l;
}

// a * b mod 2^130 - 5, limbs partially reduced.
Limbs5 mulLimbs(const Limbs5& a, const Limbs5& b) {
    const uint64_t* x = a.v;
    const uint64_t* y = b.v;
    // Products whose limb indices add up to 5 or more wrap around, as 2^130 is 5 mod p. For
    // example x[1] * y[4] weighs 2^(26 + 104) and enters d[0] as x[1] * 5 * y[4].
    const uint64_t s1 = 5 * y[1], s2 = 5 * y[2], s3 = 5 * y[3], s4 = 5 * y[4];
    uint64_t d[5];
    d[0] = x[0] * y[0] + x[1] * s4 + x[2] * s3 + x[3] * s2 + x[4] * s1;
    d[1] = x[0] * y[1] + x[1] * y[0] + x[2] * s4 + x[3] * s3 + x[4] * s2;
    d[2] = x[0] * y[2] + x[1] * y[1] + x[2] * y[0] + x[3] * s4 + x[4] * s3;
    d[3] = x[0] * y[3] + x[1] * y[2] + x[2] * y[1] + x[3] * y[0] + x[4] * s4;
    d[4] = x[0] * y[4] + x[1] * y[3] + x[2] * y[2] + x[3] * y[1] + x[4] * y[0];
    uint64_t c = 0;
    for (int k = 0; k < 5; ++k) {
        d[k] += c;
        c = d[k] >> 26;
        d[k] &= M26;
    }
    // The carry out of limb 4 weighs 2^130, so it returns to limb 0 times 5. After one more step
    // d[1] may stay slightly above 26 bits, which later products tolerate.
    d[0] += c * 5;
    c = d[0] >> 26;
    d[0] &= M26;
    d[1] += c;
    return {{d[0], d[1], d[2], d[3], d[4]}};
}

#ifdef TARNWELL_POLY_AVX2

// The attribute enables the instructions for single functions, so the rest of the file still runs
// on processors without them.
#define TW_AVX2 __attribute__((target("avx2")))
#define TW_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// Four numbers at once: v[k] holds limb k of every lane.
struct Vec5 {
    __m256i v[5];
};

// Sets a to a * b in each lane; b5 must hold 5 * b limb by limb for the terms that wrap.
// _mm256_mul_epu32 reads only the low 32 bits of a lane, so limbs must stay below 2^32, which a
// carried product plus one block does.
TW_AVX2_INLINE void mulVec(Vec5& a, const Vec5& b, const Vec5& b5) {
    const __m256i* x = a.v;
    __m256i d[5];
    d[0] = _mm256_add_epi64(
        _mm256_add_epi64(_mm256_mul_epu32(x[0], b.v[0]), _mm256_mul_epu32(x[1], b5.v[4])),
        _mm256_add_epi64(
            _mm256_add_epi64(_mm256_mul_epu32(x[2], b5.v[3]), _mm256_mul_epu32(x[3], b5.v[2])),
            _mm256_mul_epu32(x[4], b5.v[1])));
    d[1] = _mm256_add_epi64(
        _mm256_add_epi64(_mm256_mul_epu32(x[0], b.v[1]), _mm256_mul_epu32(x[1], b.v[0])),
        _mm256_add_epi64(
            _mm256_add_epi64(_mm256_mul_epu32(x[2], b5.v[4]), _mm256_mul_epu32(x[3], b5.v[3])),
            _mm256_mul_epu32(x[4], b5.v[2])));
    d[2] = _mm256_add_epi64(
        _mm256_add_epi64(_mm256_mul_epu32(x[0], b.v[2]), _mm256_mul_epu32(x[1], b.v[1])),
        _mm256_add_epi64(
            _mm256_add_epi64(_mm256_mul_epu32(x[2], b.v[0]), _mm256_mul_epu32(x[3], b5.v[4])),
            _mm256_mul_epu32(x[4], b5.v[3])));
    d[3] = _mm256_add_epi64(
        _mm256_add_epi64(_mm256_mul_epu32(x[0], b.v[3]), _mm256_mul_epu32(x[1], b.v[2])),
        _mm256_add_epi64(
            _mm256_add_epi64(_mm256_mul_epu32(x[2], b.v[1]), _mm256_mul_epu32(x[3], b.v[0])),
            _mm256_mul_epu32(x[4], b5.v[4])));
    d[4] = _mm256_add_epi64(
        _mm256_add_epi64(_mm256_mul_epu32(x[0], b.v[4]), _mm256_mul_epu32(x[1], b.v[3])),
        _mm256_add_epi64(
            _mm256_add_epi64(_mm256_mul_epu32(x[2], b.v[2]), _mm256_mul_epu32(x[3], b.v[1])),
            _mm256_mul_epu32(x[4], b.v[0])));
    // Two carry chains side by side (d0 -> d1 -> d2 -> d3 and d3 -> d4 -> d0 -> d1): limbs come
    // back below 2^26 plus a few bits, enough for the next product.
    const __m256i mask = _mm256_set1_epi64x(M26);
    __m256i c0 = _mm256_srli_epi64(d[0], 26);
    __m256i c3 = _mm256_srli_epi64(d[3], 26);
    d[0] = _mm256_and_si256(d[0], mask);
    d[3] = _mm256_and_si256(d[3], mask);
    d[1] = _mm256_add_epi64(d[1], c0);
    d[4] = _mm256_add_epi64(d[4], c3);
    __m256i c1 = _mm256_srli_epi64(d[1], 26);
    __m256i c4 = _mm256_srli_epi64(d[4], 26);
    d[1] = _mm256_and_si256(d[1], mask);
    d[4] = _mm256_and_si256(d[4], mask);
    d[2] = _mm256_add_epi64(d[2], c1);
    // Adds 5 * c4, formed as c4 + 4 * c4: the carry out of limb 4 wraps to limb 0.
    d[0] = _mm256_add_epi64(d[0], _mm256_add_epi64(c4, _mm256_slli_epi64(c4, 2)));
    __m256i c2 = _mm256_srli_epi64(d[2], 26);
    c0 = _mm256_srli_epi64(d[0], 26);
    d[2] = _mm256_and_si256(d[2], mask);
    d[0] = _mm256_and_si256(d[0], mask);
    d[3] = _mm256_add_epi64(d[3], c2);
    d[1] = _mm256_add_epi64(d[1], c0);
    c3 = _mm256_srli_epi64(d[3], 26);
    d[3] = _mm256_and_si256(d[3], mask);
    d[4] = _mm256_add_epi64(d[4], c3);
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) {
        a.v[k] = d[k];
    }
}

// Limbs of four consecutive 16-byte blocks, lane j from block j.
TW_AVX2_INLINE void loadBlocks(const uint8_t* m, Vec5& out) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 32));
    // Low and high halves of blocks 0, 2, 1, 3, put back in block order.
    const __m256i t0 = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xD8);
    const __m256i t1 = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(a, b), 0xD8);
    const __m256i mask = _mm256_set1_epi64x(M26);
    out.v[0] = _mm256_and_si256(t0, mask);
    out.v[1] = _mm256_and_si256(_mm256_srli_epi64(t0, 26), mask);
    // Limb 2 covers bits 52 to 77 and straddles the halves: 12 bits come from the low word and 14
    // from the high one.
    out.v[2] = _mm256_and_si256(
        _mm256_or_si256(_mm256_srli_epi64(t0, 52), _mm256_slli_epi64(t1, 12)), mask);
    out.v[3] = _mm256_and_si256(_mm256_srli_epi64(t1, 14), mask);
    // Bit 24 of limb 4 is bit 104 + 24 = 128, the padding bit of a full block. It is fixed here,
    // so a block with padbit 0 must not take this path.
    out.v[4] = _mm256_or_si256(_mm256_srli_epi64(t1, 40), _mm256_set1_epi64x(1 << 24));
}

TW_AVX2_INLINE Vec5 broadcast(const Limbs5& l, uint64_t factor) {
    Vec5 v;
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) {
        v.v[k] = _mm256_set1_epi64x(static_cast<long long>(l.v[k] * factor));
    }
    return v;
}

// Absorbs 4 * groups blocks (groups >= 1) into st.
TW_AVX2 void blocksAvx2(poly1305_detail::State& st, const Limbs5 powers[8], const uint8_t* m,
                        std::size_t groups) {
    // powers[i] is r^(i + 1), so index 3 is r^4, which moves each lane on by one group of four
    // blocks.
    const Vec5 r4 = broadcast(powers[3], 1);
    const Vec5 r4x5 = broadcast(powers[3], 5);
    Vec5 acc;
    // The running h joins lane 0's first block.
    const Limbs5 h = toLimbs(st.h0, st.h1, st.h2);
    loadBlocks(m, acc);
    // _mm256_set_epi64x takes the highest lane first, so the last argument is lane 0.
    acc.v[0] = _mm256_add_epi64(acc.v[0], _mm256_set_epi64x(0, 0, 0, long(h.v[0])));
    acc.v[1] = _mm256_add_epi64(acc.v[1], _mm256_set_epi64x(0, 0, 0, long(h.v[1])));
    acc.v[2] = _mm256_add_epi64(acc.v[2], _mm256_set_epi64x(0, 0, 0, long(h.v[2])));
    acc.v[3] = _mm256_add_epi64(acc.v[3], _mm256_set_epi64x(0, 0, 0, long(h.v[3])));
    acc.v[4] = _mm256_add_epi64(acc.v[4], _mm256_set_epi64x(0, 0, 0, long(h.v[4])));
    for (std::size_t g = 1; g < groups; ++g) {
        mulVec(acc, r4, r4x5);
        Vec5 next;
        loadBlocks(m + 64 * g, next);
#pragma GCC unroll 5
        for (int k = 0; k < 5; ++k) {
            acc.v[k] = _mm256_add_epi64(acc.v[k], next.v[k]);
        }
    }
    // Lane j still owes r^(4 - j).
    Vec5 tail, tail5;
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) {
        // Lane 0 gets r^4 and lane 3 gets r. With two groups, block 0 is multiplied by r^4 twice,
        // giving r^8, and block 7 by r once, just as in serial evaluation.
        tail.v[k] = _mm256_set_epi64x(long(powers[0].v[k]), long(powers[1].v[k]),
                                      long(powers[2].v[k]), long(powers[3].v[k]));
        tail5.v[k] = _mm256_set_epi64x(long(5 * powers[0].v[k]), long(5 * powers[1].v[k]),
                                       long(5 * powers[2].v[k]), long(5 * powers[3].v[k]));
    }
    mulVec(acc, tail, tail5);
    alignas(32) uint64_t lanes[5][4];
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[k]), acc.v[k]);
    }
    uint64_t l[5];
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) {
        l[k] = lanes[k][0] + lanes[k][1] + lanes[k][2] + lanes[k][3];
    }
    // The first pass leaves a small carry that can push l[0] past 26 bits again; the second
    // absorbs it. The limbs must end below 2^26, or the ORs below would merge overlapping bits.
    for (int pass = 0; pass < 2; ++pass) {
        uint64_t c = 0;
#pragma GCC unroll 5
        for (int k = 0; k < 5; ++k) {
            l[k] += c;
            c = l[k] >> 26;
            l[k] &= M26;
        }
        l[0] += c * 5;
    }
    const u128 v = u128(l[0]) | u128(l[1]) << 26 | u128(l[2]) << 52 | u128(l[3]) << 78 |
                   u128(l[4] & 0xffffff) << 104;
    st.h0 = uint64_t(v);
    st.h1 = uint64_t(v >> 64);
    // Bits 128 and 129 are the top two of limb 4, so h2 ends at 3 or less.
    st.h2 = l[4] >> 24;
}

// The static runs the processor query once; later calls return the stored answer.
bool haveAvx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

// The same with eight lanes (AVX-512F): Horner's rule with r^8, lanes combined with r^8..r.
#define TW_AVX512 __attribute__((target("avx512f")))
#define TW_AVX512_INLINE __attribute__((target("avx512f"), always_inline)) inline

struct Vec5x8 {
    __m512i v[5];
};

TW_AVX512_INLINE __m512i mul5(const __m512i* x, const Vec5x8& b, const Vec5x8& b5, int k) {
    // Limb k of x * b: sum over i + j = k (direct) and i + j = k + 5 (times 5).
    __m512i d = _mm512_setzero_si512();
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) {
        // For k = 1 and i = 3, j is -2 and the term is x[3] * b5.v[3], since 3 + 3 = 1 + 5.
        const int j = k - i;
        d = _mm512_add_epi64(
            d, j >= 0 ? _mm512_mul_epu32(x[i], b.v[j]) : _mm512_mul_epu32(x[i], b5.v[j + 5]));
    }
    return d;
}

// Follows the same limb bounds and the same two carry chains as mulVec().
TW_AVX512_INLINE void mulVec8(Vec5x8& a, const Vec5x8& b, const Vec5x8& b5) {
    __m512i d[5];
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) {
        d[k] = mul5(a.v, b, b5, k);
    }
    const __m512i mask = _mm512_set1_epi64(M26);
    __m512i c0 = _mm512_srli_epi64(d[0], 26);
    __m512i c3 = _mm512_srli_epi64(d[3], 26);
    d[0] = _mm512_and_si512(d[0], mask);
    d[3] = _mm512_and_si512(d[3], mask);
    d[1] = _mm512_add_epi64(d[1], c0);
    d[4] = _mm512_add_epi64(d[4], c3);
    __m512i c1 = _mm512_srli_epi64(d[1], 26);
    __m512i c4 = _mm512_srli_epi64(d[4], 26);
    d[1] = _mm512_and_si512(d[1], mask);
    d[4] = _mm512_and_si512(d[4], mask);
    d[2] = _mm512_add_epi64(d[2], c1);
    d[0] = _mm512_add_epi64(d[0], _mm512_add_epi64(c4, _mm512_slli_epi64(c4, 2)));
    __m512i c2 = _mm512_srli_epi64(d[2], 26);
    c0 = _mm512_srli_epi64(d[0], 26);
    d[2] = _mm512_and_si512(d[2], mask);
    d[0] = _mm512_and_si512(d[0], mask);
    d[3] = _mm512_add_epi64(d[3], c2);
    d[1] = _mm512_add_epi64(d[1], c0);
    c3 = _mm512_srli_epi64(d[3], 26);
    d[3] = _mm512_and_si512(d[3], mask);
    d[4] = _mm512_add_epi64(d[4], c3);
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) {
        a.v[k] = d[k];
    }
}

// Limbs of eight consecutive blocks, lane j from block j.
TW_AVX512_INLINE void loadBlocks8(const uint8_t* m, Vec5x8& out) {
    const __m512i a = _mm512_loadu_si512(m);
    const __m512i b = _mm512_loadu_si512(m + 64);
    // Indices 0 to 7 pick words of a, 8 to 15 words of b. The even ones gather the low halves
    // already in block order, so no second permutation is needed.
    const __m512i t0 =
        _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), b);
    const __m512i t1 =
        _mm512_permutex2var_epi64(a, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), b);
    const __m512i mask = _mm512_set1_epi64(M26);
    out.v[0] = _mm512_and_si512(t0, mask);
    out.v[1] = _mm512_and_si512(_mm512_srli_epi64(t0, 26), mask);
    out.v[2] = _mm512_and_si512(
        _mm512_or_si512(_mm512_srli_epi64(t0, 52), _mm512_slli_epi64(t1, 12)), mask);
    out.v[3] = _mm512_and_si512(_mm512_srli_epi64(t1, 14), mask);
    out.v[4] = _mm512_or_si512(_mm512_srli_epi64(t1, 40), _mm512_set1_epi64(1 << 24));
}

// Absorbs 8 * groups blocks (groups >= 1); powers holds r^1..r^8.
TW_AVX512 void blocksAvx512(poly1305_detail::State& st, const Limbs5 powers[8], const uint8_t* m,
                            std::size_t groups) {
    Vec5x8 r8, r8x5;
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) {
        r8.v[k] = _mm512_set1_epi64(static_cast<long long>(powers[7].v[k]));
        r8x5.v[k] = _mm512_set1_epi64(static_cast<long long>(5 * powers[7].v[k]));
    }
    Vec5x8 acc;
    const Limbs5 h = toLimbs(st.h0, st.h1, st.h2);
    loadBlocks8(m, acc);
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) {
        // The setr form takes lane 0 first, so h joins the earliest block.
        acc.v[k] = _mm512_add_epi64(acc.v[k], _mm512_setr_epi64(long(h.v[k]), 0, 0, 0, 0, 0, 0, 0));
    }
    for (std::size_t g = 1; g < groups; ++g) {
        mulVec8(acc, r8, r8x5);
        Vec5x8 next;
        loadBlocks8(m + 128 * g, next);
#pragma GCC unroll 5
        for (int k = 0; k < 5; ++k) {
            acc.v[k] = _mm512_add_epi64(acc.v[k], next.v[k]);
        }
    }
    // Lane j still owes r^(8 - j).
    Vec5x8 tail, tail5;
    for (int k = 0; k < 5; ++k) {
        alignas(64) uint64_t t[8], t5[8];
        for (int j = 0; j < 8; ++j) {
            // Lane 0 takes powers[7] = r^8 and lane 7 takes powers[0] = r.
            t[j] = powers[7 - j].v[k];
            t5[j] = 5 * powers[7 - j].v[k];
        }
        tail.v[k] = _mm512_load_si512(t);
        tail5.v[k] = _mm512_load_si512(t5);
    }
    mulVec8(acc, tail, tail5);
    uint64_t l[5];
    for (int k = 0; k < 5; ++k) {
        l[k] = static_cast<uint64_t>(_mm512_reduce_add_epi64(acc.v[k]));
    }
    // Two passes for the same reason as in blocksAvx2(): the limbs must not overlap when joined.
    for (int pass = 0; pass < 2; ++pass) {
        uint64_t c = 0;
        for (int k = 0; k < 5; ++k) {
            l[k] += c;
            c = l[k] >> 26;
            l[k] &= M26;
        }
        l[0] += c * 5;
    }
    const u128 v = u128(l[0]) | u128(l[1]) << 26 | u128(l[2]) << 52 | u128(l[3]) << 78 |
                   u128(l[4] & 0xffffff) << 104;
    st.h0 = uint64_t(v);
    st.h1 = uint64_t(v >> 64);
    st.h2 = l[4] >> 24;
}

// Tests the foundation subset alone, the only one TW_AVX512 enables.
bool haveAvx512() {
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    return avx512;
}

#endif  // TARNWELL_POLY_AVX2

}  // namespace

void Poly1305::processBlocks(const uint8_t* m, std::size_t blocks, uint64_t padbit) {
#ifdef TARNWELL_POLY_AVX2
    // The vector loaders always set the padding bit, hence the test of padbit. Shorter runs stay
    // scalar and never need the powers.
    if (blocks >= 16 && padbit == 1 && haveAvx2()) {
        if (!powersReady_) {
            Limbs5 p[8];
            p[0] = toLimbs(st_.r0, st_.r1, 0);
            // Builds p[k] = r^(k + 1). All eight are made even if only the AVX2 path follows,
            // which reads the first four.
            for (int k = 1; k < 8; ++k) {
                p[k] = mulLimbs(p[k - 1], p[0]);
            }
            std::memcpy(powers_, p, sizeof p);
            OPENSSL_cleanse(p, sizeof p);
            powersReady_ = true;
        }
        Limbs5 powers[8];
        std::memcpy(powers, powers_, sizeof powers);
        // 77 blocks make 9 groups here: 72 are absorbed and 5 are left for the scalar loop.
        if (blocks >= 32 && haveAvx512()) {
            const std::size_t groups = blocks / 8;
            blocksAvx512(st_, powers, m, groups);
            m += 128 * groups;
            blocks -= 8 * groups;
        }
        // Holds only if the AVX-512 path did not run, as that leaves fewer than 8 blocks. 47
        // blocks then make 11 groups and leave 3.
        if (blocks >= 16) {
            const std::size_t groups = blocks / 4;
            blocksAvx2(st_, powers, m, groups);
            m += 64 * groups;
            blocks -= 4 * groups;
        }
        // The stack copy contains r itself, so it is wiped like the member.
        OPENSSL_cleanse(powers, sizeof powers);
    }
#endif
    poly1305_detail::State st = st_;
    for (; blocks > 0; --blocks, m += 16) {
        poly1305_detail::block(st, m, padbit);
    }
    st_ = st;
}

// Keeps fill_ between 0 and 15 on return, which doFinal() needs to have room for its padding byte.
// With fill_ = 10 and 40 new bytes, 6 complete the buffer, two blocks are read straight from the
// input and 2 bytes are kept.
void Poly1305::update(std::span<const uint8_t> data) {
    const uint8_t* p = data.data();
    std::size_t len = data.size();
    if (fill_ > 0) {
        const std::size_t take = std::min(len, 16 - fill_);
        std::memcpy(buffer_ + fill_, p, take);
        fill_ += take;
        p += take;
        len -= take;
        if (fill_ < 16) {
            return;
        }
        processBlocks(buffer_, 1, 1);
        fill_ = 0;
    }
    const std::size_t blocks = len / 16;
    if (blocks > 0) {
        processBlocks(p, blocks, 1);
        p += 16 * blocks;
        len -= 16 * blocks;
    }
    if (len > 0) {
        std::memcpy(buffer_, p, len);
        fill_ = len;
    }
}

void Poly1305::doFinal(std::span<uint8_t> out) {
    // Checked before the state is touched, so the caller can retry with a larger buffer.
    if (out.size() < 16) {
        throw IOException(std::string("Output buffer is too short."));
    }
    // The 1 byte directly after the data replaces the 2^128 bit of a full block, hence padbit 0.
    // An empty message or one of whole blocks skips this step.
    if (fill_ > 0) {
        buffer_[fill_] = 1;
        for (std::size_t i = fill_ + 1; i < 16; ++i) {
            buffer_[i] = 0;
        }
        processBlocks(buffer_, 1, 0);
    }
    uint64_t h0 = st_.h0, h1 = st_.h1, h2 = st_.h2;
    // g = h + 5; when it reaches 2^130, h >= p and the result is g - 2^130.
    uint64_t g0 = h0 + 5;
    // Unsigned wrap reveals the carry: g0 is below 5 only if h0 + 5 overflowed.
    uint64_t c = g0 < 5;
    uint64_t g1 = h1 + c;
    c = g1 < c;
    const uint64_t g2 = h2 + c;
    // h2 is at most 4 here, so g2 >> 2 is 0 or 1 and mask is all zeros or all ones; selecting with
    // it avoids a branch on secret data. For h = 2^130 - 5, g2 is 4 and h becomes 0.
    const uint64_t mask = 0 - (g2 >> 2);
    h0 = (h0 & ~mask) | (g0 & mask);
    h1 = (h1 & ~mask) | (g1 & mask);
    // Adds s modulo 2^128: h2 takes no part and the carry out of h1 is dropped.
    u128 t = u128(h0) + pad_[0];
    h0 = uint64_t(t);
    h1 = h1 + pad_[1] + uint64_t(t >> 64);
    store64(out.data(), h0);
    store64(out.data() + 8, h1);
    clear();
}

// The fixed-size spans satisfy both length checks, so neither size exception can arise here.
void Poly1305::mac(std::span<const uint8_t, 32> key, std::span<const uint8_t> data,
                   std::span<uint8_t, 16> tag) {
    Poly1305 p;
    p.setKey(key);
    p.update(data);
    p.doFinal(tag);
}

}  // namespace tarnwell::ssh
