/*
 * Converts the nine access bits between a list of values, an octal mask and the rwx text. The
 * enum's numbering ties the forms together: a value's number gives its bit by a shift, and equals
 * its index in ALL and in LETTERS. The builder collects values without duplicates, and build()
 * passes a copy to the constructor, which computes the mask once. The text form of ACL entries is
 * made here too.
 */
#include "ssh/sftp/PosixPermissions.h"

#include <algorithm>
#include <array>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

namespace {

// Must stay in enum order: the text conversions pair entry i with letter i of LETTERS.
constexpr std::array<PosixPermission, 9> ALL{
    PosixPermission::OWNER_READ,   PosixPermission::OWNER_WRITE,   PosixPermission::OWNER_EXECUTE,
    PosixPermission::GROUP_READ,   PosixPermission::GROUP_WRITE,   PosixPermission::GROUP_EXECUTE,
    PosixPermission::OTHERS_READ,  PosixPermission::OTHERS_WRITE,  PosixPermission::OTHERS_EXECUTE,
};
constexpr std::string_view LETTERS = "rwxrwxrwx";

}  // namespace

int32_t PosixPermissions::toMask(PosixPermission permission) noexcept {
    // GROUP_WRITE has the number 4, for example, so 0400 >> 4 gives 020.
    return 0400 >> static_cast<int>(permission);
}

PosixPermissions::PosixPermissions(std::vector<PosixPermission> permissions)
    : permissions_(std::move(permissions)) {
    // Reads the member, since the parameter has already been moved from.
    for (auto p : permissions_) mask_ |= toMask(p);
}

std::string PosixPermissions::asFileModesString() const {
    std::string text(9, '-');
    for (size_t i = 0; i < ALL.size(); ++i) {
        if (mask_ & toMask(ALL[i])) text[i] = LETTERS[i];
    }
    return text;
}

std::string PosixPermissions::asMaskString() const {
    std::string text = "0";
    // Each octal digit is one group of three bits: for 0750 the shifts by 6, 3 and 0 give 7, 5 and
    // 0.
    text += char('0' + ((mask_ >> 6) & 7));
    text += char('0' + ((mask_ >> 3) & 7));
    text += char('0' + (mask_ & 7));
    return text;
}

std::string PosixPermissions::toString() const {
    return "PosixPermissions [asFileModesString()=" + asFileModesString() +
           ", asMaskString()=" + asMaskString() + "]";
}

PosixPermissionsBuilder& PosixPermissionsBuilder::withPermission(PosixPermission value) {
    if (std::find(values_.begin(), values_.end(), value) == values_.end()) {
        values_.push_back(value);
    }
    return *this;
}

PosixPermissionsBuilder& PosixPermissionsBuilder::withPermissions(
    std::initializer_list<PosixPermission> values) {
    for (auto v : values) withPermission(v);
    return *this;
}

PosixPermissionsBuilder& PosixPermissionsBuilder::withAllRead() {
    return withPermissions({PosixPermission::OWNER_READ, PosixPermission::GROUP_READ,
                            PosixPermission::OTHERS_READ});
}

PosixPermissionsBuilder& PosixPermissionsBuilder::withAllWrite() {
    return withPermissions({PosixPermission::OWNER_WRITE, PosixPermission::GROUP_WRITE,
                            PosixPermission::OTHERS_WRITE});
}

PosixPermissionsBuilder& PosixPermissionsBuilder::withAllExecute() {
    return withPermissions({PosixPermission::OWNER_EXECUTE, PosixPermission::GROUP_EXECUTE,
                            PosixPermission::OTHERS_EXECUTE});
}

PosixPermissionsBuilder& PosixPermissionsBuilder::withBitmaskFlags(int32_t flags) {
    for (auto p : ALL) {
        // Adds to what is already there, in the order of ALL: 0640 offers OWNER_READ, OWNER_WRITE,
        // then GROUP_READ.
        if (flags & PosixPermissions::toMask(p)) withPermission(p);
    }
    return *this;
}

PosixPermissionsBuilder& PosixPermissionsBuilder::fromFileModeString(std::string_view text) {
    values_.clear();
    if (text.size() != 9) throw IllegalArgumentException("Invalid mode");
    // Collected apart so that a bad character late in the text, as in "rwxr-x--z", leaves no
    // partial set behind.
    std::vector<PosixPermission> parsed;
    for (size_t i = 0; i < 9; ++i) {
        if (text[i] == LETTERS[i]) {
            parsed.push_back(ALL[i]);
        } else if (text[i] != '-') {
            throw IllegalArgumentException("Invalid mode");
        }
    }
    values_ = std::move(parsed);
    return *this;
}

PosixPermissions PosixPermissionsBuilder::build() const { return PosixPermissions(values_); }

std::string ACL::toString() const {
    return "ACL [type=" + std::to_string(type_) + ", flags=" + std::to_string(flags_) +
           ", mask=" + std::to_string(mask_) + ", who=" + (who_ ? *who_ : std::string("null")) +
           "]";
}

}  // namespace tarnwell::ssh
