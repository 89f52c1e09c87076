// Status errors, permissions, ACLs and remote file entries.
#include <gtest/gtest.h>

#include "ssh/common/Exceptions.h"
#include "ssh/sftp/PacketPool.h"
#include "ssh/sftp/PosixPermissions.h"
#include "ssh/sftp/SftpFile.h"
#include "ssh/sftp/SftpStatusException.h"

using namespace tarnwell::ssh;

// The optional separates a status without server text from one whose text is empty. Text equal to
// the standard message, whatever its case, is not repeated; other text is appended after a colon,
// and even an empty one leaves the colon and space. Codes 9 and 100 share one message and name but
// keep their own status number.
TEST(SftpStatusException, MessagesNamesAndTexts) {
    struct Case {
        int32_t code;
        std::optional<std::string> server;
        std::string message;
        std::string name;
    } cases[] = {
        {2, "No such file", "No such file", "SSH_FX_NO_SUCH_FILE"},
        {2, "NO SUCH FILE", "No such file", "SSH_FX_NO_SUCH_FILE"},
        {2, "gone", "No such file: gone", "SSH_FX_NO_SUCH_FILE"},
        {4, "", "Server responded with an unknown failure: ", "SSH_FX_FAILURE"},
        {42, std::nullopt, "Unknown status type 42", "SSH_FX_UNKNOWN/42"},
        {-1, std::nullopt, "Unknown status type -1", "SSH_FX_UNKNOWN/-1"},
        {9, std::nullopt, "Invalid file handle", "SSH_FX_INVALID_HANDLE"},
        {100, std::nullopt, "Invalid file handle", "SSH_FX_INVALID_HANDLE"},
        {31, std::nullopt, "No matching byte range lock", "SSH_FX_NO_MATCHING_BYTE_RANGE_LOCK"},
        {2147483647, std::nullopt, "Bad API usage", "BAD_API_USAGE"},
    };
    for (const auto& c : cases) {
        SftpStatusException e = c.server ? SftpStatusException(c.code, *c.server)
                                         : SftpStatusException(c.code);
        // One side is a std::string, so this compares the characters and not the pointers.
        EXPECT_EQ(e.what(), c.message) << c.code;
        EXPECT_EQ(e.getStatus(), c.code);
        EXPECT_EQ(SftpStatusException::getStatusMessage(c.code), c.name);
    }
}

TEST(PosixPermissions, MasksTextsAndEquality) {
    // The file type bits in 0100755 are dropped, leaving 0755, which is 493 in decimal.
    auto p = PosixPermissionsBuilder::create().withBitmaskFlags(0100755).build();
    EXPECT_EQ(p.asFileModesString(), "rwxr-xr-x");
    EXPECT_EQ(p.mask(), 493);
    EXPECT_EQ(p.asMaskString(), "0755");
    auto setuid = PosixPermissionsBuilder::create().withBitmaskFlags(04755).build();
    EXPECT_EQ(setuid, p);
    // The setuid bit of 04755 was dropped too, so the hash is 31 + 493 = 524, the same as for
    // plain 0755.
    EXPECT_EQ(setuid.hashCode(), 524);
    EXPECT_EQ(PosixPermissionsBuilder::create().build().asFileModesString(), "---------");
    EXPECT_EQ(PosixPermissionsBuilder::create().withBitmaskFlags(0).build().asMaskString(), "0000");
    EXPECT_EQ(PosixPermissionsBuilder::create().fromFileModeString("rwxr-x---").build().mask(), 0750);
    EXPECT_EQ(p.toString(), "PosixPermissions [asFileModesString()=rwxr-xr-x, asMaskString()=0755]");

    auto a = PosixPermissionsBuilder::create()
                 .withPermissions({PosixPermission::GROUP_READ, PosixPermission::OWNER_READ})
                 .build();
    auto b = PosixPermissionsBuilder::create()
                 .withPermissions({PosixPermission::OWNER_READ, PosixPermission::GROUP_READ})
                 .build();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hashCode(), b.hashCode());
    // The list keeps the order in which the permissions were given, while equality and the hash go
    // by the mask, so equal objects may hold different lists.
    EXPECT_NE(a.permissions(), b.permissions());

    auto replaced = PosixPermissionsBuilder::create()
                        .withPermission(PosixPermission::OTHERS_WRITE)
                        .fromFileModeString("r--------")
                        .build();
    // A mode text replaces what the builder held: OTHERS_WRITE is gone, and 0400 remains where
    // adding would give 0402.
    EXPECT_EQ(replaced.mask(), 0400);
}

TEST(PosixPermissions, RefusesMalformedModeTexts) {
    // The texts are one character short, wrong in the last place, in capitals, with valid letters
    // in the wrong places, one character long, and empty.
    for (const char* text : {"rwxr-x--", "rwxr-x--z", "RWX------", "wrx------", "rwxrwxrwxr", ""}) {
        // The builder starts with the read permissions set, so a mask of 0 after the refusal shows
        // that they were cleared and not merely left alone.
        auto builder = PosixPermissionsBuilder::create().withAllRead();
        try {
            builder.fromFileModeString(text);
            ADD_FAILURE() << text;
        } catch (const IllegalArgumentException& e) {
            EXPECT_STREQ(e.what(), "Invalid mode");
        }
        EXPECT_EQ(builder.build().mask(), 0) << "a refused text leaves no values";
    }
}

TEST(Acl, Text) {
    // The mask is held as a signed int32_t, so a lone top bit prints as -2147483648, and a missing
    // who prints as null.
    EXPECT_EQ(ACL(1, 0, int32_t(0x80000000u), std::nullopt).toString(),
              "ACL [type=1, flags=0, mask=-2147483648, who=null]");
    EXPECT_EQ(ACL(0, 2, 7, "alice@").toString(), "ACL [type=0, flags=2, mask=7, who=alice@]");
}

TEST(SftpFile, PathsAndEquality) {
    SftpFile docs("/home/alice/docs/", SftpFileAttributes());
    EXPECT_EQ(docs.getFilename(), "docs");
    EXPECT_EQ(docs.getAbsolutePath(), "/home/alice/docs");
    SftpFile root("/", SftpFileAttributes());
    EXPECT_EQ(root.getFilename(), "/");
    EXPECT_EQ(root.getAbsolutePath(), "/");
    SftpFile rel("notes.txt", SftpFileAttributes());
    EXPECT_EQ(rel.getFilename(), "notes.txt");
    auto dir = SftpFileAttributesBuilder::ofType(2).build();
    SftpFile other("/home/alice/docs", dir, "drwx");
    // The two differ in attributes and long name, and one was given a trailing slash, so equality
    // rests on the trimmed path.
    EXPECT_EQ(docs, other);
    EXPECT_EQ(docs.hashCode(), other.hashCode());
    // The UTF-16 hash: "a" is 97, "é" (one code unit) 233, "😀" two surrogates.
    EXPECT_EQ(SftpFile("a", {}).hashCode(), 31 + 97);
    EXPECT_EQ(SftpFile("\xC3\xA9", {}).hashCode(), 31 + 233);
    // The hash runs over UTF-16 units: the pair gives 0xD83D * 31 + 0xDE00, and 31 is added as for
    // the other paths. Unsigned arithmetic keeps an overflow well defined.
    EXPECT_EQ(SftpFile("\xF0\x9F\x98\x80", {}).hashCode(), int32_t(31u + (0xD83Du * 31u + 0xDE00u)));
}

TEST(PacketPool, ReusesInReturnOrderAndDropsGrownPackets) {
    auto& pool = PacketPool::getInstance();
    // The pool is shared by the whole process, so packets left by other tests are drained and
    // held; the order and counts below then start from an empty idle list.
    std::vector<std::unique_ptr<Packet>> held;
    while (pool.idleCount() > 0) held.push_back(pool.getPacket());

    auto fresh = pool.getPacket();
    EXPECT_EQ(fresh->size(), 4u) << "only the length placeholder";
    auto first = pool.getPacket();
    auto second = pool.getPacket();
    // One byte is written so that the size of 4 checked after reuse proves the packet was reset.
    first->write(1);
    // The raw pointer serves only to recognise the packet after its owner has been moved into the
    // pool.
    Packet* firstRaw = first.get();
    pool.putPacket(std::move(first));
    pool.putPacket(std::move(second));
    auto again = pool.getPacket();
    EXPECT_EQ(again.get(), firstRaw);
    EXPECT_EQ(again->size(), 4u);

    // A packet that carried a large write is not kept.
    auto big = pool.getPacket();
    // One byte over the limit makes the packet's capacity too large to keep, so returning it must
    // leave the idle count as it was.
    big->write(std::vector<uint8_t>(PacketPool::MAX_KEPT_CAPACITY + 1));
    const size_t before = pool.idleCount();
    pool.putPacket(std::move(big));
    EXPECT_EQ(pool.idleCount(), before);

    // The idle list is bounded.
    for (size_t i = 0; i < PacketPool::MAX_IDLE + 10; ++i) pool.putPacket(std::make_unique<Packet>());
    EXPECT_EQ(pool.idleCount(), PacketPool::MAX_IDLE);
    for (auto& p : held) pool.putPacket(std::move(p));
}
