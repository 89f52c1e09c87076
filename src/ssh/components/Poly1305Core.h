#pragma once

#include <cstdint>
#include <cstring>

namespace tarnwell::ssh::poly1305_detail {

using u128 = unsigned __int128;

// The Poly1305 accumulator in radix 2^64 (h2 stays small) with the clamped r and the
// precomputed s1 = r1 + r1 / 4.
struct State {
    uint64_t h0 = 0, h1 = 0, h2 = 0;
    uint64_t r0 = 0, r1 = 0, s1 = 0;
};

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// h = (h + m) r mod 2^130 - 5, partially reduced. r1 is a multiple of 4 after clamping, so the
// 2^128 terms fold back through s1 (2^130 = 5 mod p).
inline void block(State& st, const uint8_t* m, uint64_t padbit) {
    u128 t = u128(st.h0) + load64(m);
    uint64_t h0 = uint64_t(t);
    t = u128(st.h1) + load64(m + 8) + uint64_t(t >> 64);
    uint64_t h1 = uint64_t(t);
    uint64_t h2 = st.h2 + uint64_t(t >> 64) + padbit;
    const u128 d0 = u128(h0) * st.r0 + u128(h1) * st.s1;
    u128 d1 = u128(h0) * st.r1 + u128(h1) * st.r0 + u128(h2 * st.s1);
    const uint64_t d2 = h2 * st.r0;
    h0 = uint64_t(d0);
    d1 += uint64_t(d0 >> 64);
    h1 = uint64_t(d1);
    h2 = d2 + uint64_t(d1 >> 64);
    uint64_t c = (h2 >> 2) + (h2 & ~uint64_t(3));  // 5 * (h2 >> 2)
    h2 &= 3;
    h0 += c;
    c = h0 < c;
    h1 += c;
    c = h1 < c;
    st.h0 = h0;
    st.h1 = h1;
    st.h2 = h2 + c;
}

}  // namespace tarnwell::ssh::poly1305_detail
