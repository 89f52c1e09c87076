/*
 * Encrypts and decrypts in counter mode, either through OpenSSL's own CTR ciphers or, for
 * TripleDesCtr, by XOR with a key stream made from encrypted counter blocks. The base class keeps
 * the key and the counter block, and transform drives the virtual steps streamUpdate, streamFinal
 * and initializeCipher. Normally the provider cipher just runs on; when it has to be restarted,
 * transform first moves the counter past the blocks already handled. init must come before
 * transform.
 */
#include "ssh/components/CtrCiphers.h"

#include <openssl/crypto.h>

#include <cstring>

#include "ssh/common/Exceptions.h"
#include "ssh/components/JCEProvider.h"
#include "ssh/components/PropertyFlags.h"

namespace tarnwell::ssh {

bool AbstractCTRCipher::forceNewMode() {
    static const bool flag = component_detail::propertyIsTrue("tarnwell.forceNewCTRMode");
    return flag;
}

AbstractCTRCipher::~AbstractCTRCipher() {
    OPENSSL_cleanse(key_.data(), key_.size());
}

void AbstractCTRCipher::init(int mode, std::span<const uint8_t> iv, std::span<const uint8_t> key) {
    // The result is dropped here; the call makes sure the property has been read by the first
    // init, after which the static flag stays fixed.
    forceNewMode();
    // Runs before the copies below, which take getKeyLength() and getBlockSize() bytes without
    // looking at the spans' sizes.
    checkKeyAndIv(key, iv, getBlockSize());
    mode_ = mode;
    blocksProcessed_ = 0;
    std::memcpy(key_.data(), key.data(), getKeyLength());
    std::memcpy(counter_.data(), iv.data(), getBlockSize());
    initializeCipher();
}

void AbstractCTRCipher::initializeCipher() {
    initProvider(mode_, key(), counter());
}

std::size_t AbstractCTRCipher::streamUpdate(uint8_t* out, const uint8_t* in, std::size_t length) {
    return cipher_detail::update(ctx(), out, in, length);
}

bool AbstractCTRCipher::streamFinal() {
    std::array<uint8_t, 32> dropped{};
    int m = 0;
    return EVP_CipherFinal_ex(ctx(), dropped.data(), &m) == 1;
}

// The counter must have at least 8 bytes, or n - 8 wraps. For a 16-byte counter whose last 8 bytes
// are FF..FE, adding 3 leaves 1 there and carries one into byte 7.
void AbstractCTRCipher::updateCounter(std::span<uint8_t> counter, uint64_t blocks) {
    const std::size_t n = counter.size();
    uint64_t low = 0;
    for (std::size_t i = n - 8; i < n; ++i) {
        low = (low << 8) | counter[i];
    }
    const uint64_t sum = low + blocks;
    for (std::size_t i = n; i-- > n - 8;) {
        counter[i] = static_cast<uint8_t>(sum >> (8 * (n - 1 - i)));
    }
    // An unsigned sum smaller than its operand has wrapped. With an 8-byte counter the loop below
    // has no bytes to visit, so the carry is dropped.
    if (sum < low) {  // addCarry
        for (std::size_t i = n - 8; i-- > 0;) {
            if (++counter[i] != 0) {
                break;
            }
        }
    }
}

void AbstractCTRCipher::transform(std::span<const uint8_t> src, std::size_t srcOffset,
                                  std::span<uint8_t> dest, std::size_t destOffset,
                                  std::size_t length) {
    if (length == 0) {
        return;
    }
    cipher_detail::checkRanges(src, srcOffset, dest, destOffset, length);
    // Whole blocks are counted: 48 bytes make 3 AES blocks or 6 DES ones. A restart continues the
    // stream correctly only if the lengths add up to whole blocks.
    const std::size_t blocks = length / getBlockSize();
    const uint8_t* in = cipher_detail::prepareInput(src, srcOffset, dest, destOffset, length);
    const std::size_t n = streamUpdate(dest.data() + destOffset, in, length);
    if (n == SIZE_MAX) {
        cipher_detail::throwProviderFailure("Short buffer in CTR cipher transform", "short buffer");
    }
    // The usual path leaves counter_ at its initial value and lets blocksProcessed_ add up until a
    // restart needs it.
    if (n >= length && !forceNewMode()) {
        blocksProcessed_ += static_cast<int64_t>(blocks);
        return;
    }
    if (!streamFinal()) {
        cipher_detail::throwProviderFailure("Illegal block size in CTR cipher transform",
                                            "final block failed");
    }
    if (n < length) {
        throw IOException("Cipher did not return all bytes: " + std::to_string(n) +
                          " != " + std::to_string(length));
    }
    blocksProcessed_ += static_cast<int64_t>(blocks);
    // The counter must advance before initializeCipher reads it, and the count goes back to zero
    // afterwards so that these blocks are not added twice.
    updateCounter(std::span<uint8_t>(counter_.data(), getBlockSize()),
                  static_cast<uint64_t>(blocksProcessed_));
    initializeCipher();
    blocksProcessed_ = 0;
}

// The AES key lengths of 16, 24 and 32 bytes fit the 32-byte key_, and the 16-byte block fills
// counter_.
AES128Ctr::AES128Ctr()
    : AbstractCTRCipher("AES/CTR/NoPadding", "AES", "AES-128-CTR", 16, 16, NAME,
                        SecurityLevel::STRONG, 2000) {}
AES192Ctr::AES192Ctr()
    : AbstractCTRCipher("AES/CTR/NoPadding", "AES", "AES-192-CTR", 24, 16, NAME,
                        SecurityLevel::STRONG, 2001) {}
AES256Ctr::AES256Ctr()
    : AbstractCTRCipher("AES/CTR/NoPadding", "AES", "AES-256-CTR", 32, 16, NAME,
                        SecurityLevel::STRONG, 2002) {}

TripleDesCtr::TripleDesCtr()
    : AbstractCTRCipher("DESede/CTR/NoPadding", "DESede", "DES-EDE3-ECB", 24, 8, NAME,
                        SecurityLevel::WEAK, 0) {}

TripleDesCtr::~TripleDesCtr() {
    // Key stream XORed with its ciphertext gives the plaintext, so it is wiped like the key.
    OPENSSL_cleanse(stream_.data(), stream_.size());
}

void TripleDesCtr::initializeCipher() {
    // Counter mode encrypts in both directions.
    initProvider(ENCRYPT_MODE, key(), {});
    running_ = 0;
    for (uint8_t b : counter()) {
        running_ = (running_ << 8) | b;
    }
    // Marks the batch as used up, so the first streamUpdate generates key stream from the new
    // counter.
    streamPos_ = kBatch;
}

// Key stream left from one call serves the next: 600 bytes use one batch of 512 and 88 bytes of a
// second, leaving 424. running_ is therefore ahead of the data, and a restart reloads it from the
// base class's counter.
std::size_t TripleDesCtr::streamUpdate(uint8_t* out, const uint8_t* in, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        if (streamPos_ == kBatch) {
            std::array<uint8_t, kBatch> blocks;
            for (std::size_t b = 0; b < kBatch; b += 8) {
                const uint64_t c = running_++;
                for (int i = 0; i < 8; ++i) {
                    blocks[b + i] = static_cast<uint8_t>(c >> (56 - 8 * i));
                }
            }
            if (cipher_detail::update(ctx(), stream_.data(), blocks.data(), kBatch) != kBatch) {
                return SIZE_MAX;
            }
            streamPos_ = 0;
        }
        const std::size_t take = std::min(length - done, kBatch - streamPos_);
        for (std::size_t i = 0; i < take; ++i) {
            out[done + i] = in[done + i] ^ stream_[streamPos_ + i];
        }
        done += take;
        streamPos_ += take;
    }
    return done;
}

}  // namespace tarnwell::ssh
