/*
 * Generates the ChaCha20 key stream and XORs it with data, so the same call encrypts and decrypts.
 * The 16-word state holds fixed words, key, block counter and nonce; each 64-byte block is
 * computed from it independently, which lets the wide versions work on 4, 8 or 16 blocks at once.
 * xorStream starts with the widest version the CPU offers and passes what is left to narrower
 * ones, down to a scalar loop. These helpers share a working copy of the state and advance its
 * counter as they go, while the ChaCha20 object moves its own counter after each call.
 */
#include "ssh/components/ChaCha20.h"

#include <openssl/crypto.h>

#include <cstring>

#include "ssh/components/X86Intrinsics.h"

#if defined(__x86_64__) || defined(__i386__)
#define TARNWELL_CHACHA_X86 1
#endif

namespace tarnwell::ssh {

namespace {

// Assembles the word byte by byte, so the result is little-endian on any host and the pointer
// needs no alignment.
inline uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// n must lie between 1 and 31, because a shift by 32 is undefined.
inline uint32_t rotl(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

// Updates its four arguments in place and expands to several statements, so it needs braces when
// used under an if or a loop.
#define CHACHA_QR(a, b, c, d) \
    a += b;                   \
    d = rotl(d ^ a, 16);      \
    c += d;                   \
    b = rotl(b ^ c, 12);      \
    a += b;                   \
    d = rotl(d ^ a, 8);       \
    c += d;                   \
    b = rotl(b ^ c, 7)

void blockScalar(const uint32_t in[16], uint8_t out[64]) {
    uint32_t x[16];
    std::memcpy(x, in, sizeof x);
    // Ten passes of two rounds make the 20 rounds. The first four lines of a pass mix the columns
    // of the 4x4 word matrix, the last four its diagonals.
    for (int i = 0; i < 10; ++i) {
        CHACHA_QR(x[0], x[4], x[8], x[12]);
        CHACHA_QR(x[1], x[5], x[9], x[13]);
        CHACHA_QR(x[2], x[6], x[10], x[14]);
        CHACHA_QR(x[3], x[7], x[11], x[15]);
        CHACHA_QR(x[0], x[5], x[10], x[15]);
        CHACHA_QR(x[1], x[6], x[11], x[12]);
        CHACHA_QR(x[2], x[7], x[8], x[13]);
        CHACHA_QR(x[3], x[4], x[9], x[14]);
    }
    // Adding the input words back is what keeps the block from being run backwards to the state;
    // the rounds alone are invertible.
    for (int i = 0; i < 16; ++i) {
        store32(out + 4 * i, x[i] + in[i]);
    }
}

// The 64-bit counter is stored low word first: 2^32 gives s[12] = 0 and s[13] = 1.
void setCounter(uint32_t s[16], uint64_t c) {
    s[12] = uint32_t(c);
    s[13] = uint32_t(c >> 32);
}

uint64_t getCounter(const uint32_t s[16]) {
    return uint64_t(s[12]) | uint64_t(s[13]) << 32;
}

// Whole blocks and a partial tail, one block at a time.
void xorTail(uint32_t s[16], const uint8_t* in, uint8_t* out, std::size_t len) {
    uint8_t ks[64];
    while (len > 0) {
        blockScalar(s, ks);
        // For 100 bytes the loop uses 64 bytes of key stream, then 36. The counter advances after
        // the partial block too, and the other 28 bytes are dropped.
        const std::size_t n = len < 64 ? len : 64;
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = in[i] ^ ks[i];
        }
        setCounter(s, getCounter(s) + 1);
        in += n;
        out += n;
        len -= n;
    }
    OPENSSL_cleanse(ks, sizeof ks);
}

// Four blocks side by side with the compiler's portable vector types (SSE2 on x86-64, NEON on
// ARM); lane j computes block counter + j.
typedef uint32_t v4u __attribute__((vector_size(16)));

inline v4u rotl4(v4u v, int n) {
    return (v << n) | (v >> (32 - n));
}

#define CHACHA_QR4(a, b, c, d) \
    a += b;                    \
    d = rotl4(d ^ a, 16);      \
    c += d;                    \
    b = rotl4(b ^ c, 12);      \
    a += b;                    \
    d = rotl4(d ^ a, 8);       \
    c += d;                    \
    b = rotl4(b ^ c, 7)

// Handles complete 256-byte groups and returns the number of bytes done, with the counter in s
// moved past them. For len 700 it returns 512, advances the counter by 8 and leaves 188 bytes to
// the caller.
std::size_t blocks4(uint32_t s[16], const uint8_t* in, uint8_t* out, std::size_t len) {
    std::size_t done = 0;
    while (len - done >= 256) {
        v4u x[16], o[16];
        for (int i = 0; i < 16; ++i) {
            o[i] = v4u{s[i], s[i], s[i], s[i]};
        }
        const uint64_t c = getCounter(s);
        // The addition is done in 64 bits so that a carry reaches the high word of the right
        // lanes. With c = 0xFFFFFFFE the low words are FFFFFFFE, FFFFFFFF, 0, 1 and the high words
        // 0, 0, 1, 1.
        for (int j = 0; j < 4; ++j) {
            o[12][j] = uint32_t(c + j);
            o[13][j] = uint32_t((c + j) >> 32);
        }
        for (int i = 0; i < 16; ++i) {
            x[i] = o[i];
        }
        for (int r = 0; r < 10; ++r) {
            CHACHA_QR4(x[0], x[4], x[8], x[12]);
            CHACHA_QR4(x[1], x[5], x[9], x[13]);
            CHACHA_QR4(x[2], x[6], x[10], x[14]);
            CHACHA_QR4(x[3], x[7], x[11], x[15]);
            CHACHA_QR4(x[0], x[5], x[10], x[15]);
            CHACHA_QR4(x[1], x[6], x[11], x[12]);
            CHACHA_QR4(x[2], x[7], x[8], x[13]);
            CHACHA_QR4(x[3], x[4], x[9], x[14]);
        }
        for (int i = 0; i < 16; ++i) {
            x[i] += o[i];
        }
        // Lane j of x[i] is word i of block j, so the words are gathered across the vectors. Each
        // input word is read before its output is stored, which allows in and out to be the same
        // buffer.
        for (int j = 0; j < 4; ++j) {
            const uint8_t* ib = in + done + 64 * j;
            uint8_t* ob = out + done + 64 * j;
            for (int i = 0; i < 16; ++i) {
                store32(ob + 4 * i, load32(ib + 4 * i) ^ x[i][j]);
            }
        }
        setCounter(s, c + 4);
        done += 256;
    }
    return done;
}

#ifdef TARNWELL_CHACHA_X86

// Enables AVX2 for the marked functions alone, so the rest of the file still runs on older CPUs.
// Such a function may be called only after haveAvx2 returned true.
#define TW_AVX2 __attribute__((target("avx2")))

// Rotating by 16 bits just moves whole bytes, so one shuffle replaces two shifts and an OR.
// 0xAABBCCDD is stored as DD CC BB AA and becomes BB AA DD CC, which is 0xCCDDAABB.
TW_AVX2 inline __m256i rot16(__m256i v) {
    const __m256i m = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3,
                                       0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    return _mm256_shuffle_epi8(v, m);
}
TW_AVX2 inline __m256i rot8(__m256i v) {
    const __m256i m = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0,
                                       1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    return _mm256_shuffle_epi8(v, m);
}
// Used for 12 and 7, which aren't whole bytes and so can't be done by a byte shuffle.
TW_AVX2 inline __m256i rotn(__m256i v, int n) {
    return _mm256_or_si256(_mm256_slli_epi32(v, n), _mm256_srli_epi32(v, 32 - n));
}

#define CHACHA_QR8(a, b, c, d)            \
    a = _mm256_add_epi32(a, b);           \
    d = rot16(_mm256_xor_si256(d, a));    \
    c = _mm256_add_epi32(c, d);           \
    b = rotn(_mm256_xor_si256(b, c), 12); \
    a = _mm256_add_epi32(a, b);           \
    d = rot8(_mm256_xor_si256(d, a));     \
    c = _mm256_add_epi32(c, d);           \
    b = rotn(_mm256_xor_si256(b, c), 7)

// Transposes eight rows (word i of blocks 0..7) into eight blocks' 32-byte halves and XORs them
// with the input at out/in + 64 * block + half.
TW_AVX2 inline void transposeXor8(const __m256i a[8], const uint8_t* in, uint8_t* out) {
    // The unpack steps work inside each 128-bit lane. Afterwards u[b] holds the first four words
    // of block b in its low lane and of block b + 4 in its high lane; u[b + 4] holds the next four
    // words of the same two blocks.
    __m256i t[8], u[8];
    for (int k = 0; k < 4; ++k) {
        t[2 * k] = _mm256_unpacklo_epi32(a[2 * k], a[2 * k + 1]);
        t[2 * k + 1] = _mm256_unpackhi_epi32(a[2 * k], a[2 * k + 1]);
    }
    u[0] = _mm256_unpacklo_epi64(t[0], t[2]);
    u[1] = _mm256_unpackhi_epi64(t[0], t[2]);
    u[2] = _mm256_unpacklo_epi64(t[1], t[3]);
    u[3] = _mm256_unpackhi_epi64(t[1], t[3]);
    u[4] = _mm256_unpacklo_epi64(t[4], t[6]);
    u[5] = _mm256_unpackhi_epi64(t[4], t[6]);
    u[6] = _mm256_unpacklo_epi64(t[5], t[7]);
    u[7] = _mm256_unpackhi_epi64(t[5], t[7]);
    for (int b = 0; b < 4; ++b) {
        // 0x20 joins the two low lanes into the half for block b, and 0x31 joins the two high
        // lanes into the half for block b + 4.
        const __m256i lo = _mm256_permute2x128_si256(u[b], u[b + 4], 0x20);
        const __m256i hi = _mm256_permute2x128_si256(u[b], u[b + 4], 0x31);
        const uint8_t* il = in + 64 * b;
        const uint8_t* ih = in + 64 * (b + 4);
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(out + 64 * b),
            _mm256_xor_si256(lo, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(il))));
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(out + 64 * (b + 4)),
            _mm256_xor_si256(hi, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ih))));
    }
}

// The eight-lane counterpart of blocks4: it takes complete 512-byte groups, advances the counter
// by 8 for each and returns the bytes done.
TW_AVX2 std::size_t blocks8(uint32_t s[16], const uint8_t* in, uint8_t* out, std::size_t len) {
    std::size_t done = 0;
    while (len - done >= 512) {
        __m256i x[16], o[16];
        for (int i = 0; i < 16; ++i) {
            o[i] = _mm256_set1_epi32(static_cast<int>(s[i]));
        }
        const uint64_t c = getCounter(s);
        // The aligned loads below require 32-byte alignment and would fault without it.
        alignas(32) uint32_t lo[8], hi[8];
        for (int j = 0; j < 8; ++j) {
            lo[j] = uint32_t(c + j);
            hi[j] = uint32_t((c + j) >> 32);
        }
        o[12] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
        o[13] = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
        for (int i = 0; i < 16; ++i) {
            x[i] = o[i];
        }
        for (int r = 0; r < 10; ++r) {
            CHACHA_QR8(x[0], x[4], x[8], x[12]);
            CHACHA_QR8(x[1], x[5], x[9], x[13]);
            CHACHA_QR8(x[2], x[6], x[10], x[14]);
            CHACHA_QR8(x[3], x[7], x[11], x[15]);
            CHACHA_QR8(x[0], x[5], x[10], x[15]);
            CHACHA_QR8(x[1], x[6], x[11], x[12]);
            CHACHA_QR8(x[2], x[7], x[8], x[13]);
            CHACHA_QR8(x[3], x[4], x[9], x[14]);
        }
        for (int i = 0; i < 16; ++i) {
            x[i] = _mm256_add_epi32(x[i], o[i]);
        }
        // Words 0 to 7 form bytes 0 to 31 of each block and words 8 to 15 form bytes 32 to 63,
        // hence the second call's offset of 32.
        transposeXor8(x, in + done, out + done);
        transposeXor8(x + 8, in + done + 32, out + done + 32);
        setCounter(s, c + 8);
        done += 512;
    }
    return done;
}

#define TW_AVX512 __attribute__((target("avx512f")))

// AVX-512F has a rotate instruction for 32-bit lanes, so no shuffle or shift pair is needed.
#define CHACHA_QR16(a, b, c, d)                       \
    a = _mm512_add_epi32(a, b);                       \
    d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 16); \
    c = _mm512_add_epi32(c, d);                       \
    b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 12); \
    a = _mm512_add_epi32(a, b);                       \
    d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 8);  \
    c = _mm512_add_epi32(c, d);                       \
    b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 7)

// Sixteen blocks side by side. After the rounds, lane i of x[w] is word w of block i; 4x4
// transposes inside each 128-bit lane and then across lanes turn that into whole blocks.
TW_AVX512 std::size_t blocks16(uint32_t s[16], const uint8_t* in, uint8_t* out, std::size_t len) {
    std::size_t done = 0;
    // Runs on complete 1024-byte groups; a shorter input returns 0 and leaves the counter alone.
    while (len - done >= 1024) {
        __m512i x[16], o[16];
        for (int i = 0; i < 16; ++i) {
            o[i] = _mm512_set1_epi32(static_cast<int>(s[i]));
        }
        const uint64_t c = getCounter(s);
        alignas(64) uint32_t lo[16], hi[16];
        for (int j = 0; j < 16; ++j) {
            lo[j] = uint32_t(c + j);
            hi[j] = uint32_t((c + j) >> 32);
        }
        o[12] = _mm512_load_si512(lo);
        o[13] = _mm512_load_si512(hi);
        for (int i = 0; i < 16; ++i) {
            x[i] = o[i];
        }
        for (int r = 0; r < 10; ++r) {
            CHACHA_QR16(x[0], x[4], x[8], x[12]);
            CHACHA_QR16(x[1], x[5], x[9], x[13]);
            CHACHA_QR16(x[2], x[6], x[10], x[14]);
            CHACHA_QR16(x[3], x[7], x[11], x[15]);
            CHACHA_QR16(x[0], x[5], x[10], x[15]);
            CHACHA_QR16(x[1], x[6], x[11], x[12]);
            CHACHA_QR16(x[2], x[7], x[8], x[13]);
            CHACHA_QR16(x[3], x[4], x[9], x[14]);
        }
        __m512i u[4][4];
        // Adds the input state and transposes four words at a time. q selects the word group, so q
        // = 2 covers words 8 to 11 of all sixteen blocks.
        for (int q = 0; q < 4; ++q) {
            const __m512i a0 = _mm512_add_epi32(x[4 * q], o[4 * q]);
            const __m512i a1 = _mm512_add_epi32(x[4 * q + 1], o[4 * q + 1]);
            const __m512i a2 = _mm512_add_epi32(x[4 * q + 2], o[4 * q + 2]);
            const __m512i a3 = _mm512_add_epi32(x[4 * q + 3], o[4 * q + 3]);
            const __m512i t0 = _mm512_unpacklo_epi32(a0, a1);
            const __m512i t1 = _mm512_unpackhi_epi32(a0, a1);
            const __m512i t2 = _mm512_unpacklo_epi32(a2, a3);
            const __m512i t3 = _mm512_unpackhi_epi32(a2, a3);
            u[q][0] = _mm512_unpacklo_epi64(t0, t2);
            u[q][1] = _mm512_unpackhi_epi64(t0, t2);
            u[q][2] = _mm512_unpacklo_epi64(t1, t3);
            u[q][3] = _mm512_unpackhi_epi64(t1, t3);
        }
        for (int j = 0; j < 4; ++j) {
            // 128-bit lane k of u[q][j] holds words 4q..4q+3 of block 4k + j.
            const __m512i a = _mm512_shuffle_i32x4(u[0][j], u[1][j], 0x44);
            // 0x44 takes lanes 0 and 1 of both sources and 0xEE lanes 2 and 3. So a and cc cover
            // blocks j and 4 + j, while b and d cover blocks 8 + j and 12 + j.
            const __m512i b = _mm512_shuffle_i32x4(u[0][j], u[1][j], 0xEE);
            const __m512i cc = _mm512_shuffle_i32x4(u[2][j], u[3][j], 0x44);
            const __m512i d = _mm512_shuffle_i32x4(u[2][j], u[3][j], 0xEE);
            // 0x88 picks the even lanes and 0xDD the odd ones, which puts the four word groups of
            // one block in order. For j = 1 the array holds blocks 1, 5, 9 and 13.
            const __m512i blocks[4] = {
                _mm512_shuffle_i32x4(a, cc, 0x88), _mm512_shuffle_i32x4(a, cc, 0xDD),
                _mm512_shuffle_i32x4(b, d, 0x88), _mm512_shuffle_i32x4(b, d, 0xDD)};
            for (int k = 0; k < 4; ++k) {
                const std::size_t off = done + 64 * (4 * k + j);
                _mm512_storeu_si512(out + off,
                                    _mm512_xor_si512(blocks[k], _mm512_loadu_si512(in + off)));
            }
        }
        setCounter(s, c + 16);
        done += 1024;
    }
    return done;
}

// The result is kept in a function-local static, so the CPU is queried once and later calls just
// read the flag.
bool haveAvx512() {
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    return avx512;
}

bool haveAvx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

#endif  // TARNWELL_CHACHA_X86

}  // namespace

namespace chacha_detail {

// Gives the same output as xorStream using the one-block code alone. The counter advances in a
// local copy; the caller's state stays as it was.
void xorStreamScalar(const uint32_t state[16], const uint8_t* in, uint8_t* out, std::size_t len) {
    uint32_t s[16];
    std::memcpy(s, state, sizeof s);
    xorTail(s, in, out, len);
}

// Each stage continues at done with the counter the previous one left in s, so the order from wide
// to narrow matters. With both extensions present, 2000 bytes split into 1024, 512, 256 and a tail
// of 208. in and out must be the same memory or not overlap, because wide stores could otherwise
// overwrite input not yet read.
void xorStream(const uint32_t state[16], const uint8_t* in, uint8_t* out, std::size_t len) {
    uint32_t s[16];
    std::memcpy(s, state, sizeof s);
    std::size_t done = 0;
#ifdef TARNWELL_CHACHA_X86
    if (haveAvx512()) {
        done = blocks16(s, in, out, len);
    }
    // Not an else branch: AVX2 also picks up a remainder of 512 bytes or more after the AVX-512
    // stage.
    if (haveAvx2()) {
        done += blocks8(s, in + done, out + done, len - done);
    }
#endif
    done += blocks4(s, in + done, out + done, len - done);
    xorTail(s, in + done, out + done, len - done);
    OPENSSL_cleanse(s, sizeof s);
}

}  // namespace chacha_detail

// Lays out the state as four fixed words, eight key words, the 64-bit counter in words 12 and 13,
// and the 8-byte nonce in words 14 and 15. A wrong key or nonce size throws before anything is
// stored.
ChaCha20::ChaCha20(std::span<const uint8_t> key, std::span<const uint8_t> nonce, uint64_t counter) {
    if (key.size() != 32) {
        throw WrongKeySizeException();
    }
    if (nonce.size() != 8) {
        throw WrongNonceSizeException();
    }
    state_[0] = 0x61707865;
    state_[1] = 0x3320646e;
    state_[2] = 0x79622d32;
    state_[3] = 0x6b206574;
    for (int i = 0; i < 8; ++i) {
        state_[4 + i] = load32(key.data() + 4 * i);
    }
    setCounter(state_, counter);
    state_[14] = load32(nonce.data());
    state_[15] = load32(nonce.data() + 4);
}

ChaCha20::~ChaCha20() {
    OPENSSL_cleanse(state_, sizeof state_);
}

void ChaCha20::encrypt(std::span<const uint8_t> in, std::span<uint8_t> out) {
    if (out.size() < in.size()) {
        throw IllegalArgumentException(std::string("Output buffer is too short."));
    }
    chacha_detail::xorStream(state_, in.data(), out.data(), in.size());
    // Rounds up to whole blocks, since xorStream works on a copy and leaves state_ unchanged: 100
    // bytes advance the counter by 2, an empty input by 0. The next call therefore starts on a
    // fresh block, and a message split across calls matches a single call only if each piece but
    // the last is a multiple of 64 bytes.
    setCounter(state_, counter() + (in.size() + 63) / 64);
}

// Hands out one block of raw key stream and steps past it, so a following encrypt doesn't reuse
// those bytes.
void ChaCha20::keyBlock(std::span<uint8_t, 64> out) {
    blockScalar(state_, out.data());
    setCounter(state_, counter() + 1);
}

// Runs the same macro as the scalar block code, so checking this function checks those rounds'
// arithmetic.
void ChaCha20::quarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) noexcept {
    CHACHA_QR(a, b, c, d);
}

// Names the widest version xorStream may start with; short inputs still go through the narrower
// ones.
const char* ChaCha20::implementation() noexcept {
#ifdef TARNWELL_CHACHA_X86
    if (haveAvx512()) {
        return "avx512";
    }
    if (haveAvx2()) {
        return "avx2";
    }
#endif
    return "vector4";
}

}  // namespace tarnwell::ssh
