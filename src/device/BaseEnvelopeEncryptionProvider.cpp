/*
 * Seals text under a one-time AES-GCM data key and stores that key, wrapped by encryptKey, beside
 * the ciphertext. The envelope is base64 over a two-byte wrapped-key length, a one-byte IV length,
 * the wrapped key, the IV, and the ciphertext with its tag at the end. decrypt checks the lengths,
 * has decryptKey unwrap the data key, and returns text only after the tag has been verified.
 */
#include "device/HsmEncryptionProvider.h"

#include <openssl/evp.h>

#include "device/DeviceEncoding.h"
#include "device/DeviceExceptions.h"
#include "device/OpenSslHandles.h"
#include "ssh/common/EncodingUtils.h"

namespace tarnwell::device {
namespace {

// encrypt always uses AES-256, but decrypt picks the cipher by the unwrapped key's length, so
// envelopes with 16-byte or 24-byte keys can be opened too.
const EVP_CIPHER* gcmFor(std::size_t keyBytes) {
    switch (keyBytes) {
        case 16: return EVP_aes_128_gcm();
        case 24: return EVP_aes_192_gcm();
        case 32: return EVP_aes_256_gcm();
        default: return nullptr;
    }
}

[[noreturn]] void cryptoFailure(const char* what) {
    takeOpenSslError();
    throw GeneralSecurityException(std::string(what));
}

}  // namespace

std::string BaseEnvelopeEncryptionProvider::encrypt(std::string_view plaintext) const {
    platform::SecureBytes key(DATA_KEY_BYTES);
    std::uint8_t iv[IV_BYTES];
    DeviceEncoding::randomBytes(key);
    DeviceEncoding::randomBytes(iv);

    std::vector<std::uint8_t> sealed(plaintext.size() + TAG_BYTES);
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The cipher must be set before the IV length, and the length before the IV itself is loaded.
    // In GCM the final step adds no bytes and sets len to 0, so the tag's place is computed from
    // the plaintext size.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, IV_BYTES, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), sealed.data(), &len,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), sealed.data() + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES,
                            sealed.data() + plaintext.size()) != 1) {
        cryptoFailure("AES-GCM encryption failed");
    }
    std::vector<std::uint8_t> wrapped = encryptKey(key);
    // The length field has 16 bits, so 65535 is the largest size it can hold.
    if (wrapped.size() >= 65536) {
        throw ssh::IllegalArgumentException(std::string("Wrapped key too large."));
    }
    std::vector<std::uint8_t> out;
    out.reserve(3 + wrapped.size() + IV_BYTES + sealed.size());
    // High byte first: a 256-byte wrapped key is written as 1, 0, and decrypt reads it back as (1
    // << 8) | 0.
    out.push_back(static_cast<std::uint8_t>(wrapped.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(wrapped.size() & 0xFF));
    out.push_back(static_cast<std::uint8_t>(IV_BYTES));
    out.insert(out.end(), wrapped.begin(), wrapped.end());
    out.insert(out.end(), iv, iv + IV_BYTES);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return DeviceEncoding::base64(out);
}

std::string BaseEnvelopeEncryptionProvider::decrypt(std::string_view envelope) const {
    platform::SecureBytes bytes = DeviceEncoding::decodeBase64(envelope);
    if (bytes.size() < 3) {
        throw ssh::IllegalArgumentException(std::string("Invalid envelope payload."));
    }
    std::size_t k = (static_cast<std::size_t>(bytes[0]) << 8) | bytes[1];
    std::size_t v = bytes[2];
    if (k == 0 || v == 0) {
        throw ssh::IllegalArgumentException(std::string("Invalid envelope lengths."));
    }
    std::size_t rest = bytes.size() - 3;
    // This keeps the subspans below in bounds. With k = 256 and v = 12, at least 269 bytes must
    // follow the header; whether a full tag is present is tested later.
    if (rest < k + v + 1) {
        throw ssh::IllegalArgumentException(std::string("Incomplete envelope payload."));
    }
    std::span<const std::uint8_t> all(bytes);
    auto wrapped = all.subspan(3, k);
    auto iv = all.subspan(3 + k, v);
    auto sealed = all.subspan(3 + k + v);

    platform::SecureBytes key = decryptKey(wrapped);
    const EVP_CIPHER* cipher = gcmFor(key.size());
    if (cipher == nullptr) {
        throw GeneralSecurityException(std::string("Unwrapped data key has an invalid length"));
    }
    if (sealed.size() < TAG_BYTES) {
        throw GeneralSecurityException(std::string("Envelope authentication failed"));
    }
    std::size_t textBytes = sealed.size() - TAG_BYTES;
    // The extra byte keeps the buffer non-empty for an empty text, because OpenSSL treats a null
    // output pointer as a request to process additional data. The resize at the end drops it.
    platform::SecureBytes plain(textBytes + 1);
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int finalLen = 0;
    std::uint8_t tag[TAG_BYTES];
    // The control call takes a non-const pointer, so the tag is copied out of the read-only span.
    std::copy(sealed.end() - TAG_BYTES, sealed.end(), tag);
    // The tag must be set before the final step, which compares it. Until that step succeeds, the
    // bytes in plain are unverified and must not be returned.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(v), nullptr) !=
            1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(),
                          static_cast<int>(textBytes)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &finalLen) != 1) {
        cryptoFailure("Envelope authentication failed");
    }
    plain.resize(textBytes);
    return ssh::EncodingUtils::getUTF8String(plain);
}

}  // namespace tarnwell::device
