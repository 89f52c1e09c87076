#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/sftp/PosixPermissions.h"

namespace tarnwell::ssh {

class ByteArrayReader;
class ByteArrayWriter;

// A point in time as SFTP carries it: whole seconds since 1970-01-01T00:00:00Z (signed 64-bit)
// and the nanoseconds within that second, kept apart so no range is lost on the way.
struct SftpTime {
    int64_t seconds = 0;
    uint32_t nanos = 0;  // 0 to 999999999

    // Seconds plus a nanosecond count of any size (1500000000 carries one second).
    static SftpTime of(int64_t seconds, uint64_t nanos) noexcept;
    // From milliseconds since the epoch (negative before 1970).
    static SftpTime fromMillis(int64_t millis) noexcept;
    // Milliseconds since the epoch, saturating at the int64 limits instead of overflowing.
    int64_t toMillis() const noexcept;
    // ISO-8601 in UTC: "2024-05-01T10:20:30Z", the fraction in groups of three digits
    // ("...30.500Z") when there is one.
    std::string toString() const;

    bool operator==(const SftpTime&) const = default;
    auto operator<=>(const SftpTime&) const = default;
};

// SFTP file types (the type byte from version 4; in version 3 taken from the mode word).
namespace SftpFileType {
inline constexpr int32_t UNSET = 0;
inline constexpr int32_t REGULAR = 1;
inline constexpr int32_t DIRECTORY = 2;
inline constexpr int32_t SYMLINK = 3;
inline constexpr int32_t SPECIAL = 4;
inline constexpr int32_t UNKNOWN = 5;
inline constexpr int32_t SOCKET = 6;
inline constexpr int32_t CHAR_DEVICE = 7;
inline constexpr int32_t BLOCK_DEVICE = 8;
inline constexpr int32_t FIFO = 9;
}  // namespace SftpFileType

class SftpFileAttributesBuilder;

// One SFTP attribute block (ATTRS), immutable, for any protocol version 3 to 6: the block
// carries no version; it is decoded for the version given to the builder (`of`) and encoded
// for the version given to toByteArray. Safe to share between threads.
//
// The flags word decides what is written: a flag whose value is absent is written with a
// default (0, empty), so the layout always matches the flags; a value without its flag is not
// written. Decoding keeps the received flags word as it came, so a flag can be set while its
// value is absent (the block was short).
//
// Owner and group: version 3 carries numeric ids (UIDGID), versions 4 to 6 names (OWNERGROUP);
// decoded names that are decimal numbers also fill uid/gid, and an encoded v4+ block falls back
// to the decimal ids when no name is present.
class SftpFileAttributes {
  public:
    using Builder = SftpFileAttributesBuilder;

    // Attribute flag bits.
    static constexpr uint32_t SIZE = 0x00000001;
    static constexpr uint32_t UIDGID = 0x00000002;
    static constexpr uint32_t PERMISSIONS = 0x00000004;
    static constexpr uint32_t ACMODTIME = 0x00000008;  // v3: both times; v4+: access time
    static constexpr uint32_t ACCESSTIME = 0x00000008;
    static constexpr uint32_t CREATETIME = 0x00000010;
    static constexpr uint32_t MODIFYTIME = 0x00000020;
    static constexpr uint32_t ACL_FLAG = 0x00000040;
    static constexpr uint32_t OWNERGROUP = 0x00000080;
    static constexpr uint32_t SUBSECOND_TIMES = 0x00000100;
    static constexpr uint32_t BITS = 0x00000200;
    static constexpr uint32_t ALLOCATION_SIZE = 0x00000400;
    static constexpr uint32_t TEXT_HINT = 0x00000800;
    static constexpr uint32_t MIME_TYPE = 0x00001000;
    static constexpr uint32_t LINK_COUNT = 0x00002000;
    static constexpr uint32_t UNTRANSLATED_NAME = 0x00004000;
    static constexpr uint32_t CTIME = 0x00008000;
    static constexpr uint32_t EXTENDED = 0x80000000;

    // A block of type 0 with nothing set (what a default builder builds).
    SftpFileAttributes();

    // True when every bit of flag is set in flags.
    static bool isFlagSet(uint32_t flag, uint32_t flags) noexcept {
        return (flags & flag) == flag;
    }
    static uint32_t nanosFromFileTime(const SftpTime& time) noexcept { return time.nanos; }

    uint32_t getFlags() const noexcept { return flags_; }
    bool isFlagSet(uint32_t flag) const noexcept { return isFlagSet(flag, flags_); }
    int32_t getType() const noexcept { return type_; }
    bool isDirectory() const noexcept { return type_ == SftpFileType::DIRECTORY; }
    bool isFile() const noexcept { return type_ == SftpFileType::REGULAR; }
    bool isLink() const noexcept { return type_ == SftpFileType::SYMLINK; }
    // The charset of owner, group, MIME type and untranslated name when written.
    const std::string& getCharsetEncoding() const noexcept { return charset_; }

    // The size, or 0 when absent.
    uint64_t size() const noexcept { return size_.value_or(0); }
    const std::optional<uint64_t>& getSize() const noexcept { return size_; }
    bool hasSize() const noexcept { return size_.has_value(); }
    const std::optional<uint64_t>& getAllocationSize() const noexcept { return allocationSize_; }

    const std::optional<int32_t>& uid() const noexcept { return uid_; }
    const std::optional<int32_t>& gid() const noexcept { return gid_; }
    bool hasUid() const noexcept { return uid_.has_value(); }
    bool hasGid() const noexcept { return gid_.has_value(); }
    const std::optional<std::string>& username() const noexcept { return username_; }
    const std::optional<std::string>& group() const noexcept { return group_; }
    bool hasUsername() const noexcept { return username_.has_value(); }
    bool hasGroup() const noexcept { return group_.has_value(); }
    // The name, else the decimal id, else absent / "nouser" / "nogroup".
    std::optional<std::string> bestUsernameOr() const;
    std::string bestUsername() const;
    std::optional<std::string> bestGroupOr() const;
    std::string bestGroup() const;

    // The nine rwx bits only (set-id and sticky bits never survive decoding).
    const std::optional<PosixPermissions>& permissions() const noexcept { return permissions_; }
    bool hasPermissions() const noexcept { return permissions_.has_value(); }

    const std::optional<SftpTime>& lastAccessTime() const noexcept { return atime_; }
    const std::optional<SftpTime>& lastModifiedTime() const noexcept { return mtime_; }
    const std::optional<SftpTime>& createTime() const noexcept { return createTime_; }
    // Version 6 CTIME: the last change of the attributes.
    const std::optional<SftpTime>& changeTime() const noexcept { return changeTime_; }
    bool hasLastAccessTime() const noexcept { return atime_.has_value(); }
    bool hasLastModifiedTime() const noexcept { return mtime_.has_value(); }

    const std::optional<uint32_t>& aclFlags() const noexcept { return aclFlags_; }
    const std::vector<ACL>& acls() const noexcept { return acls_; }
    const std::optional<uint32_t>& attributeBits() const noexcept { return attributeBits_; }
    const std::optional<uint32_t>& attributeBitsValid() const noexcept {
        return attributeBitsValid_;
    }
    const std::optional<int8_t>& textHint() const noexcept { return textHint_; }
    const std::optional<std::string>& mimeType() const noexcept { return mimeType_; }
    const std::optional<int32_t>& linkCount() const noexcept { return linkCount_; }
    const std::optional<std::string>& untranslatedName() const noexcept {
        return untranslatedName_;
    }
    // Extension name to raw value.
    const std::map<std::string, std::vector<uint8_t>>& extendedAttributes() const noexcept {
        return extended_;
    }

    // The block for that version: flags masked (v4 0x800001FD, v5 0x800003FD, v6 0x8000FFFD,
    // otherwise 0x8000000F), then the fields of the set flags in wire order. The mode word is
    // the rwx bits OR the type's file-type bits. Fails with SftpStatusException
    // SSH_FX_INVALID_FILENAME when owner/group cannot be encoded in the block's charset, and
    // with NumberFormatException for a v4+ time before 1970.
    std::vector<uint8_t> toByteArray(int32_t version) const;
    // The same appended to a writer (no intermediate copy).
    void writeTo(ByteArrayWriter& out, int32_t version) const;

    // Ten characters: the type letter (d, l, s, c, b, p or -) and the rwx text
    // ("---------" without permissions).
    std::string toPermissionsString() const;
    // "regular", "directory", ... "type-<n>" for values without a name.
    std::string typeToLogString() const;
    static std::string typeToLogString(int32_t type);
    // "[type=directory size=4096 perms=drwxr-xr-x owner=alice group=staff mtime=... atime=...]"
    std::string toLogString() const;

  private:
    friend class SftpFileAttributesBuilder;

    uint32_t flags_ = 0;
    int32_t type_ = 0;
    std::string charset_ = "UTF-8";
    std::optional<uint64_t> size_;
    std::optional<uint64_t> allocationSize_;
    std::optional<int32_t> uid_;
    std::optional<int32_t> gid_;
    std::optional<std::string> username_;
    std::optional<std::string> group_;
    std::optional<PosixPermissions> permissions_;
    std::optional<SftpTime> atime_;
    std::optional<SftpTime> createTime_;
    std::optional<SftpTime> mtime_;
    std::optional<SftpTime> changeTime_;
    std::optional<uint32_t> aclFlags_;
    std::vector<ACL> acls_;
    std::optional<uint32_t> attributeBits_;
    std::optional<uint32_t> attributeBitsValid_;
    std::optional<int8_t> textHint_;
    std::optional<std::string> mimeType_;
    std::optional<int32_t> linkCount_;
    std::optional<std::string> untranslatedName_;
    std::map<std::string, std::vector<uint8_t>> extended_;
};

// Decodes a received block (`of`) or is filled by setters (`ofType` and the with* operations);
// build() gives an immutable block. One thread uses a builder. Setters return the builder.
class SftpFileAttributesBuilder {
  public:
    // An empty builder: flags 0, type 0, version 4, no charset (the block gets "UTF-8").
    SftpFileAttributesBuilder() = default;

    // Decodes one block from the reader for that version; the reader is left after the block.
    // Short data leaves fields absent (never an error); a string or ACL/extended entry that
    // runs past the data fails with the reader's IOException/EOFException.
    static SftpFileAttributesBuilder of(ByteArrayReader& reader, int32_t version,
                                        std::optional<std::string> charset = std::nullopt);
    static SftpFileAttributesBuilder ofType(int32_t type,
                                            std::optional<std::string> charset = std::nullopt);
    // The same decoding into this builder.
    SftpFileAttributesBuilder& fromPacket(ByteArrayReader& reader);

    SftpFileAttributesBuilder& asVersion(int32_t version) {
        version_ = version;
        return *this;
    }
    int32_t version() const noexcept { return version_; }

    // Setters that name a flag set it; withType, withUid/Gid(OrX) leave the flags alone.
    SftpFileAttributesBuilder& withType(int32_t type);
    SftpFileAttributesBuilder& withCharsetEncoding(std::optional<std::string> charset);
    SftpFileAttributesBuilder& withSize(uint64_t size);                       // SIZE
    SftpFileAttributesBuilder& withPermissions(const PosixPermissions& p);    // PERMISSIONS
    SftpFileAttributesBuilder& withLastAccessTime(const SftpTime& time);      // ACCESSTIME
    SftpFileAttributesBuilder& withLastModifiedTime(const SftpTime& time);    // MODIFYTIME
    SftpFileAttributesBuilder& withCreateTime(const SftpTime& time);          // CREATETIME
    SftpFileAttributesBuilder& withChangeTime(const SftpTime& time);          // CTIME
    SftpFileAttributesBuilder& withUsername(std::optional<std::string> name);  // OWNERGROUP
    // Sets OWNERGROUP when a username or group is present, clears it when both are absent.
    SftpFileAttributesBuilder& withGroup(std::optional<std::string> group);
    // A decimal text that fits int32 sets the id and clears the name; other text sets the name
    // and clears the id; absent clears both.
    SftpFileAttributesBuilder& withUidOrUsername(std::optional<std::string> text);
    SftpFileAttributesBuilder& withGidOrGroup(std::optional<std::string> text);
    SftpFileAttributesBuilder& withUid(std::optional<int32_t> uid);
    SftpFileAttributesBuilder& withGid(std::optional<int32_t> gid);
    SftpFileAttributesBuilder& withFlags(uint32_t flags);      // replaces the flags word
    SftpFileAttributesBuilder& addFlags(uint32_t flags);       // ORs into it
    SftpFileAttributesBuilder& removeFlags(uint32_t flags);    // clears those bits
    SftpFileAttributesBuilder& withAllocationSize(uint64_t size);       // ALLOCATION_SIZE
    SftpFileAttributesBuilder& withAcls(std::optional<uint32_t> aclFlags,
                                        std::vector<ACL> acls);          // ACL_FLAG
    SftpFileAttributesBuilder& withAttributeBits(uint32_t bits,
                                                 std::optional<uint32_t> valid);  // BITS
    SftpFileAttributesBuilder& withTextHint(int8_t hint);               // TEXT_HINT
    SftpFileAttributesBuilder& withMimeType(std::string mimeType);      // MIME_TYPE
    SftpFileAttributesBuilder& withLinkCount(int32_t count);            // LINK_COUNT
    SftpFileAttributesBuilder& withUntranslatedName(std::string name);  // UNTRANSLATED_NAME
    SftpFileAttributesBuilder& withExtendedAttribute(std::string name,
                                                     std::vector<uint8_t> value);  // EXTENDED

    const std::optional<std::string>& username() const noexcept { return a_.username_; }
    const std::optional<std::string>& group() const noexcept { return a_.group_; }
    int32_t type() const noexcept { return a_.type_; }
    uint32_t flags() const noexcept { return a_.flags_; }

    // The charset the built block carries: the builder's when it is supported, else "UTF-8".
    std::string calcCharset() const;
    SftpFileAttributes build() const;

  private:
    SftpFileAttributes a_;
    std::optional<std::string> charset_;
    int32_t version_ = 4;
};

}  // namespace tarnwell::ssh
