/*
 * Converts file attributes to and from the SFTP attribute block, whose layout depends on the
 * protocol version. A flag word at the front says which fields follow, and reading and writing
 * must visit them in the same order because nothing else marks their position. The builder fills a
 * private attributes object, either from a packet or through setters, and build returns a copy.
 * Most setters record the value and raise its flag together; writing looks at the flags, while
 * logging looks at which values are present.
 */
#include "ssh/sftp/SftpFileAttributes.h"

#include <charconv>
#include <ctime>
#include <limits>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/EncodingUtils.h"
#include "ssh/common/Log.h"
#include "ssh/sftp/SftpCharset.h"

namespace tarnwell::ssh {

namespace {

constexpr int64_t NANOS_PER_SECOND = 1000000000;

// Clamps instead of wrapping. Overflow needs both operands to have the same sign, so the sign of b
// alone tells which limit was passed.
int64_t saturatingAdd(int64_t a, int64_t b) noexcept {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return r;
}

// Accepts an optional sign and decimal digits only. Empty text, a lone sign, other characters or a
// value outside int32 give nullopt, which callers take to mean that the text is a name and not an
// id.
std::optional<int32_t> parseInt32(std::string_view text) {
    if (text.empty()) return std::nullopt;
    size_t start = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        start = 1;
    }
    if (start == text.size()) return std::nullopt;
    int64_t value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
        // Stops long digit strings before the int64 can overflow. One more than the int32 maximum
        // is let through so that "-2147483648" still parses; without the minus sign the range
        // check below rejects it.
        if (value > int64_t(std::numeric_limits<int32_t>::max()) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

// Only the top four of the low sixteen bits hold the file type: mode 0x41ED (octal 040755) masks
// to 0x4000 and gives DIRECTORY.
int32_t typeFromMode(uint32_t mode) {
    switch (mode & 0xF000) {
        case 0x1000: return SftpFileType::FIFO;
        case 0x2000: return SftpFileType::CHAR_DEVICE;
        case 0x4000: return SftpFileType::DIRECTORY;
        case 0x6000: return SftpFileType::BLOCK_DEVICE;
        case 0x8000: return SftpFileType::REGULAR;
        case 0xA000: return SftpFileType::SYMLINK;
        case 0xC000: return SftpFileType::SOCKET;
        case 0xF000: return SftpFileType::SPECIAL;
        default: return SftpFileType::UNKNOWN;
    }
}

// Supplies the type bits that writeTo combines with the permissions. Types without a case, such as
// UNKNOWN, add none.
uint32_t modeBitsOfType(int32_t type) {
    switch (type) {
        case SftpFileType::REGULAR: return 0x8000;
        case SftpFileType::DIRECTORY: return 0x4000;
        case SftpFileType::SYMLINK: return 0xA000;
        case SftpFileType::SOCKET: return 0xC000;
        case SftpFileType::CHAR_DEVICE: return 0x2000;
        case SftpFileType::BLOCK_DEVICE: return 0x6000;
        case SftpFileType::FIFO: return 0x1000;
        default: return 0;
    }
}

// Limits the flag word to the bits a version defines: version 5 adds 0x200 to version 4, and
// version 6 adds 0xFC00 to that. Versions without a case, 3 among them, get the low four bits and
// the top bit. The version checks in writeTo have to agree with these masks, or the flags would
// announce fields that are not there.
uint32_t flagMaskFor(int32_t version) {
    switch (version) {
        case 4: return 0x800001FD;
        case 5: return 0x800003FD;
        case 6: return 0x8000FFFD;
        default: return 0x8000000F;
    }
}

// Unsigned, so that widening to 64 bits fills with zeros and does not extend the sign.
uint32_t readU32(ByteArrayReader& r) { return static_cast<uint32_t>(r.readInt()); }

uint64_t readU64(ByteArrayReader& r) {
    // Two statements, because the high word comes first on the wire and the order of two reads
    // inside one expression would be unspecified.
    uint64_t hi = readU32(r);
    uint64_t lo = readU32(r);
    return (hi << 32) | lo;
}

void writeU64(ByteArrayWriter& w, uint64_t v) {
    w.writeInt(int64_t(v >> 32));
    w.writeInt(int64_t(v & 0xFFFFFFFFu));
}

// The SSH layer's default string encoding (ACL principals, extended names).
std::string readUtf8(ByteArrayReader& r) { return r.readString("UTF-8"); }

}  // namespace

// ---- SftpTime ----

SftpTime SftpTime::of(int64_t seconds, uint64_t nanos) noexcept {
    // Whole seconds contained in nanos are carried over, so the stored nanos stay below one
    // second: 10 s with 1500000000 ns becomes 11 s and 500000000 ns.
    SftpTime t;
    t.seconds = saturatingAdd(seconds, int64_t(nanos / NANOS_PER_SECOND));
    t.nanos = static_cast<uint32_t>(nanos % NANOS_PER_SECOND);
    return t;
}

SftpTime SftpTime::fromMillis(int64_t millis) noexcept {
    int64_t s = millis / 1000;
    int64_t ms = millis % 1000;
    // Division truncates toward zero, but nanos cannot be negative, so a negative remainder
    // borrows one second: -1 ms becomes -1 s plus 999000000 ns, which toMillis turns back into -1.
    if (ms < 0) {
        ms += 1000;
        s -= 1;
    }
    return SftpTime{s, static_cast<uint32_t>(ms * 1000000)};
}

int64_t SftpTime::toMillis() const noexcept {
    int64_t ms;
    // Seconds too large for an int64 of milliseconds clamp to the limit on their side. Nanoseconds
    // below a full millisecond are dropped.
    if (__builtin_mul_overflow(seconds, int64_t(1000), &ms)) {
        return seconds > 0 ? std::numeric_limits<int64_t>::max()
                           : std::numeric_limits<int64_t>::min();
    }
    return saturatingAdd(ms, int64_t(nanos / 1000000));
}

std::string SftpTime::toString() const {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // Fails when the year does not fit the calendar structure; the raw second count is shown in
    // that case.
    if (!gmtime_r(&t, &tm)) {
        return std::to_string(seconds) + "s";
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string text = buf;
    if (nanos != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, "%09u", nanos);
        std::string f = frac;
        // Shortens the nine-digit fraction to three or six digits when the rest are zeros:
        // 500000000 ns prints as ".500" and 1000 ns as ".000001".
        if (nanos % 1000000 == 0) {
            f.resize(3);
        } else if (nanos % 1000 == 0) {
            f.resize(6);
        }
        text += "." + f;
    }
    return text + "Z";
}

// ---- SftpFileAttributes ----

SftpFileAttributes::SftpFileAttributes() = default;

// A name wins over a numeric id, which is given in decimal; nullopt means neither is known, so
// callers can tell that apart from the "nouser" placeholder.
std::optional<std::string> SftpFileAttributes::bestUsernameOr() const {
    if (username_) return username_;
    if (uid_) return std::to_string(*uid_);
    return std::nullopt;
}

std::string SftpFileAttributes::bestUsername() const { return bestUsernameOr().value_or("nouser"); }

std::optional<std::string> SftpFileAttributes::bestGroupOr() const {
    if (group_) return group_;
    if (gid_) return std::to_string(*gid_);
    return std::nullopt;
}

std::string SftpFileAttributes::bestGroup() const { return bestGroupOr().value_or("nogroup"); }

std::vector<uint8_t> SftpFileAttributes::toByteArray(int32_t version) const {
    ByteArrayWriter w(64);
    writeTo(w, version);
    return w.toByteArray();
}

// Writes the fields in wire order. A field whose flag is set but whose value is absent goes out as
// zero or an empty string, never skipped, since the flag word has already announced it. A name
// that the charset cannot hold makes SftpCharset::writeString throw partway through.
void SftpFileAttributes::writeTo(ByteArrayWriter& w, int32_t version) const {
    const uint32_t f = flags_;
    w.writeInt(int64_t(f & flagMaskFor(version)));
    // From version 4 on the type has its own byte, sent whatever the flags say.
    if (version >= 4) w.write(type_ & 0xFF);
    if (isFlagSet(SIZE, f)) writeU64(w, size_.value_or(0));
    if (version >= 6 && isFlagSet(ALLOCATION_SIZE, f)) writeU64(w, allocationSize_.value_or(0));
    if (version < 4) {
        if (isFlagSet(UIDGID, f)) {
            // The cast to uint32_t comes before widening, so an id stored as -1 is passed on as
            // 4294967295.
            w.writeInt(int64_t(uint32_t(uid_.value_or(0))));
            w.writeInt(int64_t(uint32_t(gid_.value_or(0))));
        }
    } else if (isFlagSet(OWNERGROUP, f)) {
        // These versions carry owners as text, so an id without a name is sent as its decimal
        // digits, and an empty string stands for neither.
        std::string owner = username_ ? *username_ : uid_ ? std::to_string(*uid_) : std::string();
        std::string grp = group_ ? *group_ : gid_ ? std::to_string(*gid_) : std::string();
        SftpCharset::writeString(w, owner, charset_);
        SftpCharset::writeString(w, grp, charset_);
    }
    if (isFlagSet(PERMISSIONS, f)) {
        // Permissions fill the low twelve bits and the type goes above them: 0755 on a directory
        // gives 0x1ED | 0x4000 = 0x41ED.
        uint32_t mode = permissions_ ? uint32_t(permissions_->mask()) & 0xFFF : 0;
        w.writeInt(int64_t(mode | modeBitsOfType(type_)));
    }
    if (version < 4) {
        if (isFlagSet(ACMODTIME, f)) {
            w.writeInt(atime_ ? atime_->seconds : 0);
            w.writeInt(mtime_ ? mtime_->seconds : 0);
        }
    } else {
        const bool subsecond = isFlagSet(SUBSECOND_TIMES, f);
        // One subsecond flag governs all the times, so each time written is followed by its own
        // nanoseconds when that flag is set.
        auto writeTime = [&](uint32_t flag, const std::optional<SftpTime>& t) {
            if (!isFlagSet(flag, f)) return;
            w.writeUINT64(t ? t->seconds : int64_t(0));
            if (subsecond) w.writeInt(t ? int64_t(t->nanos) : 0);
        };
        writeTime(ACCESSTIME, atime_);
        writeTime(CREATETIME, createTime_);
        writeTime(MODIFYTIME, mtime_);
        if (version >= 6) writeTime(CTIME, changeTime_);
        if (isFlagSet(ACL_FLAG, f)) {
            // Built in a separate buffer because the whole list travels as one string, whose
            // length precedes it and is known only once the entries are written.
            ByteArrayWriter acl(32);
            // Version 6 puts the list's own flags before the entry count; fromPacket expects the
            // same.
            if (version >= 6) acl.writeInt(int64_t(aclFlags_.value_or(0)));
            acl.writeInt(int64_t(acls_.size()));
            for (const auto& e : acls_) {
                acl.writeInt(e.getType());
                acl.writeInt(e.getFlags());
                acl.writeInt(e.getMask());
                acl.writeString(e.getWho().value_or(""), "UTF-8");
            }
            w.writeBinaryString(acl.view());
        }
        if (version >= 5 && isFlagSet(BITS, f)) {
            w.writeInt(int64_t(attributeBits_.value_or(0)));
            // Version 6 follows the bits with a second word telling which of them are valid;
            // version 5 has only the first.
            if (version >= 6) w.writeInt(int64_t(attributeBitsValid_.value_or(0)));
        }
        if (version >= 6) {
            if (isFlagSet(TEXT_HINT, f)) w.write(textHint_.value_or(0));
            if (isFlagSet(MIME_TYPE, f)) SftpCharset::writeString(w, mimeType_.value_or(""), charset_);
            if (isFlagSet(LINK_COUNT, f)) w.writeInt(int64_t(uint32_t(linkCount_.value_or(0))));
            if (isFlagSet(UNTRANSLATED_NAME, f)) {
                SftpCharset::writeString(w, untranslatedName_.value_or(""), charset_);
            }
        }
    }
    // The extended pairs close the block in every version: a count, then each name with its raw
    // bytes.
    if (isFlagSet(EXTENDED, f)) {
        w.writeInt(int64_t(extended_.size()));
        for (const auto& [name, value] : extended_) {
            w.writeString(name, "UTF-8");
            w.writeBinaryString(value);
        }
    }
}

std::string SftpFileAttributes::typeToLogString(int32_t type) {
    switch (type) {
        case SftpFileType::REGULAR: return "regular";
        case SftpFileType::DIRECTORY: return "directory";
        case SftpFileType::SYMLINK: return "symlink";
        case SftpFileType::SPECIAL: return "special";
        case SftpFileType::UNKNOWN: return "unknown";
        case SftpFileType::SOCKET: return "socket";
        case SftpFileType::CHAR_DEVICE: return "char-device";
        case SftpFileType::BLOCK_DEVICE: return "block-device";
        case SftpFileType::FIFO: return "fifo";
        default: return "type-" + std::to_string(type);
    }
}

std::string SftpFileAttributes::typeToLogString() const { return typeToLogString(type_); }

// Builds the ten-character mode column of an "ls -l" line. Types without a letter show "-", and
// absent permissions show nine dashes, so a directory without them reads "d---------".
std::string SftpFileAttributes::toPermissionsString() const {
    char letter = '-';
    switch (type_) {
        case SftpFileType::DIRECTORY: letter = 'd'; break;
        case SftpFileType::SYMLINK: letter = 'l'; break;
        case SftpFileType::SOCKET: letter = 's'; break;
        case SftpFileType::CHAR_DEVICE: letter = 'c'; break;
        case SftpFileType::BLOCK_DEVICE: letter = 'b'; break;
        case SftpFileType::FIFO: letter = 'p'; break;
        default: break;
    }
    return letter + (permissions_ ? permissions_->asFileModesString() : std::string(9, '-'));
}

// Prints only the values that are present, without consulting the flags, so a value whose flag was
// removed still appears.
std::string SftpFileAttributes::toLogString() const {
    std::string s = "[type=" + typeToLogString();
    if (size_) s += " size=" + std::to_string(*size_);
    if (permissions_) s += " perms=" + toPermissionsString();
    if (auto u = bestUsernameOr()) s += " owner=" + *u;
    if (auto g = bestGroupOr()) s += " group=" + *g;
    if (mtime_) s += " mtime=" + mtime_->toString();
    if (atime_) s += " atime=" + atime_->toString();
    if (createTime_) s += " ctime=" + createTime_->toString();
    return s + "]";
}

// ---- SftpFileAttributesBuilder ----

SftpFileAttributesBuilder SftpFileAttributesBuilder::of(ByteArrayReader& reader, int32_t version,
                                                        std::optional<std::string> charset) {
    SftpFileAttributesBuilder b;
    // The version and charset have to be in place before fromPacket, which uses both to interpret
    // the bytes.
    b.asVersion(version);
    b.charset_ = std::move(charset);
    b.fromPacket(reader);
    return b;
}

SftpFileAttributesBuilder SftpFileAttributesBuilder::ofType(int32_t type,
                                                            std::optional<std::string> charset) {
    SftpFileAttributesBuilder b;
    // No flag is raised for the type: writeTo sends it as a byte of its own or merges it into the
    // mode.
    b.a_.type_ = type;
    b.charset_ = std::move(charset);
    return b;
}

// A missing or unsupported charset falls back to UTF-8, so the name returned can be given to the
// converters.
std::string SftpFileAttributesBuilder::calcCharset() const {
    if (!charset_) return "UTF-8";
    if (!EncodingUtils::isSupportedCharset(*charset_)) {
        Log::debug("{} is not a supported character set encoding. Defaulting to UTF-8", *charset_);
        return "UTF-8";
    }
    return *charset_;
}

// Reads the block in the order writeTo uses. A field is taken only if its flag is set and enough
// bytes remain for its fixed part; otherwise it stays unset, which tells it apart from a zero that
// was sent. The flags are kept as received even when their field was missing.
SftpFileAttributesBuilder& SftpFileAttributesBuilder::fromPacket(ByteArrayReader& r) {
    using A = SftpFileAttributes;
    const int32_t v = version_;
    const std::string cs = calcCharset();
    a_.charset_ = cs;
    a_.flags_ = r.available() >= 4 ? readU32(r) : 0;
    const uint32_t f = a_.flags_;
    // Zero means no type yet. Version 4 and later read it from a byte, earlier versions take it
    // from the mode below, and if it is still zero after that it becomes UNKNOWN.
    a_.type_ = 0;
    if (v >= 4 && r.available() >= 1) a_.type_ = r.read();

    a_.size_.reset();
    if (A::isFlagSet(A::SIZE, f) && r.available() >= 8) a_.size_ = readU64(r);
    a_.allocationSize_.reset();
    if (A::isFlagSet(A::ALLOCATION_SIZE, f) && r.available() >= 8) a_.allocationSize_ = readU64(r);

    if (v < 4) {
        if (A::isFlagSet(A::UIDGID, f) && r.available() >= 8) {
            a_.uid_ = static_cast<int32_t>(readU32(r));
            a_.gid_ = static_cast<int32_t>(readU32(r));
        } else {
            a_.uid_.reset();
            a_.gid_.reset();
            a_.username_.reset();
            a_.group_.reset();
        }
    } else if (A::isFlagSet(A::OWNERGROUP, f) && r.available() >= 1) {
        a_.username_ = SftpCharset::readString(r, cs);
        a_.group_ = SftpCharset::readString(r, cs);
        // A numeric owner also fills the id: "1000" gives both the name "1000" and uid 1000, while
        // "alice" leaves the uid unset.
        a_.uid_ = parseInt32(*a_.username_);
        a_.gid_ = parseInt32(*a_.group_);
    } else {
        a_.uid_.reset();
        a_.gid_.reset();
        a_.username_.reset();
        a_.group_.reset();
    }

    a_.permissions_.reset();
    if (A::isFlagSet(A::PERMISSIONS, f) && r.available() >= 4) {
        const uint32_t mode = readU32(r);
        // Only the nine read, write and execute bits become permissions. Before version 4 the mode
        // also supplies the type: 0100644 gives 0644 and REGULAR.
        a_.permissions_ =
            PosixPermissionsBuilder::create().withBitmaskFlags(int32_t(mode & 0777)).build();
        if (v < 4 && (mode & 0xF000) != 0) a_.type_ = typeFromMode(mode);
    }
    if (a_.type_ == 0) a_.type_ = SftpFileType::UNKNOWN;

    a_.atime_.reset();
    a_.createTime_.reset();
    a_.mtime_.reset();
    a_.changeTime_.reset();
    if (v < 4) {
        if (A::isFlagSet(A::ACMODTIME, f) && r.available() >= 8) {
            // Read as unsigned, so second counts above 2147483647 stay positive and do not turn
            // into dates before 1970.
            a_.atime_ = SftpTime{int64_t(readU32(r)), 0};
            a_.mtime_ = SftpTime{int64_t(readU32(r)), 0};
        }
    } else {
        const bool subsecond = A::isFlagSet(A::SUBSECOND_TIMES, f);
        auto readTime = [&](uint32_t flag, std::optional<SftpTime>& out) {
            if (!A::isFlagSet(flag, f) || r.available() < 8) return;
            const auto seconds = static_cast<int64_t>(readU64(r));
            uint64_t nanos = 0;
            if (subsecond && r.available() >= 4) nanos = readU32(r);
            // Normalised through SftpTime::of, since a peer may send a nanosecond count of a full
            // second or more.
            out = SftpTime::of(seconds, nanos);
        };
        readTime(A::ACCESSTIME, a_.atime_);
        readTime(A::CREATETIME, a_.createTime_);
        readTime(A::MODIFYTIME, a_.mtime_);
        if (v >= 6) readTime(A::CTIME, a_.changeTime_);
    }

    a_.aclFlags_.reset();
    a_.acls_.clear();
    if (v >= 4 && A::isFlagSet(A::ACL_FLAG, f) && r.available() >= 4) {
        const auto length = static_cast<int32_t>(readU32(r));
        // A length of 0x80000000 or more turns negative and fails the first test, which also makes
        // the cast to size_t in the second one sound. If either test fails, the list stays empty.
        if (length >= 1 && size_t(length) <= r.available()) {
            // The entries are read from the string's own bytes, so a count that overstates them
            // cannot run into the fields after the ACL.
            ByteArrayReader acl(r.readView(size_t(length)));
            if (v >= 6) a_.aclFlags_ = readU32(acl);
            const auto count = static_cast<int32_t>(readU32(acl));
            // A count that reads as negative runs no iterations.
            for (int32_t i = 0; i < count; ++i) {
                const auto type = static_cast<int32_t>(readU32(acl));
                const auto aceFlags = static_cast<int32_t>(readU32(acl));
                const auto mask = static_cast<int32_t>(readU32(acl));
                a_.acls_.emplace_back(type, aceFlags, mask, readUtf8(acl));
            }
        }
    }

    a_.attributeBits_.reset();
    a_.attributeBitsValid_.reset();
    a_.textHint_.reset();
    a_.mimeType_.reset();
    a_.linkCount_.reset();
    a_.untranslatedName_.reset();
    if (v >= 5 && A::isFlagSet(A::BITS, f) && r.available() >= 4) a_.attributeBits_ = readU32(r);
    if (v >= 6) {
        if (A::isFlagSet(A::BITS, f) && r.available() >= 4) a_.attributeBitsValid_ = readU32(r);
        if (A::isFlagSet(A::TEXT_HINT, f) && r.available() >= 1) {
            a_.textHint_ = static_cast<int8_t>(r.read());
        }
        if (A::isFlagSet(A::MIME_TYPE, f) && r.available() >= 4) a_.mimeType_ = readUtf8(r);
        if (A::isFlagSet(A::LINK_COUNT, f) && r.available() >= 4) {
            a_.linkCount_ = static_cast<int32_t>(readU32(r));
        }
        if (A::isFlagSet(A::UNTRANSLATED_NAME, f) && r.available() >= 4) {
            a_.untranslatedName_ = readUtf8(r);
        }
    }

    a_.extended_.clear();
    if (v >= 3 && A::isFlagSet(A::EXTENDED, f) && r.available() >= 4) {
        const auto count = static_cast<int32_t>(readU32(r));
        for (int32_t i = 0; i < count; ++i) {
            // Read into a variable first, because the order in which function arguments are
            // evaluated is not fixed and the name precedes its value on the wire. If a name
            // repeats, the last value wins.
            std::string name = readUtf8(r);
            a_.extended_.insert_or_assign(std::move(name), r.readBinaryString());
        }
    }
    return *this;
}

SftpFileAttributesBuilder& SftpFileAttributesBuilder::withType(int32_t type) {
    a_.type_ = type;
    return *this;
}

// Kept as given; calcCharset checks it only when a packet is read or the attributes are built.
SftpFileAttributesBuilder& SftpFileAttributesBuilder::withCharsetEncoding(
    std::optional<std::string> charset) {
    charset_ = std::move(charset);
    return *this;
}

// Raises the flag along with the value, as most setters here do, because writeTo skips a value
// whose flag is clear.
SftpFileAttributesBuilder& SftpFileAttributesBuilder::withSize(uint64_t size) {
    a_.size_ = size;
    a_.flags_ |= SftpFileAttributes::SIZE;
    return *this;
}

SftpFileAttributesBuilder& SftpFileAttributesBuilder::withPermissions(const PosixPermissions& p) {
    a_.permissions_ = p;
    a_.flags_ |= SftpFileAttributes::PERMISSIONS;
    return *this;
}

SftpFileAttributesBuilder& SftpFileAttributesBuilder::withLastAccessTime(const SftpTime& t) {
    a_.atime_ = t;
    a_.flags_ |= SftpFileAttributes::ACCESSTIME;
    return *this;
}

SftpFileAttributesBuilder& SftpFileAttributesBuilder::withLastModifiedTime(const SftpTime& t) {
    a_.mtime_ = t;
    a_.flags_ |= SftpFileAttributes::MODIFYTIME;
    return *this;
}

SftpFileAttributesBuilder& SftpFileAttributesBuilder::withCreateTime(const SftpTime& t) {
    a_.createTime_ = t;
    a_.flags_ |= SftpFileAttributes::CREATETIME;
    return *this;
}

SftpFileAttributesBuilder& SftpFileAttributesBuilder::withChangeTime(const SftpTime& t) {
    a_.changeTime_ = t;
    a_.flags_ |= SftpFileAttributes::CTIME;
    return *this;
}

// Owner and group share one flag, since the wire carries them as a pair.
SftpFileAttributesBuilder& SftpFileAttributesBuilder::withUsername(std::optional<std::string> n) {
    a_.username_ = std::move(n);
    a_.flags_ |= SftpFileAttributes::OWNERGROUP;
    return *this;
}

SftpFileAttributesBuilder& SftpFileAttributesBuilder::withGroup(std::optional<std::string> g) {
    a_.group_ = std::move(g);
    // The shared flag stays up while either name remains and is cleared once both are gone.
    if (a_.username_ || a_.group_) {
        a_.flags_ |= SftpFileAttributes::OWNERGROUP;
    } else {
        a_.flags_ &= ~SftpFileAttributes::OWNERGROUP;
    }
    return *this;
}

SftpFileAttributesBuilder& SftpFileAttributesBuilder::withUidOrUsername(
    std::optional<std::string> text) {
    if (!text) {
        a_.uid_.reset();
        a_.username_.reset();
    } else if (auto id = parseInt32(*text)) {
        a_.uid_ = id;
        a_.username_.reset();
    } else {
        a_.uid_.reset();
        a_.username_ = std::move(text);
    }
    return *this;
}

SftpFileAttributesBuilder& SftpFileAttributesBuilder::withGidOrGroup(
    std::optional<std::string> text) {
    if (!text) {
        a_.gid_.reset();
        a_.group_.reset();
    } else if (auto id = parseInt32(*text)) {
        a_.gid_ = id;
        a_.group_.reset();
    } else {
        a_.gid_.reset();
        a_.group_ = std::move(text);
    }
    return *this;
}

// Leaves the flags and any username alone; a username already set still takes precedence when the
// owner is shown or written as text.
SftpFileAttributesBuilder& SftpFileAttributesBuilder::withUid(std::optional<int32_t> uid) {
    a_.uid_ = uid;
    return *this;
}

SftpFileAttributesBuilder& SftpFileAttributesBuilder::withGid(std::optional<int32_t> gid) {
    a_.gid_ = gid;
    return *this;
}

// Replaces the whole word, so flags raised by earlier setters are lost; call it before them, or
// use addFlags to keep them.
SftpFileAttributesBuilder& SftpFileAttributesBuilder::withFlags(uint32_t flags) {
    a_.flags_ = flags;
    return *this;
}

SftpFileAttributesBuilder& SftpFileAttributesBuilder::addFlags(uint32_t flags) {
    a_.flags_ |= flags;
    return *this;
}

// The values stay in place, so the field is no longer written but can still be read.
SftpFileAttributesBuilder& SftpFileAttributesBuilder::removeFlags(uint32_t flags) {
    a_.flags_ &= ~flags;
    return *this;
}

SftpFileAttributesBuilder& SftpFileAttributesBuilder::withAllocationSize(uint64_t size) {
    a_.allocationSize_ = size;
    a_.flags_ |= SftpFileAttributes::ALLOCATION_SIZE;
    return *this;
}

// The flag goes up even for an empty list, which is then sent with a count of zero.
SftpFileAttributesBuilder& SftpFileAttributesBuilder::withAcls(std::optional<uint32_t> aclFlags,
                                                               std::vector<ACL> acls) {
    a_.aclFlags_ = aclFlags;
    a_.acls_ = std::move(acls);
    a_.flags_ |= SftpFileAttributes::ACL_FLAG;
    return *this;
}

// The valid word is written only from version 6 on, as zero when it was not given.
SftpFileAttributesBuilder& SftpFileAttributesBuilder::withAttributeBits(
    uint32_t bits, std::optional<uint32_t> valid) {
    a_.attributeBits_ = bits;
    a_.attributeBitsValid_ = valid;
    a_.flags_ |= SftpFileAttributes::BITS;
    return *this;
}

SftpFileAttributesBuilder& SftpFileAttributesBuilder::withTextHint(int8_t hint) {
    a_.textHint_ = hint;
    a_.flags_ |= SftpFileAttributes::TEXT_HINT;
    return *this;
}

SftpFileAttributesBuilder& SftpFileAttributesBuilder::withMimeType(std::string mimeType) {
    a_.mimeType_ = std::move(mimeType);
    a_.flags_ |= SftpFileAttributes::MIME_TYPE;
    return *this;
}

SftpFileAttributesBuilder& SftpFileAttributesBuilder::withLinkCount(int32_t count) {
    a_.linkCount_ = count;
    a_.flags_ |= SftpFileAttributes::LINK_COUNT;
    return *this;
}

SftpFileAttributesBuilder& SftpFileAttributesBuilder::withUntranslatedName(std::string name) {
    a_.untranslatedName_ = std::move(name);
    a_.flags_ |= SftpFileAttributes::UNTRANSLATED_NAME;
    return *this;
}

SftpFileAttributesBuilder& SftpFileAttributesBuilder::withExtendedAttribute(
    std::string name, std::vector<uint8_t> value) {
    // Setting the same name again replaces its value, so a name occurs once in the block.
    a_.extended_.insert_or_assign(std::move(name), std::move(value));
    a_.flags_ |= SftpFileAttributes::EXTENDED;
    return *this;
}

SftpFileAttributes SftpFileAttributesBuilder::build() const {
    // Works on a copy, so the builder can be changed and used again without affecting attributes
    // already built.
    SftpFileAttributes out = a_;
    // The resolved charset travels with the result, because writeTo encodes names with it and has
    // no access to the builder.
    out.charset_ = calcCharset();
    return out;
}

}  // namespace tarnwell::ssh
