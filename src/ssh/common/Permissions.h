#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ssh/common/Policy.h"

namespace tarnwell::ssh {

class SshConnection;

// The base of the permission policies (forwarding, session, file system, SCP): a 64-bit mask of
// granted permission bits, fixed at construction. Immutable, so any thread may read it.
class Permissions : public Policy {
  public:
    // One permission flag: a name (for messages) and its 32-bit mask. Policies define their
    // flags as enumerations, e.g. enum class ForwardingPermission : int32_t { TCP = 1, ... },
    // which convert to Permission implicitly.
    class Permission {
      public:
        constexpr Permission(std::string_view name, int32_t mask) noexcept
            : name_(name), mask_(mask) {}
        template <class E, class = std::enable_if_t<std::is_enum_v<E>>>
        constexpr Permission(E flag) noexcept  // NOLINT: flags convert implicitly
            : mask_(static_cast<int32_t>(flag)) {}

        constexpr int32_t nativeMask() const noexcept { return mask_; }
        constexpr std::string_view name() const noexcept { return name_; }
        // Flags are the same when their masks are.
        constexpr bool operator==(const Permission& other) const noexcept {
            return mask_ == other.mask_;
        }

      private:
        std::string_view name_;
        int32_t mask_;
    };

    // Base of the builders of permission policies: an insertion-ordered set of flags.
    class AbstractPermissionBuilder {
      public:
        virtual ~AbstractPermissionBuilder() = default;

        // Adds the flags (one already in the set stays once). Within one call the flags must be
        // distinct: a repeated flag throws IllegalArgumentException and changes nothing.
        AbstractPermissionBuilder& addPermissions(std::span<const Permission> flags);
        AbstractPermissionBuilder& addPermissions(std::initializer_list<Permission> flags) {
            return addPermissions(std::span<const Permission>(flags.begin(), flags.size()));
        }
        template <class... P>
        requires(sizeof...(P) > 0 && (std::is_convertible_v<const P&, Permission> && ...))
            AbstractPermissionBuilder& addPermissions(const P&... flags) {
            const Permission list[] = {Permission(flags)...};
            return addPermissions(std::span<const Permission>(list, sizeof...(P)));
        }

        const std::vector<Permission>& getPermissions() const noexcept { return permissions_; }

      private:
        std::vector<Permission> permissions_;
    };

    // Grants nothing.
    Permissions() = default;
    // Grants the OR of the builder's flags, each mask widened to 64 bits with its sign.
    explicit Permissions(const AbstractPermissionBuilder& builder);

    // True when the flag's mask (widened with its sign) shares a bit with the granted mask. The
    // connection and further values do not affect the answer; policies may use them.
    bool check(Permission flag) const noexcept {
        return (static_cast<int64_t>(flag.nativeMask()) & mask_) != 0;
    }
    template <class... Extra>
    bool check(const SshConnection* /*connection*/, Permission flag,
               const Extra&... /*extra*/) const noexcept {
        return check(flag);
    }
    // True when check is true for at least one flag, tried in order; false for none.
    bool checkAny(std::span<const Permission> flags) const noexcept;
    bool checkAny(std::initializer_list<Permission> flags) const noexcept {
        return checkAny(std::span<const Permission>(flags.begin(), flags.size()));
    }
    template <class... Extra>
    bool checkAny(const SshConnection* /*connection*/, std::span<const Permission> flags,
                  const Extra&... /*extra*/) const noexcept {
        return checkAny(flags);
    }

    int64_t getMask() const noexcept { return mask_; }

  private:
    int64_t mask_ = 0;
};

using Permission = Permissions::Permission;

}  // namespace tarnwell::ssh
