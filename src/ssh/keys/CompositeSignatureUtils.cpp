#include "ssh/keys/CompositeSignatureUtils.h"

#include <openssl/evp.h>

#include <string>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/SshException.h"
#include "ssh/components/JCEProvider.h"

namespace tarnwell::ssh {

namespace {

std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

const std::span<const std::uint8_t> CompositeSignatureUtils::COMPOSITE_PREFIX =
    asBytes(CompositeSignatureUtils::PREFIX_TEXT);
const std::span<const std::uint8_t> CompositeSignatureUtils::LABEL_MLDSA44_ED25519 =
    asBytes(CompositeSignatureUtils::LABEL_MLDSA44_ED25519_TEXT);
const std::span<const std::uint8_t> CompositeSignatureUtils::LABEL_MLDSA87_P384 =
    asBytes(CompositeSignatureUtils::LABEL_MLDSA87_P384_TEXT);

std::vector<std::uint8_t> CompositeSignatureUtils::constructMPrime(
    std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> label,
    std::span<const std::uint8_t> context, std::span<const std::uint8_t> message) {
    if (context.size() >= 256) {
        throw SshException("Context length exceeds 255 bytes: " + std::to_string(context.size()),
                           SshException::BAD_API_USAGE);
    }
    const EVP_MD* md = nullptr;
    try {
        md = JCEProvider::fetchDigest("SHA512", "SHA-512");
    } catch (const std::exception&) {
        throw SshException("SHA-512 digest algorithm not available", SshException::JCE_ERROR,
                           std::current_exception());
    }
    std::vector<std::uint8_t> out(prefix.size() + label.size() + 1 + context.size() + 64);
    std::uint8_t* p = out.data();
    p = std::copy(prefix.begin(), prefix.end(), p);
    p = std::copy(label.begin(), label.end(), p);
    *p++ = static_cast<std::uint8_t>(context.size());
    p = std::copy(context.begin(), context.end(), p);
    unsigned int len = 0;
    if (EVP_Digest(message.data(), message.size(), p, &len, md, nullptr) != 1 || len != 64) {
        throw SshException("SHA-512 digest algorithm not available", SshException::JCE_ERROR,
                           std::make_exception_ptr(ProviderException("SHA-512 failed")));
    }
    return out;
}

std::span<const std::uint8_t> CompositeSignatureUtils::unwrapSignature(
    std::span<const std::uint8_t> signature, std::string_view expectedAlgorithm) {
    if (signature.size() < 4) {
        return signature;
    }
    const auto n = static_cast<int32_t>((static_cast<uint32_t>(signature[0]) << 24) |
                                        (static_cast<uint32_t>(signature[1]) << 16) |
                                        (static_cast<uint32_t>(signature[2]) << 8) | signature[3]);
    if (n < 1 || static_cast<size_t>(n) != expectedAlgorithm.size() ||
        static_cast<size_t>(n) > signature.size() - 4) {
        return signature;
    }
    ByteArrayReader reader(signature);
    std::span<const std::uint8_t> body;
    try {
        const std::string name = reader.readString();
        if (name != expectedAlgorithm) {
            throw SshException("Signature algorithm mismatch: expected " +
                                   std::string(expectedAlgorithm) + " but was " + name,
                               SshException::INTERNAL_ERROR);
        }
        body = reader.readBinaryStringView();
    } catch (const SshException&) {
        throw;
    } catch (const std::exception&) {
        return signature;  // an unreadable body: take the whole input as a bare body
    }
    if (reader.available() != 0) {
        throw SshException("Unexpected trailing data in SSH signature wrapper",
                           SshException::INTERNAL_ERROR);
    }
    return body;
}

std::string failureText(const std::exception& e) {
    const char* m = e.what();
    return m != nullptr && *m != '\0' ? m : "null";
}

int32_t compositeByteArrayHash(std::span<const std::uint8_t> bytes) noexcept {
    uint32_t h = 1;
    for (std::uint8_t b : bytes) {
        h = 31 * h + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b)));
    }
    return static_cast<int32_t>(h);
}

}  // namespace tarnwell::ssh
