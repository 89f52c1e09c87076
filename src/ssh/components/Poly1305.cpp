#include "ssh/components/Poly1305.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "ssh/common/Exceptions.h"

#ifndef __SIZEOF_INT128__
#error "Poly1305 needs a compiler with 128-bit integers"
#endif

namespace tarnwell::ssh {

namespace {

using u128 = unsigned __int128;
constexpr uint64_t M44 = 0xfffffffffffULL;
constexpr uint64_t M42 = 0x3ffffffffffULL;

inline uint64_t load64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

inline void store64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

}  // namespace

Poly1305::~Poly1305() {
    clear();
}

void Poly1305::clear() {
    OPENSSL_cleanse(r_, sizeof r_);
    OPENSSL_cleanse(s_, sizeof s_);
    OPENSSL_cleanse(pad_, sizeof pad_);
    OPENSSL_cleanse(h_, sizeof h_);
    OPENSSL_cleanse(buffer_, sizeof buffer_);
    fill_ = 0;
}

void Poly1305::setKey(std::span<const uint8_t> key) {
    if (key.size() != 32) {
        throw IllegalArgumentException(std::string("Poly1305 key must be 256 bits."));
    }
    const uint64_t t0 = load64(key.data());
    const uint64_t t1 = load64(key.data() + 8);
    r_[0] = t0 & 0xffc0fffffffULL;
    r_[1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffffULL;
    r_[2] = (t1 >> 24) & 0x00ffffffc0fULL;
    s_[0] = r_[1] * (5 << 2);
    s_[1] = r_[2] * (5 << 2);
    pad_[0] = load64(key.data() + 16);
    pad_[1] = load64(key.data() + 24);
    h_[0] = h_[1] = h_[2] = 0;
    fill_ = 0;
}

void Poly1305::processBlocks(const uint8_t* m, std::size_t blocks, uint64_t hibit) {
    const uint64_t r0 = r_[0], r1 = r_[1], r2 = r_[2];
    const uint64_t s1 = s_[0], s2 = s_[1];
    uint64_t h0 = h_[0], h1 = h_[1], h2 = h_[2];
    for (; blocks > 0; --blocks, m += 16) {
        const uint64_t t0 = load64(m);
        const uint64_t t1 = load64(m + 8);
        h0 += t0 & M44;
        h1 += ((t0 >> 44) | (t1 << 20)) & M44;
        h2 += ((t1 >> 24) & M42) | hibit;
        const u128 d0 = u128(h0) * r0 + u128(h1) * s2 + u128(h2) * s1;
        u128 d1 = u128(h0) * r1 + u128(h1) * r0 + u128(h2) * s2;
        u128 d2 = u128(h0) * r2 + u128(h1) * r1 + u128(h2) * r0;
        uint64_t c = uint64_t(d0 >> 44);
        h0 = uint64_t(d0) & M44;
        d1 += c;
        c = uint64_t(d1 >> 44);
        h1 = uint64_t(d1) & M44;
        d2 += c;
        c = uint64_t(d2 >> 42);
        h2 = uint64_t(d2) & M42;
        h0 += c * 5;
        c = h0 >> 44;
        h0 &= M44;
        h1 += c;
    }
    h_[0] = h0;
    h_[1] = h1;
    h_[2] = h2;
}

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
        processBlocks(buffer_, 1, 1ULL << 40);
        fill_ = 0;
    }
    const std::size_t blocks = len / 16;
    if (blocks > 0) {
        processBlocks(p, blocks, 1ULL << 40);
        p += 16 * blocks;
        len -= 16 * blocks;
    }
    if (len > 0) {
        std::memcpy(buffer_, p, len);
        fill_ = len;
    }
}

void Poly1305::doFinal(std::span<uint8_t> out) {
    if (out.size() < 16) {
        throw IOException(std::string("Output buffer is too short."));
    }
    if (fill_ > 0) {
        buffer_[fill_] = 1;
        for (std::size_t i = fill_ + 1; i < 16; ++i) {
            buffer_[i] = 0;
        }
        processBlocks(buffer_, 1, 0);
    }
    uint64_t h0 = h_[0], h1 = h_[1], h2 = h_[2];
    uint64_t c = h1 >> 44;
    h1 &= M44;
    h2 += c;
    c = h2 >> 42;
    h2 &= M42;
    h0 += c * 5;
    c = h0 >> 44;
    h0 &= M44;
    h1 += c;
    c = h1 >> 44;
    h1 &= M44;
    h2 += c;
    c = h2 >> 42;
    h2 &= M42;
    h0 += c * 5;
    c = h0 >> 44;
    h0 &= M44;
    h1 += c;

    // g = h + 5 - 2^130: taken when h >= p.
    uint64_t g0 = h0 + 5;
    c = g0 >> 44;
    g0 &= M44;
    uint64_t g1 = h1 + c;
    c = g1 >> 44;
    g1 &= M44;
    uint64_t g2 = h2 + c - (1ULL << 42);
    uint64_t mask = (g2 >> 63) - 1;
    g0 &= mask;
    g1 &= mask;
    g2 &= mask;
    mask = ~mask;
    h0 = (h0 & mask) | g0;
    h1 = (h1 & mask) | g1;
    h2 = (h2 & mask) | g2;

    const uint64_t t0 = pad_[0], t1 = pad_[1];
    h0 += t0 & M44;
    c = h0 >> 44;
    h0 &= M44;
    h1 += (((t0 >> 44) | (t1 << 20)) & M44) + c;
    c = h1 >> 44;
    h1 &= M44;
    h2 += ((t1 >> 24) & M42) + c;
    h2 &= M42;

    store64(out.data(), h0 | (h1 << 44));
    store64(out.data() + 8, (h1 >> 20) | (h2 << 24));
    clear();
}

void Poly1305::mac(std::span<const uint8_t, 32> key, std::span<const uint8_t> data,
                   std::span<uint8_t, 16> tag) {
    Poly1305 p;
    p.setKey(key);
    p.update(data);
    p.doFinal(tag);
}

}  // namespace tarnwell::ssh
