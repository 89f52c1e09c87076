/*
 * Turns SSH public-key blobs and public-key texts into key and key-file objects. Both
 * decodeSSH2PublicKey overloads end in decodeAs, which gets a key of the chosen algorithm from the
 * ComponentManager and lets it read the blob. parse tests the text for one format after the other
 * and builds the matching file object from it.
 */
#include "ssh/keys/SshPublicKeyFileFactory.h"

#include <new>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/keys/OpenSSHPublicKeyFile.h"
#include "ssh/keys/SECSHPublicKeyFile.h"

namespace tarnwell::ssh {

namespace {

SshPublicKeyPtr decodeAs(std::string_view algorithm, std::span<const std::uint8_t> blob) {
    try {
        std::unique_ptr<SshPublicKey> key =
            ComponentManager::getInstance().createPublicKey(algorithm);
        // The key receives the whole blob from offset 0, algorithm name included. The size is
        // capped at INT32_MAX before the cast, so a huge blob can't turn into a negative length.
        key->init(blob, 0, static_cast<int>(std::min<std::size_t>(blob.size(), INT32_MAX)));
        return SshPublicKeyPtr(std::move(key));
    } catch (const SshException& e) {
        throw SshIOException(e);
    }
}

}  // namespace

SshPublicKeyPtr SshPublicKeyFileFactory::decodeSSH2PublicKey(std::span<const std::uint8_t> blob) {
    try {
        ByteArrayReader reader(blob);
        const std::string algorithm = reader.readString();
        return decodeAs(algorithm, blob);
    } catch (const std::bad_alloc&) {
        throw IOException(
            std::string("An error occurred parsing a public key file! Is the file corrupt?"));
    }
}

SshPublicKeyPtr SshPublicKeyFileFactory::decodeSSH2PublicKey(std::string_view algorithm,
                                                             std::span<const std::uint8_t> blob) {
    return decodeAs(algorithm, blob);
}

std::unique_ptr<SshPublicKeyFile> SshPublicKeyFileFactory::parse(
    std::span<const std::uint8_t> text) {
    try {
        if (Base64EncodedFileFormat::isFormatted(text, SECSHPublicKeyFile::BEGIN,
                                                 SECSHPublicKeyFile::END)) {
            return std::make_unique<SECSHPublicKeyFile>(text);
        }
        if (OpenSSHPublicKeyFile::isFormatted(text)) {
            auto file = std::make_unique<OpenSSHPublicKeyFile>(text);
            // The decoded key is dropped; the call is made so that an undecodable OpenSSH line
            // fails here and not at the caller's first toPublicKey.
            file->toPublicKey();
            return file;
        }
    } catch (const IOException&) {
        // Must stand before the std::exception handler, which would replace the specific message
        // with the general one.
        throw;
    } catch (const std::exception& e) {
        Log::error("Cannot parse public key", e);
        throw IOException(
            std::string("An error occurred parsing a public key file! Is the file corrupt?"));
    }
    throw IOException(std::string("Unable to parse key, format could not be identified"));
}

}  // namespace tarnwell::ssh
