#include "device/KeyStoreSecret.h"

#include <openssl/crypto.h>

#include <array>

#include "device/DeviceEncoding.h"
#include "ssh/common/SecureFiles.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::device::KeyStoreSecret {
namespace {

constexpr std::size_t SECRET_BYTES = 32;

std::string readSecret(const std::filesystem::path& file) {
    platform::SecureBytes bytes = ssh::SecureFiles::read(file, 4096);
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    bool usable = text.size() >= 16;
    if (usable) {
        try {
            usable = DeviceEncoding::decodeBase64(text).size() >= 16;
        } catch (const ssh::IllegalArgumentException&) {
            usable = false;
        }
    }
    if (!usable) {
        DeviceEncoding::wipe(text);
        throw ssh::IllegalStateException("Key-store secret file holds no usable secret: " +
                                         file.string());
    }
    return text;
}

}  // namespace

std::string loadOrCreate(const std::filesystem::path& stateDir) {
    std::filesystem::path file = stateDir / FILE_NAME;
    // Whoever could write the folder could swap the secret for one they know.
    ssh::SecureFiles::ensurePrivateDirectory(stateDir);
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        return readSecret(file);
    }
    std::array<std::uint8_t, SECRET_BYTES> raw{};
    DeviceEncoding::randomBytes(raw);
    std::string text = DeviceEncoding::base64(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    // The temporary file is created O_EXCL 0600 and moved in only where no secret exists yet, so
    // a reader never sees a half-written secret and two first uses cannot disagree.
    bool created = ssh::SecureFiles::createExclusively(
        file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (created) {
        return text;
    }
    DeviceEncoding::wipe(text);
    return readSecret(file);
}

}  // namespace tarnwell::device::KeyStoreSecret
