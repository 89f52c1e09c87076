#pragma once

#include <memory>

#include "device/HalvardDeviceStore.h"

namespace tarnwell::device {

// The client of the Halvard device-registration service. The application creates exactly one,
// at start-up before the command line is parsed and before any SSH use builds the algorithm
// registry.
//
// So far only its construction; registration, status, revocation and certificate issuing come
// with the device-registration client, which completes the class in place.
class HalvardService {
  public:
    // Makes sure the process's cryptography providers are loaded (the default one and the extra
    // one the algorithm registry needs). An extra provider that cannot be loaded is no failure:
    // the algorithms that need it are left out of the registry. Touches neither the disk nor the
    // network.
    explicit HalvardService(std::shared_ptr<HalvardDeviceStore> store);

    const std::shared_ptr<HalvardDeviceStore>& store() const { return store_; }

  private:
    std::shared_ptr<HalvardDeviceStore> store_;
};

}  // namespace tarnwell::device
