#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace tarnwell::device {

// The on-disk store of the device credentials, one folder per server below its root.
//
// So far only where it lives; the credential files come with the device-registration client,
// which completes the class in place. Creating a store reads and writes no file.
class HalvardDeviceStore {
  public:
    static constexpr const char* DIRECTORY_NAME = ".halvard-mcp";
    static constexpr const char* DEFAULT_KEY_STORE_FILE = "halvard-mcp-hsm.p12";

    HalvardDeviceStore(std::filesystem::path root, std::string keyStoreFileName);

    // The store the server uses: ".halvard-mcp" in the directory of the property user.home,
    // with "halvard-mcp-hsm.p12" as the per-server key-store file name.
    static std::shared_ptr<HalvardDeviceStore> defaultStore();

    const std::filesystem::path& root() const { return root_; }
    const std::string& keyStoreFileName() const { return keyStoreFileName_; }

  private:
    std::filesystem::path root_;
    std::string keyStoreFileName_;
};

}  // namespace tarnwell::device
