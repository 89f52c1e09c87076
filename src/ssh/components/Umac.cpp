/*
 * Tags a packet by hashing its data with keyed arithmetic and XORing the result with an AES pad
 * chosen by the sequence number. init has to come first: it expands the key into subkeys for three
 * hash layers and into a separate AES key for the pads. generate then joins uhash, which turns
 * 1024-byte chunks into 64-bit words, chains those by polynomial and folds them to 4 bytes per
 * stream, with pad, which supplies the mask. verify recomputes the tag through generate and
 * compares.
 */
#include "ssh/components/Umac.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "ssh/common/Exceptions.h"
#include "ssh/common/SshException.h"
#include "ssh/components/JCEProvider.h"

namespace tarnwell::ssh {

namespace {

using u128 = unsigned __int128;

constexpr uint64_t P64 = 0xFFFFFFFFFFFFFFC5ULL;  // 2^64 - 59
constexpr uint64_t P36 = 0xFFFFFFFFBULL;         // 2^36 - 5
constexpr uint64_t MASK64 = 0x01ffffff01ffffffULL;
constexpr std::size_t L1_BYTES = 1024;
constexpr std::size_t L2_LIMIT = 1u << 17;  // bytes of L1 output hashed with POLY64

inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
// Message words are read little-endian, while key words, through be32 and be64, are big-endian;
// mixing up the two changes the tag.
inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
inline uint64_t be64(const uint8_t* p) {
    return uint64_t(be32(p)) << 32 | be32(p + 4);
}
inline void putBe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = uint8_t(v >> (56 - 8 * i));
    }
}

// y = (k * y + m) mod p64, with y, k < p64 and m < 2^64.
inline uint64_t polyStep64(uint64_t k, uint64_t y, uint64_t m) {
    u128 x = u128(k) * y + m;
    // 2^64 = 59 (mod p64): fold the high half twice, then subtract p once if needed.
    uint64_t hi = uint64_t(x >> 64), lo = uint64_t(x);
    // The first fold leaves a high half of at most 59, so the second stays below 2^64 + 3481.
    // After a carry, r -= P64 wraps and so adds 59, which is what the lost 2^64 is worth mod p64.
    x = u128(hi) * 59 + lo;
    hi = uint64_t(x >> 64);
    lo = uint64_t(x);
    x = u128(hi) * 59 + lo;
    uint64_t r = uint64_t(x);
    if (uint64_t(x >> 64) != 0 || r >= P64) {
        r -= P64;
    }
    return r;
}

uint64_t poly64(uint64_t k, const uint64_t* words, std::size_t count, uint64_t y) {
    for (std::size_t i = 0; i < count; ++i) {
        const uint64_t m = words[i];
        // A word at or above p64 would hash like its remainder, 2^64 - 59 like 0. Words from 2^64
        // - 2^32 up are therefore sent as the marker p64 - 1 followed by m - 59, which is below
        // p64 again: 2^64 - 1 becomes p64 - 1 twice.
        if (m >= 0xFFFFFFFF00000000ULL) {
            y = polyStep64(k, y, P64 - 1);
            y = polyStep64(k, y, m - 59);
        } else {
            y = polyStep64(k, y, m);
        }
    }
    return y;
}

struct BnDeleter {
    void operator()(BIGNUM* b) const noexcept { BN_free(b); }
    void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

// POLY with 128-bit words, for messages whose L1 output passes 2^17 bytes (over 16 MiB of
// data): never on a packet path, so unbounded integers are fine here.
void poly128(const uint8_t key[16], const std::vector<uint8_t>& message, uint8_t out[16]) {
    std::unique_ptr<BN_CTX, BnDeleter> ctx(BN_CTX_new());
    BnPtr p(BN_new()), k(BN_bin2bn(key, 16, nullptr)), y(BN_new()), m(BN_new()), marker(BN_new()),
        maxWord(BN_new()), offset(BN_new());
    BN_set_word(p.get(), 1);
    BN_lshift(p.get(), p.get(), 128);
    BN_sub_word(p.get(), 159);
    BN_copy(marker.get(), p.get());
    BN_sub_word(marker.get(), 1);
    BN_set_word(maxWord.get(), 1);
    BN_lshift(maxWord.get(), maxWord.get(), 128);
    BnPtr low96(BN_new());
    BN_set_word(low96.get(), 1);
    BN_lshift(low96.get(), low96.get(), 96);
    BN_sub(maxWord.get(), maxWord.get(), low96.get());  // 2^128 - 2^96
    BN_set_word(offset.get(), 159);
    BN_one(y.get());
    auto step = [&](const BIGNUM* word) {
        BN_mod_mul(y.get(), k.get(), y.get(), p.get(), ctx.get());
        BN_mod_add(y.get(), y.get(), word, p.get(), ctx.get());
    };
    for (std::size_t i = 0; i + 16 <= message.size(); i += 16) {
        BN_bin2bn(message.data() + i, 16, m.get());
        if (BN_cmp(m.get(), maxWord.get()) >= 0) {
            // The same escape as in poly64, here with p = 2^128 - 159: first the marker p - 1,
            // then the word less 159.
            step(marker.get());
            BN_sub(m.get(), m.get(), offset.get());
        }
        step(m.get());
    }
    BN_bn2binpad(y.get(), out, 16);
}

}  // namespace

// One hash stream yields 4 bytes of tag, so a 12-byte tag runs three. tagLength must be a multiple
// of 4 and at most 16, the room in the key arrays and in generate's buffers.
AbstractUmac::AbstractUmac(std::size_t tagLength, int32_t priority, bool etm)
    : tagLength_(tagLength), streams_(tagLength / 4), priority_(priority), etm_(etm) {}

AbstractUmac::~AbstractUmac() {
    OPENSSL_cleanse(l1Key_.data(), sizeof l1Key_);
    OPENSSL_cleanse(l2Key64_.data(), sizeof l2Key64_);
    OPENSSL_cleanse(l2Key128_.data(), sizeof l2Key128_);
    OPENSSL_cleanse(l3Key1_.data(), sizeof l3Key1_);
    OPENSSL_cleanse(l3Key2_.data(), sizeof l3Key2_);
    OPENSSL_cleanse(padBlock_.data(), padBlock_.size());
}

void AbstractUmac::encryptBlock(EVP_CIPHER_CTX* ctx, const uint8_t in[16], uint8_t out[16]) const {
    int outl = 0;
    if (EVP_EncryptUpdate(ctx, out, &outl, in, 16) != 1 || outl != 16) {
        throw ProviderException(takeOpenSslError("AES block encryption failed"));
    }
}

void AbstractUmac::init(std::span<const uint8_t> key) {
    std::array<uint8_t, 16> k{};
    std::memcpy(k.data(), key.data(), std::min<std::size_t>(key.size(), 16));
    try {
        const EVP_CIPHER* aes = JCEProvider::fetchCipher("AES-128-ECB", "AES/ECB/NoPadding");
        EvpCipherCtxPtr kdf(EVP_CIPHER_CTX_new());
        if (!kdf || EVP_EncryptInit_ex2(kdf.get(), aes, k.data(), nullptr, nullptr) != 1) {
            throw ProviderException(takeOpenSslError("AES key set-up failed"));
        }
        EVP_CIPHER_CTX_set_padding(kdf.get(), 0);
        // Counter mode over AES: a block enciphers the 8-byte index and a counter from 1, and the
        // output is cut to count. Different indexes keep the subkeys apart. With two streams the
        // L1 key takes 1024 + 16 = 1040 bytes, which is 65 blocks or 260 words.
        auto derive = [&](uint64_t index, std::size_t count) {
            std::vector<uint8_t> t((count + 15) / 16 * 16);
            uint8_t block[16];
            for (std::size_t i = 0; i < t.size() / 16; ++i) {
                putBe64(block, index);
                putBe64(block + 8, i + 1);
                encryptBlock(kdf.get(), block, t.data() + 16 * i);
            }
            t.resize(count);
            return t;
        };
        const std::size_t n = streams_;
        auto l1 = derive(1, L1_BYTES + 16 * (n - 1));
        for (std::size_t i = 0; i < l1.size() / 4; ++i) {
            l1Key_[i] = be32(l1.data() + 4 * i);
        }
        auto l2 = derive(2, 24 * n);
        for (std::size_t i = 0; i < n; ++i) {
            l2Key64_[i] = be64(l2.data() + 24 * i) & MASK64;
            for (int j = 0; j < 16; ++j) {
                // Clears the top seven bits of each 32-bit word, as MASK64 does for the 64-bit
                // keys.
                l2Key128_[i][j] = l2[24 * i + 8 + j] & ((j % 4 == 0) ? 0x01 : 0xff);
            }
        }
        auto l31 = derive(3, 64 * n);
        auto l32 = derive(4, 4 * n);
        for (std::size_t i = 0; i < n; ++i) {
            for (int j = 0; j < 8; ++j) {
                l3Key1_[i][j] = be64(l31.data() + 64 * i + 8 * j) % P36;
            }
            l3Key2_[i] = be32(l32.data() + 4 * i);
        }
        auto pdfKey = derive(0, 16);
        EvpCipherCtxPtr pdf(EVP_CIPHER_CTX_new());
        if (!pdf || EVP_EncryptInit_ex2(pdf.get(), aes, pdfKey.data(), nullptr, nullptr) != 1) {
            throw ProviderException(takeOpenSslError("AES key set-up failed"));
        }
        EVP_CIPHER_CTX_set_padding(pdf.get(), 0);
        for (auto* v : {&l1, &l2, &l31, &l32, &pdfKey}) {
            OPENSSL_cleanse(v->data(), v->size());
        }
        // Reached only once all derivations have succeeded. The cached pad belongs to the former
        // key, and a packet with the same nonce would still get it if the flag stayed set.
        pdf_ = std::move(pdf);
        padCached_ = false;
        keyed_ = true;
    } catch (...) {
        OPENSSL_cleanse(k.data(), k.size());
        throw SshException(std::current_exception());
    }
    OPENSSL_cleanse(k.data(), k.size());
}

void AbstractUmac::uhash(const uint8_t* m, std::size_t len, uint8_t* out) const {
    const std::size_t n = streams_;
    // An empty message still makes one chunk, hashed as 32 zero bytes. A length of 2500 gives
    // chunks of 1024, 1024 and 452 bytes, the last one zero-padded to 480.
    const std::size_t chunks = len == 0 ? 1 : (len + L1_BYTES - 1) / L1_BYTES;
    constexpr std::size_t kPoly64Words = L2_LIMIT / 8;
    // L2 runs as the L1 words come out: POLY64 over the first 2^14 of them (every message up
    // to 16 MiB, so nothing is allocated per packet); the words past that, only seen on longer
    // messages, are kept for POLY128.
    std::array<uint64_t, kMaxStreams> y = {1, 1, 1, 1};
    std::array<uint64_t, kMaxStreams> single{};
    std::array<std::vector<uint64_t>, kMaxStreams> overflow;
    alignas(16) uint8_t last[L1_BYTES];
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::size_t start = c * L1_BYTES;
        const std::size_t size = std::min(L1_BYTES, len - std::min(len, start));
        const uint8_t* p = m + start;
        std::size_t padded = (size + 31) / 32 * 32;
        if (padded == 0) {
            padded = 32;
        }
        // Only a chunk that needs padding is copied; others are read in place. Without the copy
        // the loop below would run past the end of the data.
        if (padded != size) {
            std::memset(last, 0, padded);
            if (size > 0) {
                std::memcpy(last, p, size);
            }
            p = last;
        }
        uint64_t sum[kMaxStreams] = {0, 0, 0, 0};
        for (std::size_t w = 0; w < padded / 4; w += 8) {
            uint32_t mw[8];
            for (int j = 0; j < 8; ++j) {
                mw[j] = le32(p + 4 * (w + j));
            }
            for (std::size_t s = 0; s < n; ++s) {
                // Streams share the message words but shift the key by four words each, so stream
                // 1 starts at key word 4. Word sums wrap at 2^32 and the total at 2^64, both as
                // part of the hash.
                const uint32_t* k = l1Key_.data() + w + 4 * s;
                sum[s] += uint64_t(uint32_t(mw[0] + k[0])) * uint32_t(mw[4] + k[4]) +
                          uint64_t(uint32_t(mw[1] + k[1])) * uint32_t(mw[5] + k[5]) +
                          uint64_t(uint32_t(mw[2] + k[2])) * uint32_t(mw[6] + k[6]) +
                          uint64_t(uint32_t(mw[3] + k[3])) * uint32_t(mw[7] + k[7]);
            }
        }
        for (std::size_t s = 0; s < n; ++s) {
            // The unpadded length in bits separates chunks that padding makes equal: 452 bytes add
            // 3616, the same bytes with one more zero add 3624.
            const uint64_t v = sum[s] + 8 * uint64_t(size);
            if (chunks == 1) {
                single[s] = v;
            } else if (c < kPoly64Words) {
                y[s] = poly64(l2Key64_[s], &v, 1, y[s]);
            } else {
                overflow[s].push_back(v);
            }
        }
    }
    for (std::size_t s = 0; s < n; ++s) {
        uint8_t b[16] = {};
        if (chunks == 1) {
            putBe64(b + 8, single[s]);
        } else if (chunks <= kPoly64Words) {
            putBe64(b + 8, y[s]);
        } else {
            // The POLY64 result becomes the first 16-byte word, ahead of the remaining L1 words, a
            // 0x80 byte and zeros. One overflow word makes 16 + 8 + 1 = 25 bytes, padded to 32.
            std::vector<uint8_t> rest(16);
            putBe64(rest.data() + 8, y[s]);
            for (uint64_t v : overflow[s]) {
                uint8_t w[8];
                putBe64(w, v);
                rest.insert(rest.end(), w, w + 8);
            }
            rest.push_back(0x80);
            while (rest.size() % 16 != 0) {
                rest.push_back(0);
            }
            poly128(l2Key128_[s].data(), rest, b);
        }
        // L3: inner product with 16-bit words.
        uint64_t acc = 0;
        for (int i = 0; i < 8; ++i) {
            // Message words are below 2^16 and key words below 2^36, so eight products stay under
            // 2^55 and acc cannot overflow before the final reduction.
            acc += uint64_t(uint32_t(b[2 * i]) << 8 | b[2 * i + 1]) * l3Key1_[s][i];
        }
        const uint32_t r = uint32_t(acc % P36) ^ l3Key2_[s];
        out[4 * s] = uint8_t(r >> 24);
        out[4 * s + 1] = uint8_t(r >> 16);
        out[4 * s + 2] = uint8_t(r >> 8);
        out[4 * s + 3] = uint8_t(r);
    }
}

void AbstractUmac::pad(uint64_t nonce, uint8_t* out) {
    std::size_t index = 0;
    // Short tags share one AES block between neighbouring nonces. With 8-byte tags, nonce 5 gives
    // index 1 and block nonce 4, so it takes bytes 8 to 15 of the block whose first half serves
    // nonce 4. Tags of 12 and 16 bytes use a block per nonce.
    if (tagLength_ == 4 || tagLength_ == 8) {
        index = static_cast<std::size_t>(nonce % (16 / tagLength_));
        nonce ^= index;
    }
    if (!padCached_ || padNonce_ != nonce) {
        uint8_t block[16] = {};
        putBe64(block, nonce);
        try {
            encryptBlock(pdf_.get(), block, padBlock_.data());
        } catch (...) {
            // The failed call may have touched padBlock_, so it must not be served again for the
            // old nonce.
            padCached_ = false;
            throw IllegalStateException(std::string("UMAC generate failed"),
                                        std::current_exception());
        }
        padNonce_ = nonce;
        padCached_ = true;
    }
    std::memcpy(out, padBlock_.data() + index * tagLength_, tagLength_);
}

void AbstractUmac::generate(uint64_t sequenceNo, std::span<const uint8_t> data, std::size_t offset,
                            std::size_t length, std::span<uint8_t> output,
                            std::size_t outputOffset) {
    if (!keyed_) {
        throw IllegalStateException(std::string("MAC used before init"));
    }
    // The subtraction follows the offset check because offset + length could wrap around and pass.
    if (offset > data.size() || length > data.size() - offset) {
        throw IllegalStateException("Input buffer of " + std::to_string(data.size()) +
                                    " bytes is too small for MAC length " + std::to_string(length));
    }
    if (outputOffset > output.size() || tagLength_ > output.size() - outputOffset) {
        throw IllegalStateException("Output buffer of " + std::to_string(output.size()) +
                                    " bytes is too small for a " + std::to_string(tagLength_) +
                                    "-byte MAC");
    }
    uint8_t hash[16], p[16];
    uhash(data.data() + offset, length, hash);
    pad(sequenceNo, p);
    for (std::size_t i = 0; i < tagLength_; ++i) {
        output[outputOffset + i] = hash[i] ^ p[i];
    }
}

bool AbstractUmac::verify(uint64_t sequenceNo, std::span<const uint8_t> data, std::size_t offset,
                          std::size_t length, std::span<const uint8_t> mac, std::size_t macOffset) {
    if (macOffset > mac.size() || tagLength_ > mac.size() - macOffset) {
        return false;
    }
    uint8_t expected[16];
    // generate's own checks still apply: a data range that does not fit, or a missing init, throws
    // instead of answering false.
    generate(sequenceNo, data, offset, length, std::span<uint8_t>(expected, tagLength_), 0);
    return CRYPTO_memcmp(expected, mac.data() + macOffset, tagLength_) == 0;
}

}  // namespace tarnwell::ssh
