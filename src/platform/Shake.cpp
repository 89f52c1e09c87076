/*
 * Implements the Keccak sponge behind SHAKE128 and SHAKE256. Input is xored into the first rate_
 * bytes of a 25-lane state, which keccakF1600 scrambles each time that block fills; output is read
 * from the same bytes, with another permutation once they are used up. pos_ is the byte offset in
 * the block and serves both directions, so squeezing_ marks which one is active. The first squeeze
 * calls finish to pad the input, and from then on absorb throws until reset.
 */
#include "platform/Shake.h"

#include <openssl/crypto.h>

#include <bit>
#include <cstring>
#include <stdexcept>

namespace tarnwell::platform {

namespace {

// One constant per round, in round order; the array's length is also what sets the permutation's
// 24 rounds.
constexpr std::array<uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Reads a lane as little-endian whatever the host's byte order: the bytes 01 00 00 00 00 00 00 00
// give 1. The memcpy allows p to have any alignment.
uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap64(v);
    }
    return v;
}

void store64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap64(v);
    }
    std::memcpy(p, &v, 8);
}

}  // namespace

void keccakF1600(std::array<uint64_t, 25>& s) {
    // Lanes kept in locals so the compiler holds them in registers; rho and pi are folded into
    // the reads that feed chi.
    uint64_t a00 = s[0], a01 = s[1], a02 = s[2], a03 = s[3], a04 = s[4];
    uint64_t a05 = s[5], a06 = s[6], a07 = s[7], a08 = s[8], a09 = s[9];
    uint64_t a10 = s[10], a11 = s[11], a12 = s[12], a13 = s[13], a14 = s[14];
    uint64_t a15 = s[15], a16 = s[16], a17 = s[17], a18 = s[18], a19 = s[19];
    uint64_t a20 = s[20], a21 = s[21], a22 = s[22], a23 = s[23], a24 = s[24];
    for (uint64_t rc : kRoundConstants) {
        // Theta: c0 to c4 are the parities of the five columns, and each d mixes two neighbouring
        // parities into every lane of its column.
        const uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
        const uint64_t c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
        const uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
        const uint64_t c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
        const uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
        const uint64_t d0 = c4 ^ std::rotl(c1, 1);
        const uint64_t d1 = c0 ^ std::rotl(c2, 1);
        const uint64_t d2 = c1 ^ std::rotl(c3, 1);
        const uint64_t d3 = c2 ^ std::rotl(c4, 1);
        const uint64_t d4 = c3 ^ std::rotl(c0, 1);

        // b[y][2x+3y] = rot(a[x][y] ^ d[x], r[x][y])
        const uint64_t b00 = a00 ^ d0;
        const uint64_t b01 = std::rotl(a06 ^ d1, 44);
        const uint64_t b02 = std::rotl(a12 ^ d2, 43);
        const uint64_t b03 = std::rotl(a18 ^ d3, 21);
        const uint64_t b04 = std::rotl(a24 ^ d4, 14);
        const uint64_t b05 = std::rotl(a03 ^ d3, 28);
        const uint64_t b06 = std::rotl(a09 ^ d4, 20);
        const uint64_t b07 = std::rotl(a10 ^ d0, 3);
        const uint64_t b08 = std::rotl(a16 ^ d1, 45);
        const uint64_t b09 = std::rotl(a22 ^ d2, 61);
        const uint64_t b10 = std::rotl(a01 ^ d1, 1);
        const uint64_t b11 = std::rotl(a07 ^ d2, 6);
        const uint64_t b12 = std::rotl(a13 ^ d3, 25);
        const uint64_t b13 = std::rotl(a19 ^ d4, 8);
        const uint64_t b14 = std::rotl(a20 ^ d0, 18);
        const uint64_t b15 = std::rotl(a04 ^ d4, 27);
        const uint64_t b16 = std::rotl(a05 ^ d0, 36);
        const uint64_t b17 = std::rotl(a11 ^ d1, 10);
        const uint64_t b18 = std::rotl(a17 ^ d2, 15);
        const uint64_t b19 = std::rotl(a23 ^ d3, 56);
        const uint64_t b20 = std::rotl(a02 ^ d2, 62);
        const uint64_t b21 = std::rotl(a08 ^ d3, 55);
        const uint64_t b22 = std::rotl(a14 ^ d4, 39);
        const uint64_t b23 = std::rotl(a15 ^ d0, 41);
        const uint64_t b24 = std::rotl(a21 ^ d1, 2);

        // Chi works on rows of five, and the b values are all computed before any a is
        // overwritten. Only lane 0 takes the round constant.
        a00 = b00 ^ (~b01 & b02) ^ rc;
        a01 = b01 ^ (~b02 & b03);
        a02 = b02 ^ (~b03 & b04);
        a03 = b03 ^ (~b04 & b00);
        a04 = b04 ^ (~b00 & b01);
        a05 = b05 ^ (~b06 & b07);
        a06 = b06 ^ (~b07 & b08);
        a07 = b07 ^ (~b08 & b09);
        a08 = b08 ^ (~b09 & b05);
        a09 = b09 ^ (~b05 & b06);
        a10 = b10 ^ (~b11 & b12);
        a11 = b11 ^ (~b12 & b13);
        a12 = b12 ^ (~b13 & b14);
        a13 = b13 ^ (~b14 & b10);
        a14 = b14 ^ (~b10 & b11);
        a15 = b15 ^ (~b16 & b17);
        a16 = b16 ^ (~b17 & b18);
        a17 = b17 ^ (~b18 & b19);
        a18 = b18 ^ (~b19 & b15);
        a19 = b19 ^ (~b15 & b16);
        a20 = b20 ^ (~b21 & b22);
        a21 = b21 ^ (~b22 & b23);
        a22 = b22 ^ (~b23 & b24);
        a23 = b23 ^ (~b24 & b20);
        a24 = b24 ^ (~b20 & b21);
    }
    s = {a00, a01, a02, a03, a04, a05, a06, a07, a08, a09, a10, a11, a12,
         a13, a14, a15, a16, a17, a18, a19, a20, a21, a22, a23, a24};
}

Shake::~Shake() {
    OPENSSL_cleanse(state_.data(), sizeof(state_));
}

void Shake::reset() {
    // Zeroing is more than a wipe: an all-zero state is the sponge's starting point, so the object
    // can absorb a new input. rate_ stays as constructed.
    OPENSSL_cleanse(state_.data(), sizeof(state_));
    pos_ = 0;
    squeezing_ = false;
}

void Shake::absorb(std::span<const uint8_t> data) {
    if (squeezing_) {
        throw std::logic_error("SHAKE input after output was read");
    }
    const uint8_t* p = data.data();
    size_t n = data.size();
    while (n > 0) {
        // The fast path needs both a lane boundary and eight bytes of input. With rate 136 and 200
        // bytes from offset 0, it takes 17 lanes, permutes, then takes the remaining 64 bytes as 8
        // lanes.
        if (pos_ % 8 == 0 && n >= 8) {
            // Whole lanes while aligned.
            while (n >= 8 && pos_ < rate_) {
                state_[pos_ / 8] ^= load64(p);
                p += 8;
                n -= 8;
                pos_ += 8;
            }
        } else {
            // Single bytes go to their little-endian place in the lane: offset 10 is lane 1,
            // shifted by 16 bits.
            state_[pos_ / 8] ^= static_cast<uint64_t>(*p) << (8 * (pos_ % 8));
            ++p;
            --n;
            ++pos_;
        }
        // A full block is permuted at once, so pos_ is below rate_ whenever absorb returns. finish
        // relies on this to place its padding inside the block.
        if (pos_ == rate_) {
            keccakF1600(state_);
            pos_ = 0;
        }
    }
}

void Shake::finish() {
    // SHAKE domain bits 1111 then pad10*1.
    state_[pos_ / 8] ^= static_cast<uint64_t>(0x1F) << (8 * (pos_ % 8));
    // The closing bit belongs in the last byte of the block: for rate 136 that is lane 16, shifted
    // by 56. When pos_ is already 135 both padding values meet in that byte and give 0x9F, which
    // is why they are xored in.
    state_[(rate_ - 1) / 8] ^= static_cast<uint64_t>(0x80) << (8 * ((rate_ - 1) % 8));
    keccakF1600(state_);
    pos_ = 0;
    squeezing_ = true;
}

void Shake::squeeze(std::span<uint8_t> out) {
    if (!squeezing_) {
        finish();
    }
    uint8_t* p = out.data();
    size_t n = out.size();
    while (n > 0) {
        // The next block is made only when more bytes are wanted, so pos_ may stay equal to rate_
        // between calls. Reading in pieces gives the same stream as one large read.
        if (pos_ == rate_) {
            keccakF1600(state_);
            pos_ = 0;
        }
        if (pos_ % 8 == 0 && n >= 8) {
            while (n >= 8 && pos_ < rate_) {
                store64(p, state_[pos_ / 8]);
                p += 8;
                n -= 8;
                pos_ += 8;
            }
        } else {
            *p = static_cast<uint8_t>(state_[pos_ / 8] >> (8 * (pos_ % 8)));
            ++p;
            --n;
            ++pos_;
        }
    }
}

std::vector<uint8_t> shake128(std::span<const uint8_t> data, size_t outputLength) {
    Shake128 x;
    x.absorb(data);
    std::vector<uint8_t> out(outputLength);
    x.squeeze(out);
    return out;
}

std::vector<uint8_t> shake256(std::span<const uint8_t> data, size_t outputLength) {
    Shake256 x;
    x.absorb(data);
    std::vector<uint8_t> out(outputLength);
    x.squeeze(out);
    return out;
}

}  // namespace tarnwell::platform
