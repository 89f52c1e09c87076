// Feeds one input to envelope opening (as the stored text, and as raw envelope bytes so the length
// checks are reached without valid Base64), the server-URL normaliser (whose accepted results
// must be fixed points and name a folder of their own) and the DPoP key reader.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "device/AbstractDeviceStore.h"
#include "device/DeviceEncoding.h"
#include "device/DpopSigner.h"
#include "device/ServerUrlNormalizer.h"
#include "device/SoftwareEncryptionProvider.h"

using namespace tarnwell;

namespace {

const device::SoftwareEncryptionProvider& provider() {
    static std::unique_ptr<device::SoftwareEncryptionProvider> p = [] {
        device::SoftwareEncryptionProvider::Builder b;
        b.keyStorePath(TARNWELL_FUZZ_KEY_STORE).keyAlias("halvard-mcp").keyStorePassword("fuzz").rsaKeySize(2048);
        return b.build();
    }();
    return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        provider().decrypt(text);
    } catch (const std::exception&) {
    }
    try {
        provider().decrypt(device::DeviceEncoding::base64({data, size}));
    } catch (const std::exception&) {
    }
    try {
        std::string url = device::ServerUrlNormalizer::normalize(text);
        if (device::ServerUrlNormalizer::normalize(url) != url) {
            std::abort();
        }
        std::string key = device::AbstractDeviceStore::toServerKey(url);
        if (key.empty() || key == "." || key == ".." || key.find('/') != std::string::npos) {
            std::abort();
        }
    } catch (const std::exception&) {
    }
    if (size > 0 && data[0] == '{') {
        try {
            device::DpopSigner::fromPrivateKeyJwk(text).createProof("POST", "https://h/t");
        } catch (const std::exception&) {
        }
    }
    return 0;
}
