/*
 * Answers a flag query by passing the key on to Properties::isTrue().
 */
#include "ssh/components/PropertyFlags.h"

#include <cctype>

#include "ssh/common/Properties.h"

namespace tarnwell::ssh::component_detail {

bool propertyIsTrue(std::string_view key) {
    return Properties::isTrue(key);
}

}  // namespace tarnwell::ssh::component_detail
