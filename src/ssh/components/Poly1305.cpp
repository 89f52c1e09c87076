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

using poly1305_detail::u128;

using poly1305_detail::load64;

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

void Poly1305::clear() {
    OPENSSL_cleanse(&st_, sizeof st_);
    OPENSSL_cleanse(pad_, sizeof pad_);
    OPENSSL_cleanse(buffer_, sizeof buffer_);
    fill_ = 0;
}

void Poly1305::setKey(std::span<const uint8_t> key) {
    if (key.size() != 32) {
        throw IllegalArgumentException(std::string("Poly1305 key must be 256 bits."));
    }
    st_ = poly1305_detail::State{};
    st_.r0 = load64(key.data()) & 0x0ffffffc0fffffffULL;
    st_.r1 = load64(key.data() + 8) & 0x0ffffffc0ffffffcULL;
    st_.s1 = st_.r1 + (st_.r1 >> 2);
    pad_[0] = load64(key.data() + 16);
    pad_[1] = load64(key.data() + 24);
    fill_ = 0;
}

void Poly1305::processBlocks(const uint8_t* m, std::size_t blocks, uint64_t padbit) {
    poly1305_detail::State st = st_;
    for (; blocks > 0; --blocks, m += 16) {
        poly1305_detail::block(st, m, padbit);
    }
    st_ = st;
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
    uint64_t h0 = st_.h0, h1 = st_.h1, h2 = st_.h2;
    // g = h + 5; when it reaches 2^130, h >= p and the result is g - 2^130.
    uint64_t g0 = h0 + 5;
    uint64_t c = g0 < 5;
    uint64_t g1 = h1 + c;
    c = g1 < c;
    const uint64_t g2 = h2 + c;
    const uint64_t mask = 0 - (g2 >> 2);
    h0 = (h0 & ~mask) | (g0 & mask);
    h1 = (h1 & ~mask) | (g1 & mask);
    u128 t = u128(h0) + pad_[0];
    h0 = uint64_t(t);
    h1 = h1 + pad_[1] + uint64_t(t >> 64);
    store64(out.data(), h0);
    store64(out.data() + 8, h1);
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
