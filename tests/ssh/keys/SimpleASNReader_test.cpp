/*
 * Checks the DER length and data reader and the writer that mirrors it. The reader cases run over
 * hand-written hex and look at the value, the position afterwards and the exception type. The
 * writer cases compare its output with exact hex at the points where a length needs one more byte.
 * The last case joins the two: a nested sequence is built from the inside out, then walked again
 * with the same tag, length and data calls.
 */
#include "ssh/keys/SimpleASNReader.h"

#include <gtest/gtest.h>

#include "KeyTestSupport.h"
#include "ssh/common/Exceptions.h"
#include "ssh/keys/SimpleASNWriter.h"

namespace tarnwell::ssh {
namespace {

using test::Bytes;
using test::fromHex;
using test::toHex;

TEST(SimpleASNReaderTest, LengthForms) {
    // A first byte below 0x80 is the length itself; otherwise its low seven bits count the length
    // bytes that follow. 820100 gives 1 * 256 + 0 = 256. Longer forms than necessary are accepted,
    // so 8105 is 5. The result is a 32-bit int: ffffffff comes out as -1, and the five bytes
    // 0100000010 lose their top byte and leave 16.
    struct Case {
        const char* hex;
        int length;
        int consumed;
    } cases[] = {
        {"7f", 127, 1}, {"8180", 128, 2},      {"820100", 256, 3},      {"8105", 5, 2},
        {"80", 0, 1},   {"84ffffffff", -1, 5}, {"850100000010", 16, 6},
    };
    for (const auto& c : cases) {
        const Bytes in = fromHex(c.hex);
        SimpleASNReader r(in);
        EXPECT_EQ(r.getLength(), c.length) << c.hex;
        EXPECT_EQ(r.position(), c.consumed) << c.hex;
    }
}

TEST(SimpleASNReaderTest, DataAndFailures) {
    const Bytes indefinite = fromHex("80");
    SimpleASNReader r0(indefinite);
    EXPECT_TRUE(r0.getData().empty());
    EXPECT_EQ(r0.position(), 1);

    const Bytes negative = fromHex("84ffffffff");
    SimpleASNReader r1(negative);
    // The length reads as -1, and getData must refuse it with its own exception type instead of
    // using it as a size.
    EXPECT_THROW(r1.getData(), InvalidSizeException);

    // The length promises three bytes and only two follow.
    const Bytes shortData = fromHex("03aabb");
    SimpleASNReader r2(shortData);
    EXPECT_THROW(r2.getData(), IndexOutOfBoundsException);

    const Bytes tag = fromHex("31");
    SimpleASNReader r3(tag);
    try {
        r3.assertByte(0x30);
        FAIL();
    } catch (const IOException& e) {
        // The message prints byte values in hex without zero padding, which the next case shows
        // with 0x0a appearing as "a".
        EXPECT_STREQ(e.what(), "Assertion failed, next byte value is 31 instead of asserted 30");
    }
    // A failed assertByte has still consumed the byte, so a caller can't retry the same position
    // with another tag.
    EXPECT_EQ(r3.position(), 1);
    const Bytes ten = fromHex("0a");
    SimpleASNReader r4(ten);
    try {
        r4.assertByte(0x02);
        FAIL();
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Assertion failed, next byte value is a instead of asserted 2");
    }
    SimpleASNReader r5(Bytes{});
    EXPECT_THROW(r5.getByte(), IndexOutOfBoundsException);
}

TEST(SimpleASNReaderTest, EveryPrefixOfASignatureFailsCleanly) {
    const Bytes der = fromHex("3006020101020102");
    // The loop stops before the full eight bytes, which would parse. The longest prefix, n = 7,
    // ends after the second integer's length byte, so the last getData wants one byte and finds
    // none.
    for (std::size_t n = 0; n < der.size(); ++n) {
        const Bytes prefix(der.begin(), der.begin() + n);
        SimpleASNReader r(prefix);
        EXPECT_ANY_THROW({
            r.assertByte(0x30);
            r.getLength();
            r.assertByte(0x02);
            r.getData();
            r.assertByte(0x02);
            r.getData();
        }) << n;
    }
}

TEST(SimpleASNWriterTest, ShortestLengths) {
    // Each pair of neighbours straddles a change in size: 127 fits in one byte, while 128 needs
    // the 0x81 prefix. The last row is the largest int.
    struct Case {
        int length;
        const char* hex;
    } cases[] = {{127, "7f"},
                 {128, "8180"},
                 {255, "81ff"},
                 {256, "820100"},
                 {65535, "82ffff"},
                 {65536, "83010000"},
                 {16777215, "83ffffff"},
                 {16777216, "8401000000"},
                 {2147483647, "847fffffff"}};
    for (const auto& c : cases) {
        SimpleASNWriter w;
        w.writeLength(c.length);
        EXPECT_EQ(toHex(w.toByteArray()), c.hex) << c.length;
    }
    SimpleASNWriter empty;
    EXPECT_TRUE(empty.toByteArray().empty());
    // Empty data still writes its length byte, unlike a writer that was never used.
    empty.writeData(Bytes{});
    EXPECT_EQ(toHex(empty.toByteArray()), "00");
}

TEST(SimpleASNWriterTest, TwoLevelSequenceReadsBack) {
    SimpleASNWriter ints;
    ints.writeByte(0x02);
    // The leading 00 keeps the integer positive, since ff alone would be negative in DER. The
    // writer adds no such byte itself; the caller supplies it.
    ints.writeData(fromHex("00ff"));
    ints.writeByte(0x02);
    ints.writeData(fromHex("01"));
    SimpleASNWriter seq;
    seq.writeByte(0x30);
    // The inner bytes must be complete first because their length goes in front: 4 bytes for the
    // first integer plus 3 for the second give the 07.
    seq.writeData(ints.toByteArray());
    const Bytes der = seq.toByteArray();
    EXPECT_EQ(toHex(der), "3007020200ff020101");
    SimpleASNReader r(der);
    r.assertByte(0x30);
    r.getLength();
    r.assertByte(0x02);
    EXPECT_EQ(toHex(r.getData()), "00ff");
    r.assertByte(0x02);
    EXPECT_EQ(toHex(r.getData()), "01");
}

}  // namespace
}  // namespace tarnwell::ssh
