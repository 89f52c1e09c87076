#include "device/HalvardService.h"

#include "ssh/common/CryptoProviders.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::device {

HalvardService::HalvardService(std::shared_ptr<HalvardDeviceStore> store)
    : store_(std::move(store)) {
    if (!store_) {
        throw ssh::IllegalArgumentException(std::string("store"));
    }
    ssh::CryptoProviders::initialize();
    // The build provides no service extensions.
}

}  // namespace tarnwell::device
