// The attribute block codec for versions 3 to 6.
#include <gtest/gtest.h>

#include <limits>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Exceptions.h"
#include "ssh/sftp/SftpFileAttributes.h"
#include "ssh/sftp/SftpStatusException.h"

using namespace tarnwell::ssh;
using A = SftpFileAttributes;

namespace {

// The list holds ints so that values such as 0xE8 can be written without a cast; the conversion
// keeps the low eight bits.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(uint8_t(b));
    return out;
}

// consumed receives the reader's position after the block, which lets a test see whether bytes
// were left over. If decoding throws, it keeps the value it had.
SftpFileAttributes decode(const std::vector<uint8_t>& data, int version, size_t* consumed = nullptr) {
    ByteArrayReader reader(data);
    auto attrs = SftpFileAttributesBuilder::of(reader, version, "UTF-8").build();
    if (consumed) *consumed = reader.getPosition();
    return attrs;
}

// A block with every field its version carries.
SftpFileAttributes full() {
    // The values sit at edges: a create time of one nanosecond past the second, a modified time
    // with no fraction, and an ACL mask with only the top bit set, which is negative as an
    // int32_t. UIDGID is added so that the ids can travel in version 3, next to the names used
    // from version 4.
    return SftpFileAttributesBuilder::ofType(SftpFileType::DIRECTORY, "UTF-8")
        .withSize(4096)
        .withAllocationSize(8192)
        .withUsername("alice")
        .withGroup("staff")
        .withUid(1000)
        .withGid(1001)
        .addFlags(A::UIDGID | A::SUBSECOND_TIMES)
        .withPermissions(PosixPermissionsBuilder::create().withBitmaskFlags(0755).build())
        .withLastAccessTime(SftpTime{1700000000, 500000000})
        .withCreateTime(SftpTime{1600000000, 1})
        .withLastModifiedTime(SftpTime{1700000001, 0})
        .withChangeTime(SftpTime{1700000002, 250000000})
        .withAcls(7u, {ACL(0, 1, 2, "OWNER@"), ACL(1, 0, int32_t(0x80000000u), "GROUP@")})
        .withAttributeBits(0x4, 0x4)
        .withTextHint(2)
        .withMimeType("text/plain")
        .withLinkCount(3)
        .withUntranslatedName("raw")
        .withExtendedAttribute("x@example.org", bytes({1, 2, 3}))
        .build();
}

}  // namespace

TEST(SftpFileAttributes, Version3ModeCarriesTypeAndRoundTrips) {
    // flags 0x0F: size, uid/gid, permissions 0x41ED, atime/mtime.
    auto wire = bytes({0, 0, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 3, 0xE8, 0, 0, 3, 0xE9,
                       0, 0, 0x41, 0xED, 0x65, 0x53, 0xF1, 0x00, 0x65, 0x53, 0xF1, 0x01});
    // The mode 0x41ED is 040755 in octal: 040000 marks a directory and 0755 gives rwxr-xr-x.
    // Version 3 has no type byte, so the type comes from the mode alone. The ids are 0x3E8 = 1000
    // and 0x3E9 = 1001, and 0x6553F100 is 1700000000 seconds.
    auto a = decode(wire, 3);
    EXPECT_EQ(a.getType(), SftpFileType::DIRECTORY);
    EXPECT_EQ(a.toPermissionsString(), "drwxr-xr-x");
    EXPECT_EQ(a.size(), 4096u);
    EXPECT_EQ(a.uid(), 1000);
    EXPECT_EQ(a.gid(), 1001);
    EXPECT_EQ(a.lastAccessTime()->seconds, 1700000000);
    EXPECT_EQ(a.lastModifiedTime()->seconds, 1700000001);
    EXPECT_EQ(a.toByteArray(3), wire);

    // 0x01A4 is 0644 with no type bits, so the type stays unknown and the text starts with a dash.
    auto plain = decode(bytes({0, 0, 0, 4, 0, 0, 0x01, 0xA4}), 3);
    EXPECT_EQ(plain.getType(), SftpFileType::UNKNOWN);
    EXPECT_EQ(plain.toPermissionsString(), "-rw-r--r--");
}

TEST(SftpFileAttributes, OwnerNamesAndIdsAcrossVersions) {
    ByteArrayWriter w;
    // A version 4 block is the flags, a type byte and then the two owner strings. An owner made
    // only of digits is also offered as a uid, so "1001" gives 1001, while "staff" gives no gid.
    w.writeInt(A::OWNERGROUP);
    w.write(1);
    w.writeString("1001");
    w.writeString("staff");
    auto a = decode(w.toByteArray(), 4);
    EXPECT_EQ(a.username(), "1001");
    EXPECT_EQ(a.uid(), 1001);
    EXPECT_EQ(a.group(), "staff");
    EXPECT_FALSE(a.gid().has_value());
    // The derived uid must not alter what is written: the original strings go out again.
    EXPECT_EQ(a.toByteArray(4), w.toByteArray());

    // With ids but no names, the ids are written as decimal text, and 0 counts as a value that is
    // set.
    auto ids = SftpFileAttributesBuilder().withUid(0).withGid(0).addFlags(A::OWNERGROUP).build();
    ByteArrayWriter expect;
    expect.writeInt(A::OWNERGROUP);
    expect.write(0);
    expect.writeString("0");
    expect.writeString("0");
    EXPECT_EQ(ids.toByteArray(4), expect.toByteArray());

    auto none = SftpFileAttributesBuilder().addFlags(A::OWNERGROUP).build();
    // With neither names nor ids, both strings are empty but still present: 4 bytes of flags, 1 of
    // type and two zero lengths of 4 make 13. Leaving the strings out would shift the fields a
    // reader expects after them.
    EXPECT_EQ(none.toByteArray(4), bytes({0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(none.bestUsername(), "nouser");
    EXPECT_EQ(none.bestGroup(), "nogroup");
    EXPECT_EQ(none.typeToLogString(), "type-0");
}

TEST(SftpFileAttributes, FlagMasksPerVersion) {
    // The low nine bits and the top one are set with no values behind them, so the encoder has to
    // cope with flags whose fields are unset. Version 3 keeps 0x0F of the low bits; the later
    // versions turn 0x1FF into 0x1FD by dropping 0x02, the uid/gid flag.
    auto a = SftpFileAttributesBuilder().withFlags(0x800001FF).build();
    // Rebuilds the big-endian flag word from the first four bytes. The casts come before the
    // shifts so that a top byte of 0x80 doesn't land in the sign bit of an int.
    auto flagsWritten = [&](int v) {
        auto b = a.toByteArray(v);
        return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    };
    EXPECT_EQ(flagsWritten(3), 0x8000000Fu);
    EXPECT_EQ(flagsWritten(4), 0x800001FDu);
    EXPECT_EQ(flagsWritten(5), 0x800001FDu);
    EXPECT_EQ(flagsWritten(6), 0x800001FDu);

    // The permissions flag is set without permissions, so the mode holds the type bits alone:
    // 0x4000 is 040000, a directory.
    auto dir = SftpFileAttributesBuilder::ofType(2).addFlags(A::PERMISSIONS).build();
    EXPECT_EQ(dir.toByteArray(3), bytes({0, 0, 0, 4, 0, 0, 0x40, 0}));
    // An empty block decodes as no flags and an unknown type, which is written back as type byte
    // 5. A type byte of 0 on the wire is also read as unknown.
    EXPECT_EQ(decode({}, 6).toByteArray(6), bytes({0, 0, 0, 0, 5}));
    EXPECT_EQ(decode(bytes({0, 0, 0, 0, 0}), 6).getType(), SftpFileType::UNKNOWN);
}

TEST(SftpFileAttributes, SubsecondTimes) {
    ByteArrayWriter w;
    w.writeInt(A::ACCESSTIME | A::SUBSECOND_TIMES);
    w.write(1);
    w.writeUINT64(int64_t(1700000000));
    w.writeInt(500000000);
    auto a = decode(w.toByteArray(), 4);
    EXPECT_EQ(a.lastAccessTime()->toString(), "2023-11-14T22:13:20.500Z");
    EXPECT_EQ(a.lastAccessTime()->toMillis(), 1700000000500);

    // The nanoseconds exceed one second, so 1500000000 becomes one extra second and a half: the
    // time moves from 20.000 to 21.500.
    ByteArrayWriter carry;
    carry.writeInt(A::ACCESSTIME | A::SUBSECOND_TIMES);
    carry.write(1);
    carry.writeUINT64(int64_t(1700000000));
    carry.writeInt(1500000000);
    EXPECT_EQ(decode(carry.toByteArray(), 4).lastAccessTime()->toString(), "2023-11-14T22:13:21.500Z");

    // The block ends after the seconds although the flags promise a fraction. The time is kept
    // with a fraction of 0, and no error is raised.
    ByteArrayWriter cut;
    cut.writeInt(A::ACCESSTIME | A::SUBSECOND_TIMES);
    cut.write(1);
    cut.writeUINT64(int64_t(1700000000));
    EXPECT_EQ(decode(cut.toByteArray(), 4).lastAccessTime(), (SftpTime{1700000000, 0}));

    // Milliseconds saturate instead of wrapping.
    EXPECT_EQ((SftpTime{std::numeric_limits<int64_t>::max(), 999999999}).toMillis(),
              std::numeric_limits<int64_t>::max());
    EXPECT_EQ((SftpTime{std::numeric_limits<int64_t>::min(), 0}).toMillis(),
              std::numeric_limits<int64_t>::min());
    // The fraction is never negative: one millisecond before the epoch is second -1 plus 999
    // milliseconds, so the division rounds down and not towards zero.
    EXPECT_EQ(SftpTime::fromMillis(-1), (SftpTime{-1, 999000000}));
}

// Encodes the same attributes in versions 3 to 6, decodes them and encodes them again. Equal bytes
// show that nothing written was lost, and the field checks catch a value that is wrong in both
// directions alike.
TEST(SftpFileAttributes, EveryVersionRoundTripsItsFields) {
    const auto a = full();
    for (int v = 3; v <= 6; ++v) {
        SCOPED_TRACE(v);
        const auto wire = a.toByteArray(v);
        size_t consumed = 0;
        auto b = decode(wire, v, &consumed);
        // A decoder that stopped early would leave bytes to be misread as the next field of a
        // message, so the whole block has to be used up.
        EXPECT_EQ(consumed, wire.size());
        EXPECT_EQ(b.toByteArray(v), wire);
        EXPECT_EQ(b.size(), 4096u);
        EXPECT_EQ(b.permissions(), a.permissions());
        EXPECT_EQ(b.getType(), SftpFileType::DIRECTORY);
        EXPECT_EQ(b.extendedAttributes(), a.extendedAttributes());
        // Version 3 carries ids in place of names and whole seconds only, so the checks on names,
        // fractions and ACLs do not apply to it.
        if (v == 3) {
            EXPECT_EQ(b.uid(), 1000);
            EXPECT_EQ(b.lastModifiedTime(), (SftpTime{1700000001, 0}));
            continue;
        }
        EXPECT_EQ(b.username(), "alice");
        EXPECT_EQ(b.group(), "staff");
        EXPECT_EQ(b.lastAccessTime(), a.lastAccessTime());
        EXPECT_EQ(b.createTime(), a.createTime());
        EXPECT_EQ(b.acls(), a.acls());
        // The attribute bits appear from version 5 on, so in version 4 the optional must be empty
        // and not zero.
        EXPECT_EQ(b.attributeBits().has_value(), v >= 5);
        if (v == 6) {
            EXPECT_EQ(b.aclFlags(), 7u);
            EXPECT_EQ(b.changeTime(), a.changeTime());
            EXPECT_EQ(b.attributeBitsValid(), 4u);
            EXPECT_EQ(b.textHint(), 2);
            EXPECT_EQ(b.mimeType(), "text/plain");
            EXPECT_EQ(b.linkCount(), 3);
            EXPECT_EQ(b.untranslatedName(), "raw");
            EXPECT_EQ(b.getAllocationSize(), 8192u);
        }
    }
}

TEST(SftpFileAttributes, EveryPrefixDecodesOrFailsCleanly) {
    const auto a = full();
    for (int v = 3; v <= 6; ++v) {
        const auto wire = a.toByteArray(v);
        // The bound is inclusive: n = 0 tries the empty block and the last n the complete one.
        for (size_t n = 0; n <= wire.size(); ++n) {
            std::vector<uint8_t> prefix(wire.begin(), wire.begin() + ptrdiff_t(n));
            try {
                size_t consumed = 0;
                auto b = decode(prefix, v, &consumed);
                EXPECT_LE(consumed, n);
                // Even a block cut before its type byte yields a type, the unknown one, and never
                // 0.
                EXPECT_NE(b.getType(), 0);
            } catch (const IOException&) {
                // A string or counted entry cut short: the reader's own error.
            }
        }
        // Flipped bytes: never more than an I/O error.
        for (size_t i = 0; i < wire.size(); ++i) {
            auto flipped = wire;
            // XOR with 0xFF inverts all eight bits of one byte. In a length or a count this turns
            // a leading 0x00 into 0xFF, a claim far larger than the block, which the decoder must
            // refuse instead of reading past the end.
            flipped[i] ^= 0xFF;
            try {
                // The result doesn't matter, since a flipped byte may still form a valid block. An
                // exception of a type not caught below would fail the test.
                decode(flipped, v);
            } catch (const IOException&) {
            } catch (const InvalidSizeException&) {
            }
        }
    }
}

TEST(SftpFileAttributes, AclLengthsAndRepeatedExtensions) {
    // An empty ACL string: no entries, decoding goes on with the bits.
    ByteArrayWriter w;
    w.writeInt(A::ACL_FLAG | A::BITS);
    w.write(2);
    // This zero is the byte length of the ACL string. The decoder must not look for an entry count
    // inside it, or it would take the attribute bits that follow for one.
    w.writeInt(0);
    w.writeInt(0x40);
    auto a = decode(w.toByteArray(), 5);
    EXPECT_TRUE(a.acls().empty());
    EXPECT_EQ(a.attributeBits(), 0x40u);

    ByteArrayWriter ext;
    ext.writeInt(A::EXTENDED);
    ext.writeInt(2);
    ext.writeString("k");
    ext.writeBinaryString(bytes({1}));
    ext.writeString("k");
    ext.writeBinaryString(bytes({2}));
    // The same name comes twice with the values 1 and 2; the later one replaces the earlier.
    EXPECT_EQ(decode(ext.toByteArray(), 3).extendedAttributes().at("k"), bytes({2}));
}

TEST(SftpFileAttributes, NamesTheCharsetCannotHoldAreRefused) {
    auto a = SftpFileAttributesBuilder().withCharsetEncoding("ISO-8859-1").withUsername("\xE6\x97\xA5")
                 .withGroup("g").build();
    try {
        // Building accepted the name, so the refusal comes when the text is encoded. It must be an
        // error and not a substitute character, which would name a different user.
        a.toByteArray(4);
        FAIL();
    } catch (const SftpStatusException& e) {
        EXPECT_EQ(e.getStatus(), SftpStatusException::SSH_FX_INVALID_FILENAME);
    }
    auto latin = SftpFileAttributesBuilder().withCharsetEncoding("ISO-8859-1").withUsername("J\xC3\xB6rg")
                     .withGroup("g").build();
    auto wire = latin.toByteArray(4);
    // Index 10 follows 4 bytes of flags, 1 of type, 4 of string length and the J at index 9. The
    // two UTF-8 bytes C3 B6 have become one.
    EXPECT_EQ(wire[10], 0xF6) << "ö as one ISO-8859-1 byte";
}

TEST(SftpFileAttributes, LogText) {
    auto a = SftpFileAttributesBuilder::ofType(2)
                 .withSize(4096)
                 .withPermissions(PosixPermissionsBuilder::create().withBitmaskFlags(0755).build())
                 .withUsername("alice")
                 .withGroup("staff")
                 .withLastModifiedTime(SftpTime{1714558830, 0})
                 .withLastAccessTime(SftpTime{1714558830, 0})
                 .build();
    // The d comes from the type, as 0755 has no type bits. A time without a fraction is printed
    // without one, unlike the .500 in the subsecond test.
    EXPECT_EQ(a.toLogString(),
              "[type=directory size=4096 perms=drwxr-xr-x owner=alice group=staff "
              "mtime=2024-05-01T10:20:30Z atime=2024-05-01T10:20:30Z]");
}
