#include "ssh/keys/SshKeyPair.h"

#include "ssh/common/ByteArrayWriter.h"

namespace tarnwell::ssh {

std::vector<std::uint8_t> SshKeyPair::sign(const SshPublicKey* /*key*/, std::string_view algorithm,
                                           std::span<const std::uint8_t> data) const {
    if (!private_) {
        throw IllegalStateException(std::string("Key pair has no private key"));
    }
    const std::vector<std::uint8_t> body = private_->sign(data, algorithm);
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
