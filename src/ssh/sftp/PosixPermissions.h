#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::ssh {

// The nine POSIX access bits, in the order of their letters in "rwxrwxrwx".
enum class PosixPermission : uint8_t {
    OWNER_READ,
    OWNER_WRITE,
    OWNER_EXECUTE,
    GROUP_READ,
    GROUP_WRITE,
    GROUP_EXECUTE,
    OTHERS_READ,
    OTHERS_WRITE,
    OTHERS_EXECUTE,
};

// The nine rwx bits of a file. Never holds file-type, set-id or sticky bits: a caller that must
// keep those (chmod keeps 07000 of the current mode) carries them beside this value.
// Immutable; equality and hash by mask alone.
class PosixPermissions {
  public:
    // No bits.
    PosixPermissions() = default;

    // The bit of one value: OWNER_READ 0400 ... OTHERS_EXECUTE 01.
    static int32_t toMask(PosixPermission permission) noexcept;

    // The values in the order the builder received them, without duplicates.
    const std::vector<PosixPermission>& permissions() const noexcept { return permissions_; }
    const std::vector<PosixPermission>& getPermissions() const noexcept { return permissions_; }
    // The OR of the bits, 0 to 0777.
    int32_t mask() const noexcept { return mask_; }
    int32_t getMask() const noexcept { return mask_; }
    bool has(PosixPermission permission) const noexcept {
        return (mask_ & toMask(permission)) != 0;
    }

    // "rwxr-xr-x".
    std::string asFileModesString() const;
    // "0755": always four characters.
    std::string asMaskString() const;
    // "PosixPermissions [asFileModesString()=rwxr-xr-x, asMaskString()=0755]".
    std::string toString() const;

    bool operator==(const PosixPermissions& other) const noexcept { return mask_ == other.mask_; }
    // 31 + mask.
    int32_t hashCode() const noexcept { return 31 + mask_; }

  private:
    friend class PosixPermissionsBuilder;
    explicit PosixPermissions(std::vector<PosixPermission> permissions);

    std::vector<PosixPermission> permissions_;
    int32_t mask_ = 0;
};

// Builds PosixPermissions from a mask, a "rwxr-x---" text or explicit values. Every operation
// but build() returns the builder.
class PosixPermissionsBuilder {
  public:
    static PosixPermissionsBuilder create() { return PosixPermissionsBuilder(); }

    // Adds each value in the order given; a value already present keeps its place.
    PosixPermissionsBuilder& withPermissions(std::initializer_list<PosixPermission> values);
    PosixPermissionsBuilder& withPermission(PosixPermission value);
    PosixPermissionsBuilder& withAllRead();
    PosixPermissionsBuilder& withAllWrite();
    PosixPermissionsBuilder& withAllExecute();
    // Adds the values whose bit is set in flags; every bit above 0777 is ignored.
    PosixPermissionsBuilder& withBitmaskFlags(int32_t flags);
    // Replaces the set with the nine-character text: each position holds its own lower-case
    // letter or "-". Anything else throws IllegalArgumentException "Invalid mode" and leaves
    // the set empty.
    PosixPermissionsBuilder& fromFileModeString(std::string_view text);

    PosixPermissions build() const;

  private:
    std::vector<PosixPermission> values_;
};

// One entry of an SFTP access-control list (versions 4 to 6), stored as received.
class ACL {
  public:
    ACL(int32_t type, int32_t flags, int32_t mask, std::optional<std::string> who)
        : type_(type), flags_(flags), mask_(mask), who_(std::move(who)) {}

    int32_t getType() const noexcept { return type_; }
    int32_t getFlags() const noexcept { return flags_; }
    int32_t getMask() const noexcept { return mask_; }
    const std::optional<std::string>& getWho() const noexcept { return who_; }

    // "ACL [type=1, flags=0, mask=-2147483648, who=null]".
    std::string toString() const;

    bool operator==(const ACL& other) const = default;

  private:
    int32_t type_;
    int32_t flags_;
    int32_t mask_;
    std::optional<std::string> who_;
};

}  // namespace tarnwell::ssh
