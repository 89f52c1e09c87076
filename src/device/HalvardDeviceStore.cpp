#include "device/HalvardDeviceStore.h"

#include "ssh/common/Properties.h"

namespace tarnwell::device {

HalvardDeviceStore::HalvardDeviceStore(std::filesystem::path root, std::string keyStoreFileName)
    : root_(std::move(root)), keyStoreFileName_(std::move(keyStoreFileName)) {}

std::shared_ptr<HalvardDeviceStore> HalvardDeviceStore::defaultStore() {
    std::filesystem::path home = ssh::Properties::get("user.home", "");
    return std::make_shared<HalvardDeviceStore>(home / DIRECTORY_NAME, DEFAULT_KEY_STORE_FILE);
}

}  // namespace tarnwell::device
