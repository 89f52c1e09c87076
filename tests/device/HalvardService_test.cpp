#include "device/HalvardService.h"

#include <gtest/gtest.h>

#include <openssl/provider.h>

#include "ssh/common/Exceptions.h"
#include "ssh/common/Properties.h"

namespace tarnwell::device {
namespace {

TEST(HalvardDeviceStoreTest, DefaultStoreLivesInTheHomeDirectoryAndTouchesNothing) {
    auto home =
        std::filesystem::temp_directory_path() / ("tw-device-" + std::to_string(::getpid()));
    ssh::Properties::set("user.home", home.string());
    auto store = HalvardDeviceStore::defaultStore();
    EXPECT_EQ(store->root(), home / ".halvard-mcp");
    EXPECT_EQ(store->keyStoreFileName(), "halvard-mcp-hsm.p12");
    EXPECT_FALSE(std::filesystem::exists(home));
}

TEST(HalvardServiceTest, ConstructionLoadsTheProvidersWithoutFailingForTheExtraOne) {
    HalvardService service(HalvardDeviceStore::defaultStore());
    // Loading a provider explicitly stops OpenSSL loading "default" by itself; it must be there.
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
    EXPECT_THROW(HalvardService(nullptr), ssh::IllegalArgumentException);
}

}  // namespace
}  // namespace tarnwell::device
