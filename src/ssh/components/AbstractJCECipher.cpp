/*
 * Runs an OpenSSL cipher on behalf of derived classes. Construction fetches the algorithm and
 * allocates an unkeyed context; initProvider then has to key that context before transform sends
 * data through it. Each transform continues from the cipher state the previous one left there, so
 * calls must follow the order of the data stream and must not overlap on one object. Failures
 * while keying or transforming surface as an IOException whose cause carries the provider's error
 * text.
 */
#include "ssh/components/AbstractJCECipher.h"

#include <openssl/crypto.h>

#include <climits>

#include "ssh/common/Exceptions.h"
#include "ssh/components/JCEProvider.h"

namespace tarnwell::ssh {

namespace cipher_detail {

std::size_t update(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, std::size_t length) {
    std::size_t done = 0;
    std::size_t written = 0;
    while (done < length) {
        // The length parameter is an int, so long input goes in pieces of at most 1 GiB. That size
        // is a power of two, so a cut between pieces does not split a 16-byte block.
        const std::size_t chunk = std::min<std::size_t>(length - done, 1u << 30);
        int outl = 0;
        if (EVP_CipherUpdate(ctx, out + written, &outl, in + done, static_cast<int>(chunk)) != 1) {
            // No real byte count reaches SIZE_MAX, so it can serve as the failure mark that
            // transform tests for.
            return SIZE_MAX;
        }
        done += chunk;
        // Input and output advance separately because a block cipher may hold back part of a block
        // and write less than it was given.
        written += static_cast<std::size_t>(outl);
    }
    return written;
}

void throwProviderFailure(const std::string& message, std::string_view fallback) {
    const std::string providerText = takeOpenSslError(fallback);
    std::exception_ptr cause = std::make_exception_ptr(ProviderException(providerText));
    throw IOException(message, cause);
}

}  // namespace cipher_detail

AbstractJCECipher::AbstractJCECipher(std::string transformation, std::string keySpec,
                                     std::string engineName, std::size_t keyLength,
                                     std::size_t blockSize, std::string name, SecurityLevel level,
                                     int32_t priority)
    : AbstractSshCipher(std::move(name), level, priority),
      transformation_(std::move(transformation)),
      keySpec_(std::move(keySpec)),
      engineName_(std::move(engineName)),
      keyLength_(keyLength),
      blockSize_(blockSize) {
    // Has to come after the initialiser list, since it reads engineName_ and transformation_.
    createCipher();
}

AbstractJCECipher::~AbstractJCECipher() = default;

void AbstractJCECipher::createCipher() {
    try {
        cipher_ = JCEProvider::fetchCipher(engineName_, transformation_);
    } catch (const NoSuchAlgorithmException&) {
        throw IOException("Algorithm not supported:" + transformation_);
    }
    // The new context is held locally and moved in once it exists, so a failed allocation leaves
    // the old ctx_ in place.
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        throw IOException(std::string("Algorithm not supported:") + transformation_);
    }
    ctx_ = std::move(ctx);
}

std::optional<std::string> AbstractJCECipher::getProvider() const {
    if (cipher_ == nullptr) {
        return std::nullopt;
    }
    return providerName(EVP_CIPHER_get0_provider(cipher_));
}

// Checks minimum lengths only. A longer key passes here, yet initProvider takes key.size() as the
// key length, so the caller has to pass on just the part the cipher uses.
void AbstractJCECipher::checkKeyAndIv(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                      std::size_t ivNeeded) const {
    if (key.size() < keyLength_) {
        throw IllegalArgumentException("Key of " + std::to_string(key.size()) +
                                       " bytes is shorter than the " + std::to_string(keyLength_) +
                                       " bytes " + getAlgorithm() + " needs");
    }
    if (iv.size() < ivNeeded) {
        throw IllegalArgumentException("IV of " + std::to_string(iv.size()) +
                                       " bytes is shorter than the " + std::to_string(ivNeeded) +
                                       " bytes " + getAlgorithm() + " needs");
    }
}

void AbstractJCECipher::initProvider(int mode, std::span<const uint8_t> key,
                                     std::span<const uint8_t> iv) {
    const int enc = mode == SshCipher::ENCRYPT_MODE ? 1 : 0;
    // Sets the algorithm and direction without a key, because the key length can be changed only
    // once the cipher is known and has to be settled before the key is loaded.
    if (EVP_CipherInit_ex2(ctx_.get(), cipher_, nullptr, nullptr, enc, nullptr) != 1) {
        cipher_detail::throwProviderFailure("Invalid encryption key", "cipher set-up failed");
    }
    // Asks for a new length only when it differs from the cipher's own, since ciphers with a fixed
    // key length reject other sizes.
    if (static_cast<std::size_t>(EVP_CIPHER_CTX_get_key_length(ctx_.get())) != key.size() &&
        EVP_CIPHER_CTX_set_key_length(ctx_.get(), static_cast<int>(key.size())) != 1) {
        cipher_detail::throwProviderFailure("Invalid encryption key", "invalid key length");
    }
    // With padding off the cipher adds no bytes of its own, so whole blocks in give the same
    // number of bytes out.
    EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
    if (EVP_CipherInit_ex2(ctx_.get(), nullptr, key.data(), nullptr, enc, nullptr) != 1) {
        cipher_detail::throwProviderFailure("Invalid encryption key", "invalid key");
    }
    // Loading the IV in a call of its own lets a failure here be reported apart from a bad key.
    // The null cipher and key leave what was set above untouched.
    if (!iv.empty() &&
        EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, iv.data(), enc, nullptr) != 1) {
        cipher_detail::throwProviderFailure("Invalid algorithm parameter", "invalid IV");
    }
}

void AbstractJCECipher::transform(std::span<const uint8_t> src, std::size_t srcOffset,
                                  std::span<uint8_t> dest, std::size_t destOffset,
                                  std::size_t length) {
    // Comes before the range checks, so an empty transform succeeds whatever the offsets are.
    if (length == 0) {
        return;
    }
    cipher_detail::checkRanges(src, srcOffset, dest, destOffset, length);
    // May return a pointer into dest, after moving overlapping input there; from here on the data
    // must be read through in, not src.
    const uint8_t* in = cipher_detail::prepareInput(src, srcOffset, dest, destOffset, length);
    if (cipher_detail::update(ctx_.get(), dest.data() + destOffset, in, length) == SIZE_MAX) {
        const std::string text = takeOpenSslError("Short buffer");
        throw IOException(text, std::make_exception_ptr(ProviderException(text)));
    }
}

}  // namespace tarnwell::ssh
