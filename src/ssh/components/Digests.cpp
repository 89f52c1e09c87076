/*
 * Computes hashes over SSH-encoded values with an OpenSSL digest context. The put methods all end
 * in putBytes, which feeds the context, and doFinal reads the hash and restarts it. The context
 * holds the running state, so the order of the calls decides the result.
 */
#include "ssh/components/Digests.h"

#include <openssl/crypto.h>

#include "ssh/components/JCEProvider.h"

namespace tarnwell::ssh {

// The initialisers rely on algorithm_ being declared before md_: the fetch reads the member, since
// the parameter has been moved from.
AbstractDigest::AbstractDigest(std::string algorithm)
    : algorithm_(std::move(algorithm)),
      md_(JCEProvider::fetchDigest(JCEProvider::opensslDigestName(algorithm_), algorithm_)),
      ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), md_, nullptr) != 1) {
        throw ProviderException(takeOpenSslError("digest set-up failed"));
    }
}

AbstractDigest::~AbstractDigest() = default;

void AbstractDigest::putBytes(std::span<const uint8_t> data) {
    if (!data.empty() && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
        throw ProviderException(takeOpenSslError("digest update failed"));
    }
}

void AbstractDigest::putByte(uint8_t b) {
    putBytes(std::span<const uint8_t>(&b, 1));
}

void AbstractDigest::putInt(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    putBytes(b);
}

void AbstractDigest::putString(std::string_view text) {
    putInt(static_cast<uint32_t>(text.size()));
    putBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The length prefix counts the sign byte: 128 is fed as length 2, then 00 80. The temporary copy
// is wiped because the number may be a shared secret.
void AbstractDigest::putBigInteger(const BigInteger& value) {
    std::vector<uint8_t> bytes = value.toByteArray();
    putInt(static_cast<uint32_t>(bytes.size()));
    putBytes(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::size_t AbstractDigest::doFinal(std::span<uint8_t> out) {
    unsigned int len = 0;
    // EVP_DigestFinal_ex takes no buffer size and writes the full digest, so the room is checked
    // first.
    if (out.size() < getDigestLength() || EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1) {
        throw ProviderException(takeOpenSslError("digest final failed"));
    }
    reset();
    return len;
}

std::vector<uint8_t> AbstractDigest::doFinal() {
    std::vector<uint8_t> out(getDigestLength());
    // Calls the span overload, which also does the reset, and trims the vector to the length
    // written.
    out.resize(doFinal(std::span<uint8_t>(out)));
    return out;
}

void AbstractDigest::reset() {
    if (EVP_DigestInit_ex2(ctx_.get(), md_, nullptr) != 1) {
        throw ProviderException(takeOpenSslError("digest reset failed"));
    }
}

std::string AbstractDigest::getProvider() const {
    return providerName(EVP_MD_get0_provider(md_));
}

std::size_t AbstractDigest::getDigestLength() const {
    return static_cast<std::size_t>(EVP_MD_get_size(md_));
}

}  // namespace tarnwell::ssh
