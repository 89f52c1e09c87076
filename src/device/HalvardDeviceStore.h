#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "device/AbstractDeviceStore.h"

namespace tarnwell::device {

// The device store of the program: one folder per server below its root (see
// AbstractDeviceStore). Creating a store reads and writes no file.
class HalvardDeviceStore final : public AbstractDeviceStore {
  public:
    static constexpr const char* DIRECTORY_NAME = ".halvard-mcp";
    static constexpr const char* DEFAULT_KEY_STORE_FILE = "halvard-mcp-hsm.p12";

    // The key-store password is the installation's secret in root ("keystore-secret").
    HalvardDeviceStore(std::filesystem::path root, std::string keyStoreFileName);
    explicit HalvardDeviceStore(Settings settings);

    // The store the server uses: ".halvard-mcp" in the directory of the property user.home,
    // with "halvard-mcp-hsm.p12" as the per-server key-store file name.
    static std::shared_ptr<HalvardDeviceStore> defaultStore();

    const std::filesystem::path& root() const { return baseDir(); }
};

}  // namespace tarnwell::device
