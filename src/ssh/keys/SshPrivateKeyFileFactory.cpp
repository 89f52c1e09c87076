#include "ssh/keys/SshPrivateKeyFileFactory.h"

#include <algorithm>
#include <fstream>
#include <new>

#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/Properties.h"
#include "ssh/components/JCEProvider.h"
#include "ssh/keys/LorvexPrivateKeyFile.h"
#include "ssh/keys/OpenSSHPrivateKeyFile.h"
#include "ssh/keys/SSHCOMPrivateKeyFile.h"

namespace tarnwell::ssh {

namespace {

bool verbose() {
    auto value = Properties::get("tarnwell.verbose");
    if (!value) {
        return false;
    }
    std::string lower = *value;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "true";
}

std::vector<uint8_t> readLimited(std::istream& in) {
    std::vector<uint8_t> bytes;
    bytes.reserve(32);
    char buffer[8192];
    while (in) {
        in.read(buffer, sizeof(buffer));
        const auto n = static_cast<size_t>(in.gcount());
        if (bytes.size() + n > SshPrivateKeyFileFactory::MAX_FILE_SIZE) {
            throw IOException("The private key file is larger than 1 MiB");
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    if (in.bad()) {
        throw IOException("Failed to read the private key file");
    }
    return bytes;
}

}  // namespace

std::unique_ptr<SshPrivateKeyFile> SshPrivateKeyFileFactory::parse(
    const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        throw IOException(path.string() + " (No such file or directory)");
    }
    // Paths come from tool calls: devices, pipes and huge files must not be read.
    if (!std::filesystem::is_regular_file(status)) {
        throw IOException(path.string() + " is not a regular file");
    }
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > MAX_FILE_SIZE) {
        throw IOException("The private key file is larger than 1 MiB");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw IOException(path.string() + " (Permission denied)");
    }
    return parse(in);
}

std::unique_ptr<SshPrivateKeyFile> SshPrivateKeyFileFactory::parse(std::istream& in) {
    const auto bytes = readLimited(in);
    return parse(std::span<const uint8_t>(bytes));
}

std::unique_ptr<SshPrivateKeyFile> SshPrivateKeyFileFactory::parse(
    std::span<const uint8_t> formattedKey) {
    // No alternative reader exists for the extra provider; only its diagnostic remains.
    if (JCEProvider::hasBCProvider() && verbose()) {
        Log::warn(
            "Bouncycastle PKIX not in classpath so falling back to older implementation of "
            "OpenSSHPrivateKeyFile.");
    }
    try {
        if (OpenSSHPrivateKeyFile::isFormatted(formattedKey)) {
            return std::make_unique<OpenSSHPrivateKeyFile>(
                std::vector<uint8_t>(formattedKey.begin(), formattedKey.end()));
        }
        if (Base64EncodedFileFormat::isFormatted(formattedKey, LorvexPrivateKeyFile::BEGIN,
                                                 LorvexPrivateKeyFile::END)) {
            return std::make_unique<LorvexPrivateKeyFile>(formattedKey);
        }
        if (Base64EncodedFileFormat::isFormatted(formattedKey, SSHCOMPrivateKeyFile::BEGIN,
                                                 SSHCOMPrivateKeyFile::END)) {
            return std::make_unique<SSHCOMPrivateKeyFile>(
                std::vector<uint8_t>(formattedKey.begin(), formattedKey.end()));
        }
    } catch (const std::bad_alloc&) {
        throw IOException("An error occurred parsing a private key file! Is the file corrupt?");
    }
    throw IOException("A suitable key format could not be found!");
}

}  // namespace tarnwell::ssh
