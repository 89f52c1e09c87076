#pragma once

#include <string_view>

namespace tarnwell::ssh::component_detail {

// Whether the process-wide property `key` is "true" in any letter case (absent or any other
// value is false).
bool propertyIsTrue(std::string_view key);

}  // namespace tarnwell::ssh::component_detail
