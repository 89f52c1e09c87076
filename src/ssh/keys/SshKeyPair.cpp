/*
 * Joins a private and a public key and turns the private key's bare signature body into a complete
 * blob that names its algorithm. The self-check signs through the same path that callers use, then
 * asks the public half to verify the blob.
 */
#include "ssh/keys/SshKeyPair.h"

#include <string>

#include "ssh/common/ByteArrayWriter.h"

namespace tarnwell::ssh {

bool SshKeyPair::halvesMatch() const {
    static const std::uint8_t challenge[] = "tarnwell key pair check";
    if (!private_ || !public_) {
        return false;
    }
    std::string algorithm = public_->getSigningAlgorithm();
    // As a signature name "ssh-rsa" means SHA-1, so the check asks the RSA key for a SHA-256
    // signature instead.
    if (algorithm == "ssh-rsa") {
        algorithm = "rsa-sha2-256";
    }
    try {
        const auto signature = sign(public_.get(), algorithm, challenge);
        return public_->verifySignature(signature, challenge);
    } catch (const std::exception&) {
        // A half that throws while signing or verifying counts as a mismatch.
        return false;
    }
}

std::vector<std::uint8_t> SshKeyPair::sign(const SshPublicKey* /*key*/, std::string_view algorithm,
                                           std::span<const std::uint8_t> data) const {
    if (!private_) {
        throw IllegalStateException(std::string("Key pair has no private key"));
    }
    const std::vector<std::uint8_t> body = private_->sign(data, algorithm);
    // The 8 extra bytes hold the two 4-byte length prefixes.
    ByteArrayWriter out(body.size() + algorithm.size() + 8);
    out.writeString(algorithm);
    out.writeBinaryString(body);
    return out.toByteArray();
}

bool SshKeyPair::equals(const SshKeyPair& other) const {
    if (!private_ || !public_ || !other.private_ || !other.public_) {
        return false;
    }
    return other.private_->equals(*private_) && other.public_->equals(*public_);
}

int32_t SshKeyPair::hashCode() const {
    if (!private_) {
        throw IllegalStateException(std::string("Key pair has no private key"));
    }
    return private_->hashCode();
}

}  // namespace tarnwell::ssh
