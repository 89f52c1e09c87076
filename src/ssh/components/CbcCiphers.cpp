/*
 * Encrypts and decrypts CBC data across successive calls while keeping its own copy of the
 * chaining block. Normally the provider context carries the chain itself and the copy just follows
 * it; when the context has to be finished, it's keyed again from the saved key and that copy. The
 * concrete ciphers differ only in the names, sizes and ranks they pass to the base.
 */
#include "ssh/components/CbcCiphers.h"

#include <openssl/crypto.h>

#include <cstring>

#include "ssh/common/Exceptions.h"
#include "ssh/components/JCEProvider.h"
#include "ssh/components/PropertyFlags.h"

namespace tarnwell::ssh {

bool AbstractCBCCipher::forceNewMode() {
    static const bool flag = component_detail::propertyIsTrue("tarnwell.forceNewCBCMode");
    return flag;
}

AbstractCBCCipher::~AbstractCBCCipher() {
    OPENSSL_cleanse(key_.data(), key_.size());
}

void AbstractCBCCipher::init(int mode, std::span<const uint8_t> iv, std::span<const uint8_t> key) {
    // Called for its side effect: the property is read and fixed no later than the first init, not
    // in the middle of a packet.
    forceNewMode();
    checkKeyAndIv(key, iv, getBlockSize());
    mode_ = mode;
    std::memcpy(key_.data(), key.data(), getKeyLength());
    std::memcpy(chain_.data(), iv.data(), getBlockSize());
    initializeCipher();
}

// Serves both the first keying and later restarts, because chain_ holds the IV at first and the
// last ciphertext block afterwards.
void AbstractCBCCipher::initializeCipher() {
    initProvider(mode_, std::span<const uint8_t>(key_.data(), getKeyLength()),
                 std::span<const uint8_t>(chain_.data(), getBlockSize()));
}

void AbstractCBCCipher::transform(std::span<const uint8_t> src, std::size_t srcOffset,
                                  std::span<uint8_t> dest, std::size_t destOffset,
                                  std::size_t length) {
    if (length == 0) {
        return;
    }
    cipher_detail::checkRanges(src, srcOffset, dest, destOffset, length);
    const std::size_t bs = getBlockSize();
    // The copy below starts at length - bs, which would wrap for a shorter input.
    if (mode_ == DECRYPT_MODE && length < bs) {
        throw IllegalArgumentException("CBC decryption needs at least one block, got " +
                                       std::to_string(length) + " bytes");
    }
    std::array<uint8_t, 16> lastInput{};
    // The next IV for decryption is the last input block. It must be saved before prepareInput and
    // update, since an in-place decrypt overwrites it with plaintext.
    if (mode_ == DECRYPT_MODE) {
        std::memcpy(lastInput.data(), src.data() + srcOffset + length - bs, bs);
    }
    const uint8_t* in = cipher_detail::prepareInput(src, srcOffset, dest, destOffset, length);
    uint8_t* out = dest.data() + destOffset;
    const std::size_t n = cipher_detail::update(ctx(), out, in, length);
    if (n == SIZE_MAX) {
        cipher_detail::throwProviderFailure("Short buffer in CBC cipher transform", "short buffer");
    }
    // The last ciphertext block is in the output when encrypting and in the saved input when
    // decrypting.
    auto updateIV = [&] {
        if (mode_ == ENCRYPT_MODE) {
            std::memcpy(chain_.data(), out + length - bs, bs);
        } else {
            std::memcpy(chain_.data(), lastInput.data(), bs);
        }
    };
    // The usual path: every byte came out, and the provider context stays open for the next
    // packet.
    if (n >= length && !forceNewMode()) {
        updateIV();
        return;
    }
    int m = 0;
    // The provider held bytes back. With 16-byte blocks and length 20, update yields 16 and the
    // final call fails on the 4 left over, so chain_ keeps its previous value.
    if (n < length) {
        if (EVP_CipherFinal_ex(ctx(), out + n, &m) != 1) {
            cipher_detail::throwProviderFailure("Illegal block size in CBC cipher transform",
                                                "wrong final block length");
        }
        if (n + static_cast<std::size_t>(m) != length) {
            throw IOException("Cipher did not return all bytes: " + std::to_string(n + m) +
                              " != " + std::to_string(length));
        }
    } else {
        // All output is already delivered, so anything the final call writes goes to a scratch
        // buffer, not past the end of dest.
        std::array<uint8_t, 32> dropped{};
        if (EVP_CipherFinal_ex(ctx(), dropped.data(), &m) != 1) {
            cipher_detail::throwProviderFailure("Illegal block size in CBC cipher transform",
                                                "wrong final block length");
        }
    }
    // Must precede initializeCipher, which uses chain_ as the IV; in the other order the chain
    // would restart from an old block.
    updateIV();
    initializeCipher();
}

AES128Cbc::AES128Cbc()
    : AbstractCBCCipher("AES/CBC/NoPadding", "AES", "AES-128-CBC", 16, 16, NAME,
                        SecurityLevel::WEAK, 0) {}
AES192Cbc::AES192Cbc()
    : AbstractCBCCipher("AES/CBC/NoPadding", "AES", "AES-192-CBC", 24, 16, NAME,
                        SecurityLevel::WEAK, 1) {}
AES256Cbc::AES256Cbc()
    : AbstractCBCCipher("AES/CBC/NoPadding", "AES", "AES-256-CBC", 32, 16, NAME,
                        SecurityLevel::WEAK, 3) {}
BlowfishCbc::BlowfishCbc()
    : AbstractCBCCipher("Blowfish/CBC/NoPadding", "Blowfish", "BF-CBC", 16, 8, NAME,
                        SecurityLevel::WEAK, 0) {}
// The DES-EDE3 key is three 8-byte keys, 24 bytes in all. The priority of -1 ranks it below the
// other CBC ciphers here.
TripleDesCbc::TripleDesCbc()
    : AbstractCBCCipher("DESede/CBC/NoPadding", "DESede", "DES-EDE3-CBC", 24, 8, NAME,
                        SecurityLevel::WEAK, -1) {}

}  // namespace tarnwell::ssh
