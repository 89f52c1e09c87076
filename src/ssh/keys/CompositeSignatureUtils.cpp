/*
 * Shared byte-level helpers for signatures and public keys that join an ML-DSA key with a second
 * algorithm. One group builds and parses the SSH framing, a name followed by a length-prefixed
 * body; the other builds the byte string to be signed and checks the ML-DSA half of a signature.
 * Parsed bodies are returned as spans rather than copies, so the input buffer must outlive them.
 * Malformed input is reported in two ways: the unwrap and read functions throw SshException, while
 * compositeSignatureBody and verifyMlDsaHalf turn failures into an empty optional or false.
 */
#include "ssh/keys/CompositeSignatureUtils.h"

#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/components/JCEProvider.h"

namespace tarnwell::ssh {

namespace {

std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// These spans are filled at run time during static initialisation, since reinterpret_cast is not
// allowed in a constant expression. Static initialisers in other source files must not rely on
// them, as they may still be empty then.
const std::span<const std::uint8_t> CompositeSignatureUtils::COMPOSITE_PREFIX =
    asBytes(CompositeSignatureUtils::PREFIX_TEXT);
const std::span<const std::uint8_t> CompositeSignatureUtils::LABEL_MLDSA44_ED25519 =
    asBytes(CompositeSignatureUtils::LABEL_MLDSA44_ED25519_TEXT);
const std::span<const std::uint8_t> CompositeSignatureUtils::LABEL_MLDSA87_P384 =
    asBytes(CompositeSignatureUtils::LABEL_MLDSA87_P384_TEXT);

// The result is prefix, label, one length byte, context and the SHA-512 of the message, in that
// order. A 3-byte context adds the byte 3 and its own 3 bytes; an empty one adds just a zero byte.
std::vector<std::uint8_t> CompositeSignatureUtils::constructMPrime(
    std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> label,
    std::span<const std::uint8_t> context, std::span<const std::uint8_t> message) {
    // The length has to fit the single byte written below; 256 would wrap to 0 and read as an
    // empty context.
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
    // Sized exactly in advance, because the copies and the digest are written through a raw
    // pointer without further bounds checks. The digest fills the last 64 bytes.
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

// Accepts a wrapped signature or a bare one. Input that doesn't look like a wrapper for this
// algorithm is returned whole, as a bare body.
std::span<const std::uint8_t> CompositeSignatureUtils::unwrapSignature(
    std::span<const std::uint8_t> signature, std::string_view expectedAlgorithm) {
    if (signature.size() < 4) {
        return signature;
    }
    // The bytes are widened to unsigned before shifting, so a first byte of 0x80 or more gives a
    // negative n, which the next check sends down the bare path.
    const auto n = static_cast<int32_t>((static_cast<uint32_t>(signature[0]) << 24) |
                                        (static_cast<uint32_t>(signature[1]) << 16) |
                                        (static_cast<uint32_t>(signature[2]) << 8) | signature[3]);
    // Only a name length equal to the expected one marks a wrapper: "ssh-mldsa44-ed25519" has 19
    // characters, so its wrapper starts 00 00 00 13. A different name of the same length gets past
    // this and is rejected as a mismatch below.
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
        // Rethrown ahead of the general handler, which would otherwise turn a name mismatch into a
        // bare signature.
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

std::vector<std::uint8_t> encodeCompositeBlob(
    std::string_view name, const std::optional<std::vector<std::uint8_t>>& composite) {
    try {
        // The 8 is two 4-byte length fields: a 19-byte name and a 100-byte composite need 127
        // bytes. A missing composite is written as an empty string, just like one that is present
        // but empty.
        ByteArrayWriter w(8 + name.size() + (composite ? composite->size() : 0));
        w.writeString(name);
        w.writeBinaryString(composite ? std::span<const std::uint8_t>(*composite)
                                      : std::span<const std::uint8_t>());
        return w.toByteArray();
    } catch (const IOException&) {
        throw SshException("Failed to encode " + std::string(name) + " public key",
                           SshException::INTERNAL_ERROR, std::current_exception());
    }
}

std::span<const std::uint8_t> readCompositeBlob(std::span<const std::uint8_t> blob, int length,
                                                std::string_view name) {
    // Clamps length to the blob: for 50 bytes, 80 becomes 50 and -1 becomes 0.
    const size_t len = std::min(blob.size(), static_cast<size_t>(std::max(length, 0)));
    ByteArrayReader reader(blob.first(len));
    try {
        const std::string found = reader.readString();
        if (found != name) {
            throw SshException(
                "The encoded key is not " + std::string(name) + " (found " + found + ")",
                SshException::INTERNAL_ERROR);
        }
        const auto composite = reader.readBinaryStringView();
        if (reader.available() != 0) {
            throw SshException("Unexpected trailing data in public key encoding",
                               SshException::INTERNAL_ERROR);
        }
        return composite;
    } catch (const IOException& e) {
        Log::log(Log::Level::ERROR, "Failed to decode " + std::string(name) + " public key", &e,
                 {});
        throw SshException("Failed to decode public key: " + failureText(e),
                           SshException::INTERNAL_ERROR, std::current_exception());
    }
}

// Gives no value for an empty signature or a wrapper that unwrapSignature rejects. A bare
// signature does give a value, so its content still has to be verified.
std::optional<std::span<const std::uint8_t>> compositeSignatureBody(
    std::span<const std::uint8_t> signature, std::string_view name) {
    if (signature.empty()) {
        return std::nullopt;
    }
    try {
        return CompositeSignatureUtils::unwrapSignature(signature, name);
    } catch (const SshException&) {
        return std::nullopt;
    }
}

bool verifyMlDsaHalf(const platform::MlDsaPublicKey& key, std::span<const std::uint8_t> mprime,
                     std::span<const std::uint8_t> label, std::span<const std::uint8_t> signature) {
    try {
        return key.verify(mprime, label, signature);
    } catch (const std::exception& e) {
        Log::warn("{} verification failed with exception: {}",
                  platform::mlDsaName(key.parameterSet()), failureText(e));
        return false;
    }
}

// Bytes count as signed, and the sum is unsigned so that overflow wraps. For 01 FF, h goes from 1
// to 31 + 1 = 32, then to 992 - 1 = 991; empty input gives 1.
int32_t compositeByteArrayHash(std::span<const std::uint8_t> bytes) noexcept {
    uint32_t h = 1;
    for (std::uint8_t b : bytes) {
        h = 31 * h + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b)));
    }
    return static_cast<int32_t>(h);
}

}  // namespace tarnwell::ssh
