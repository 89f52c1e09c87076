/*
 * Reads and writes a public key in a Base64 text format with boundary lines and headers. Both
 * constructors end with the binary key in blob_, from which toPublicKey and toString work.
 */
#include "ssh/keys/SECSHPublicKeyFile.h"

#include "ssh/common/EncodingUtils.h"
#include "ssh/common/Exceptions.h"
#include "ssh/keys/SshPublicKeyFileFactory.h"

namespace tarnwell::ssh {

SECSHPublicKeyFile::SECSHPublicKeyFile(std::span<const std::uint8_t> text)
    : Base64EncodedFileFormat(std::string(BEGIN), std::string(END)) {
    blob_ = getKeyBlob(text);
    // The decoded key is discarded: the call is there so that a blob that fails to decode stops
    // construction.
    SshPublicKeyFileFactory::decodeSSH2PublicKey(blob_);
}

SECSHPublicKeyFile::SECSHPublicKeyFile(const SshPublicKey& key, std::string_view comment)
    : Base64EncodedFileFormat(std::string(BEGIN), std::string(END)), blob_(key.getEncoded()) {
    if (!comment.empty()) {
        // The comment is stored inside double quotes; an empty one adds no header.
        setHeaderValue("Comment", "\"" + std::string(comment) + "\"");
    }
}

SshPublicKeyPtr SECSHPublicKeyFile::toPublicKey() {
    return SshPublicKeyFileFactory::decodeSSH2PublicKey(blob_);
}

std::string SECSHPublicKeyFile::toString() const {
    try {
        return EncodingUtils::getUTF8String(formatKey(blob_));
    } catch (const IOException&) {
        return "Invalid encoding!";
    }
}

}  // namespace tarnwell::ssh
