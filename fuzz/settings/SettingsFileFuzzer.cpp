// The settings-file parser on arbitrary text: a load either succeeds or fails with the
// parser's invalid-argument error; lookups without match values never fail.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ssh/common/AdaptiveConfiguration.h"
#include "ssh/common/Exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tarnwell::ssh::AdaptiveConfiguration;
    try {
        AdaptiveConfiguration config("fuzz.cfg",
                                     std::string_view(reinterpret_cast<const char*>(data), size));
        (void)config.getProperty("Ciphers", "d");
        (void)config.getBoolean("Compression", false);
        (void)config.getMultipleValues("Port");
    } catch (const tarnwell::ssh::IllegalArgumentException&) {
    }
    return 0;
}
