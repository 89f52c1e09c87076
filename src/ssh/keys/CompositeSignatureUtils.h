#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/MlDsa.h"

namespace tarnwell::ssh {

// What the two composite ML-DSA signature algorithms share: the constants of the composite
// construction (prefix "CompositeAlgorithmSignatures2025"), the message representative M' that
// both component signatures cover, and the removal of the SSH signature wrapper. Stateless.
class CompositeSignatureUtils {
  public:
    CompositeSignatureUtils() = delete;

    static constexpr std::string_view PREFIX_TEXT = "CompositeAlgorithmSignatures2025";
    static constexpr std::string_view LABEL_MLDSA44_ED25519_TEXT = "COMPSIG-MLDSA44-Ed25519-SHA512";
    static constexpr std::string_view LABEL_MLDSA87_P384_TEXT = "COMPSIG-MLDSA87-ECDSA-P384-SHA512";

    // The US-ASCII bytes of the texts above (32, 30 and 33 bytes).
    static const std::span<const std::uint8_t> COMPOSITE_PREFIX;
    static const std::span<const std::uint8_t> LABEL_MLDSA44_ED25519;
    static const std::span<const std::uint8_t> LABEL_MLDSA87_P384;

    // M' = prefix || label || len(context) as one byte || context || SHA-512(message).
    // SshException reason 4 "Context length exceeds 255 bytes: <n>" for a context of 256 bytes
    // or more (before any hashing); reason 16 "SHA-512 digest algorithm not available" when the
    // provider has no SHA-512.
    static std::vector<std::uint8_t> constructMPrime(std::span<const std::uint8_t> prefix,
                                                     std::span<const std::uint8_t> label,
                                                     std::span<const std::uint8_t> context,
                                                     std::span<const std::uint8_t> message);

    // The body of `signature` when it is wrapped as string `expectedAlgorithm`, string body; the
    // input itself when it is taken for a bare body (empty, under 4 bytes, a first length that is
    // not the name's length or runs past the data, or an unreadable body). The result is a view
    // into `signature`. SshException reason 5 "Signature algorithm mismatch: expected <e> but
    // was <found>" for a name of the right length but other text, and "Unexpected trailing data
    // in SSH signature wrapper" for bytes after the body.
    static std::span<const std::uint8_t> unwrapSignature(std::span<const std::uint8_t> signature,
                                                         std::string_view expectedAlgorithm);
};

// A failure's message for the texts that end with it ("null" when it has none).
std::string failureText(const std::exception& e);

// The decoding steps the two composite public keys share; `name` is the algorithm's.

// string name, string composite; an absent composite is written as an empty string.
// SshException reason 5 "Failed to encode <name> public key" when writing fails.
std::vector<std::uint8_t> encodeCompositeBlob(
    std::string_view name, const std::optional<std::vector<std::uint8_t>>& composite);

// The composite key of a blob (a view into it), read from its first `length` bytes.
// SshException reason 5 "The encoded key is not <name> (found <found>)" for another name and
// "Unexpected trailing data in public key encoding" for bytes after the composite key. A reader
// I/O error is logged at ERROR "Failed to decode <name> public key" and raised as SshException
// reason 5 "Failed to decode public key: <its message>" with it as cause.
std::span<const std::uint8_t> readCompositeBlob(std::span<const std::uint8_t> blob, int length,
                                                std::string_view name);

// The body to check, or none for an empty signature or a wrapper that unwrapSignature refuses.
std::optional<std::span<const std::uint8_t>> compositeSignatureBody(
    std::span<const std::uint8_t> signature, std::string_view name);

// The ML-DSA half of a composite signature over M' with the label as context. A failure it
// raises is logged at WARN "<ML-DSA-nn> verification failed with exception: ..." and is false.
bool verifyMlDsaHalf(const platform::MlDsaPublicKey& key, std::span<const std::uint8_t> mprime,
                     std::span<const std::uint8_t> label, std::span<const std::uint8_t> signature);

// Java's Arrays.hashCode of a byte array: h = 1, then h = 31 h + (signed byte), wrapping.
int32_t compositeByteArrayHash(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace tarnwell::ssh
