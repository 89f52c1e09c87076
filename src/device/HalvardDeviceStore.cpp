/*
 * Sets up the general device store with a root folder and a key-store file name; the storage
 * itself is the base class's work.
 */
#include "device/HalvardDeviceStore.h"

#include "ssh/common/Properties.h"

namespace tarnwell::device {
namespace {

// Lets the constructor build the base class's argument within its initializer list; other settings
// keep their defaults.
AbstractDeviceStore::Settings settingsFor(std::filesystem::path root, std::string keyStoreFileName) {
    AbstractDeviceStore::Settings s;
    s.baseDir = std::move(root);
    s.keyStoreFileName = std::move(keyStoreFileName);
    return s;
}

}  // namespace

HalvardDeviceStore::HalvardDeviceStore(std::filesystem::path root, std::string keyStoreFileName)
    : AbstractDeviceStore(settingsFor(std::move(root), std::move(keyStoreFileName))) {}

HalvardDeviceStore::HalvardDeviceStore(Settings settings)
    : AbstractDeviceStore(std::move(settings)) {}

std::shared_ptr<HalvardDeviceStore> HalvardDeviceStore::defaultStore() {
    std::filesystem::path home = ssh::Properties::get("user.home", "");
    // Each call makes a new store object; none is cached here.
    return std::make_shared<HalvardDeviceStore>(home / DIRECTORY_NAME, DEFAULT_KEY_STORE_FILE);
}

}  // namespace tarnwell::device
