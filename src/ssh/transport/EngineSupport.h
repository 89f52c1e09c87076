#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwell::ssh::engine_support {

// True only when the process property is set to "true" in any letter case.
bool booleanProperty(std::string_view name);
// The property parsed as a decimal integer, else the default (also when it does not parse).
std::int64_t longProperty(std::string_view name, std::int64_t defaultValue);

// Names the calling thread for log lines and for the kernel (which shows 15 characters).
void nameCurrentThread(const std::string& name);

}  // namespace tarnwell::ssh::engine_support
