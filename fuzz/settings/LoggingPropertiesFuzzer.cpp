// The logging properties reader on arbitrary bytes: it either fills a table or fails with its
// one malformed-escape error, and every key and value it returns is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ssh/common/Exceptions.h"
#include "ssh/common/LoggingProperties.h"

namespace {

bool validUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80         ? 1
                         : (c >> 5) == 6  ? 2
                         : (c >> 4) == 14 ? 3
                         : (c >> 3) == 30 ? 4
                                          : 0;
        if (n == 0 || i + n > s.size()) {
            return false;
        }
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tarnwell::ssh::LoggingProperties;
    LoggingProperties::Table table;
    try {
        LoggingProperties::parse(std::string_view(reinterpret_cast<const char*>(data), size),
                                 table);
    } catch (const tarnwell::ssh::IllegalArgumentException&) {
    }
    for (const auto& [key, value] : table) {
        if (!validUtf8(key) || !validUtf8(value)) {
            std::abort();
        }
    }
    return 0;
}
