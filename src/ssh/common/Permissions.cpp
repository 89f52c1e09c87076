/*
 * Collects permission flags into a list without duplicates and folds them into the 64-bit mask
 * that the checks test.
 */
#include "ssh/common/Permissions.h"

#include <algorithm>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

Permissions::AbstractPermissionBuilder& Permissions::AbstractPermissionBuilder::addPermissions(
    std::span<const Permission> flags) {
    // Compares each pair before storing any flag, so a throw leaves the builder as it was.
    // Equality looks at masks alone, so two names for one mask count as a repeat.
    for (size_t i = 0; i < flags.size(); ++i) {
        for (size_t j = i + 1; j < flags.size(); ++j) {
            if (flags[i] == flags[j]) {
                throw IllegalArgumentException("Permission " +
                                               (flags[i].name().empty()
                                                    ? std::to_string(flags[i].nativeMask())
                                                    : std::string(flags[i].name())) +
                                               " given more than once");
            }
        }
    }
    for (const Permission& flag : flags) {
        if (std::find(permissions_.begin(), permissions_.end(), flag) == permissions_.end()) {
            permissions_.push_back(flag);
        }
    }
    return *this;
}

Permissions::Permissions(const AbstractPermissionBuilder& builder) {
    for (const Permission& flag : builder.getPermissions()) {
        // Widening copies the sign bit upwards: mask 1 sets bit 0 only, while -2147483648 sets
        // bits 31 to 63. check() widens the same way.
        mask_ |= static_cast<int64_t>(flag.nativeMask());
    }
}

bool Permissions::checkAny(std::span<const Permission> flags) const noexcept {
    return std::any_of(flags.begin(), flags.end(),
                       [this](const Permission& flag) { return check(flag); });
}

}  // namespace tarnwell::ssh
