/*
 * Thin helpers over Properties and ThreadNames that read settings as booleans or integers and name
 * the calling thread, with no state of their own.
 */
#include "ssh/transport/EngineSupport.h"

#include <cctype>
#include <charconv>

#include "ssh/common/Properties.h"
#include "ssh/common/ThreadNames.h"

namespace tarnwell::ssh::engine_support {

bool booleanProperty(std::string_view name) {
    return Properties::isTrue(name);
}

std::int64_t longProperty(std::string_view name, std::int64_t defaultValue) {
    const auto value = Properties::get(name);
    if (!value) {
        return defaultValue;
    }
    std::int64_t parsed = 0;
    const char* begin = value->data();
    const char* end = begin + value->size();
    // std::from_chars rejects a leading plus, so it is stepped over: "+30" gives 30, while "30s"
    // stops before the end and gives the default.
    if (begin != end && *begin == '+') {
        ++begin;
    }
    auto [ptr, ec] = std::from_chars(begin, end, parsed);
    if (ec != std::errc() || ptr != end || begin == end) {
        return defaultValue;
    }
    return parsed;
}

void nameCurrentThread(const std::string& name) {
    ThreadNames::setCurrent(name);
}

}  // namespace tarnwell::ssh::engine_support
