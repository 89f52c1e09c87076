#include "ssh/components/PropertyFlags.h"

#include <cctype>

#include "ssh/common/Properties.h"

namespace tarnwell::ssh::component_detail {

bool propertyIsTrue(std::string_view key) {
    const auto value = Properties::get(key);
    if (!value || value->size() != 4) {
        return false;
    }
    std::string lower = *value;
    for (auto& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower == "true";
}

}  // namespace tarnwell::ssh::component_detail
