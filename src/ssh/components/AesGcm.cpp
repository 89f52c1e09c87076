/*
 * Turns one SSH packet at a time into AES-GCM ciphertext plus tag, or back. Keying happens once in
 * init; after that transform loads the current nonce into the same provider context, authenticates
 * the clear length field, processes the body and handles the tag. Only a packet that succeeds
 * advances the nonce, so both ends stay in step as long as they process the same packets in the
 * same order. Failures surface as IOException wrapping a ProviderException.
 */
#include "ssh/components/AesGcm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>

#include "ssh/common/Exceptions.h"
#include "ssh/components/JCEProvider.h"

namespace tarnwell::ssh {

AbstractAesGcm::AbstractAesGcm(std::string engineName, std::size_t keyLength, std::string name,
                               int32_t priority)
    : AbstractJCECipher("AES/GCM/NoPadding", "AES", std::move(engineName), keyLength, 16,
                        std::move(name), SecurityLevel::PARANOID, priority) {}

AbstractAesGcm::~AbstractAesGcm() {
    OPENSSL_cleanse(key_.data(), key_.size());
}

void AbstractAesGcm::init(int mode, std::span<const uint8_t> iv, std::span<const uint8_t> key) {
    checkKeyAndIv(key, iv, nonce_.size());
    mode_ = mode;
    std::memcpy(key_.data(), key.data(), getKeyLength());
    std::memcpy(nonce_.data(), iv.data(), nonce_.size());
    initProvider(mode_, std::span<const uint8_t>(key_.data(), getKeyLength()), nonce_);
}

// Carries from byte 11 towards byte 4 and stops at the first byte that doesn't wrap. A counter
// ending in 00 FF becomes 01 00: byte 11 wraps to zero, byte 10 becomes 1, and the loop ends.
// Bytes 0 to 3 are never touched.
void AbstractAesGcm::incrementIv() {
    for (std::size_t i = nonce_.size(); i-- > 4;) {
        if (++nonce_[i] != 0) {
            break;
        }
    }
}

void AbstractAesGcm::transform(std::span<const uint8_t> src, std::size_t srcOffset,
                               std::span<uint8_t> dest, std::size_t destOffset,
                               std::size_t length) {
    // An empty call returns before the context is used, so it consumes no nonce.
    if (length == 0) {
        return;
    }
    const bool encrypt = mode_ == ENCRYPT_MODE;
    cipher_detail::checkRanges(src, srcOffset, dest, destOffset, length, encrypt ? TAG_LENGTH : 0);
    if (length < 4) {
        throw IllegalArgumentException("AES-GCM packet of " + std::to_string(length) +
                                       " bytes has no length field");
    }
    // Keeps the unsigned subtraction for body from wrapping: a decrypt call needs at least 4 + 16
    // = 20 bytes, which gives an empty body.
    if (!encrypt && length < 4 + TAG_LENGTH) {
        throw IOException(std::string("Input too short to hold an authentication tag"),
                          std::make_exception_ptr(ProviderException(std::string("tag missing"))));
    }
    EVP_CIPHER_CTX* c = ctx();
    const uint8_t* in = cipher_detail::prepareInput(src, srcOffset, dest, destOffset, length);
    uint8_t* out = dest.data() + destOffset;
    const bool inPlace = in == out;
    // For a 32-byte body, encrypt is called with length 36 and decrypt with length 52.
    const std::size_t body = encrypt ? length - 4 : length - 4 - TAG_LENGTH;
    auto fail = [](std::string_view fallback) {
        const std::string text = takeOpenSslError(fallback);
        throw IOException(text, std::make_exception_ptr(ProviderException(text)));
    };
    int outl = 0;
    // Null cipher and key arguments keep the key schedule from init and replace just the nonce and
    // direction. The update with a null output feeds the 4 length bytes in as authenticated data.
    if (EVP_CipherInit_ex2(c, nullptr, nullptr, nonce_.data(), encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CipherUpdate(c, nullptr, &outl, in, 4) != 1) {
        fail("GCM set-up failed");
    }
    std::array<uint8_t, 4> lengthField;
    std::memcpy(lengthField.data(), in, 4);
    if (encrypt) {
        // The tag exists only after the final call, so it's fetched last and written directly
        // behind the ciphertext.
        if (cipher_detail::update(c, out + 4, in + 4, body) != body ||
            EVP_CipherFinal_ex(c, out + 4 + body, &outl) != 1 ||
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, TAG_LENGTH, out + 4 + body) != 1) {
            fail("GCM encryption failed");
        }
        std::memcpy(out, lengthField.data(), 4);
        incrementIv();
        return;
    }
    // The control call takes a non-const pointer, while the input is const, hence the local copy.
    std::array<uint8_t, TAG_LENGTH> tag;
    std::memcpy(tag.data(), in + 4 + body, TAG_LENGTH);
    if (cipher_detail::update(c, out + 4, in + 4, body) != body) {
        fail("GCM decryption failed");
    }
    // The expected tag must be set before the final call, because that call does the comparison.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, TAG_LENGTH, tag.data()) != 1 ||
        EVP_CipherFinal_ex(c, out + 4 + body, &outl) != 1) {
        // Takes the error text first, since the restoring calls below also use the OpenSSL error
        // queue.
        const std::string text = takeOpenSslError("Tag mismatch");
        // The body was decrypted in place before the tag could be checked: put the received
        // ciphertext back (counter mode is its own inverse), or wipe a separate output.
        if (inPlace) {
            if (EVP_CipherInit_ex2(c, nullptr, nullptr, nonce_.data(), 1, nullptr) == 1) {
                cipher_detail::update(c, out + 4, out + 4, body);
            }
            ERR_clear_error();
        } else {
            // Plaintext that failed authentication must not stay in the caller's buffer.
            OPENSSL_cleanse(out + 4, body);
        }
        throw IOException(text == "" ? std::string("Tag mismatch") : text,
                          std::make_exception_ptr(ProviderException(text)));
    }
    std::memcpy(out, lengthField.data(), 4);
    incrementIv();
}

AES128Gcm::AES128Gcm() : AbstractAesGcm("AES-128-GCM", 16, NAME, 5000) {}
AES256Gcm::AES256Gcm() : AbstractAesGcm("AES-256-GCM", 32, NAME, 6000) {}

}  // namespace tarnwell::ssh
