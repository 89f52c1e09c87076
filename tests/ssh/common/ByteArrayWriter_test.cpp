/*
 * Checks the exact bytes ByteArrayWriter and Packet produce, and reads many of them back with
 * ByteArrayReader to show that the two agree. Values are appended in call order, with strings and
 * mpints preceded by a four-byte length. Refused ranges and values must throw. A Packet also
 * reserves its first four bytes for a length, which finish() fills in after the content is
 * written.
 */
#include "ssh/common/ByteArrayWriter.h"

#include <gtest/gtest.h>

#include <vector>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ByteArrayWriterTest, MpintEncodings) {
    struct Case {
        const char* decimal;
        Bytes wire;
    };
    // Zero is written as one 0x00 byte, not as an empty body. A positive value whose top bit is
    // set gains a leading 0x00, so 255 becomes 00 FF, and -32769 needs three bytes because two
    // reach only to -32768.
    const Case cases[] = {
        {"0", {0, 0, 0, 1, 0x00}},
        {"128", {0, 0, 0, 2, 0x00, 0x80}},
        {"-1", {0, 0, 0, 1, 0xFF}},
        {"127", {0, 0, 0, 1, 0x7F}},
        {"-128", {0, 0, 0, 1, 0x80}},
        {"-129", {0, 0, 0, 2, 0xFF, 0x7F}},
        {"255", {0, 0, 0, 2, 0x00, 0xFF}},
        {"-32768", {0, 0, 0, 2, 0x80, 0x00}},
        {"-32769", {0, 0, 0, 3, 0xFF, 0x7F, 0xFF}},
        // RFC 4251 section 5 examples.
        {"-4660", {0, 0, 0, 2, 0xED, 0xCC}},
        {"-56915", {0, 0, 0, 3, 0xFF, 0x21, 0xAD}},
    };
    for (const auto& c : cases) {
        ByteArrayWriter w;
        w.writeBigInteger(BigInteger::fromString(c.decimal));
        EXPECT_EQ(w.toByteArray(), c.wire) << c.decimal;
        // Decodes the expected bytes, not the writer's output, so an error shared by both sides
        // cannot cancel out.
        ByteArrayReader r(c.wire);
        EXPECT_EQ(r.readBigInteger().toString(), c.decimal);
    }
}

TEST(ByteArrayWriterTest, MpintRoundTripsAroundByteBoundaries) {
    for (int bits = 0; bits < 80; ++bits) {
        for (int delta = -1; delta <= 1; ++delta) {
            for (int sign : {1, -1}) {
                // Gives 2^bits and its two neighbours, then their negatives: for bits = 8 these
                // are 255, 256 and 257, where the encoded length or the sign byte changes.
                BigInteger v =
                    BigInteger(int64_t(1)).shiftLeft(bits).add(BigInteger(int64_t(delta)));
                if (sign < 0) {
                    v = v.negate();
                }
                ByteArrayWriter w;
                w.writeBigInteger(v);
                ByteArrayReader r(w.view());
                EXPECT_EQ(r.readBigInteger(), v) << v.toString();
                // Shortest form: the first two bytes of the value never repeat the sign.
                auto bytes = v.toByteArray();
                if (bytes.size() > 1) {
                    // A leading 0x00 is needed only if the next byte has its top bit set, and a
                    // leading 0xFF only if it does not.
                    bool redundant = (bytes[0] == 0x00 && !(bytes[1] & 0x80)) ||
                                     (bytes[0] == 0xFF && (bytes[1] & 0x80));
                    EXPECT_FALSE(redundant) << v.toString();
                }
            }
        }
    }
}

TEST(ByteArrayWriterTest, StringsBooleansAndIntegers) {
    ByteArrayWriter w;
    // The cast picks the C string overload; a null pointer is written as an empty string, four
    // zero bytes.
    w.writeString(static_cast<const char*>(nullptr));
    w.writeBinaryString(std::span<const uint8_t>());
    w.writeBoolean(true);
    w.writeBoolean(false);
    w.writeInt(int64_t(0x1'2345'6789));  // low 32 bits only
    w.writeShort(-2);
    w.writeString("ab");
    // Two empty lengths, the booleans 1 and 0, the int, -2 as FF FE, then length 2 and the text.
    EXPECT_EQ(w.toByteArray(), (Bytes{0,    0,    0,    0,    0,    0, 0, 0, 1, 0,   0x23,
                                      0x45, 0x67, 0x89, 0xFF, 0xFE, 0, 0, 0, 2, 'a', 'b'}));
    ByteArrayReader r(w.view());
    EXPECT_EQ(r.readString(), "");
    EXPECT_TRUE(r.readBinaryString().empty());
}

TEST(ByteArrayWriterTest, Uint64Forms) {
    ByteArrayWriter w;
    w.writeUINT64(int64_t(0));
    w.writeUINT64(UnsignedInteger64::fromUnsigned(UINT64_MAX));
    Bytes expect(8, 0);
    expect.insert(expect.end(), 8, 0xFF);
    EXPECT_EQ(w.toByteArray(), expect);
    EXPECT_THROW(w.writeUINT64(int64_t(-1)), NumberFormatException);
    // The size is still two values of 8 bytes, so the refused -1 wrote nothing.
    EXPECT_EQ(w.size(), 16u);
}

TEST(ByteArrayWriterTest, RangesAreChecked) {
    Bytes src = {1, 2, 3, 4};
    ByteArrayWriter w;
    w.write(src, 1, 2);
    w.writeBinaryString(src, 3, 1);
    EXPECT_EQ(w.toByteArray(), (Bytes{2, 3, 0, 0, 0, 1, 4}));
    EXPECT_THROW(w.write(src, 3, 2), IndexOutOfBoundsException);
    // An offset past the end is refused even for a length of 0.
    EXPECT_THROW(w.writeBinaryString(src, 5, 0), IndexOutOfBoundsException);
    // Only 7 bytes are written, and an int at offset 5 would need 9. The limit is the written
    // size, not the capacity.
    EXPECT_THROW(w.setInt(5, 1), IndexOutOfBoundsException);
}

TEST(ByteArrayWriterTest, GrowsAtLeastDoublingAndKeepsContent) {
    ByteArrayWriter w;
    EXPECT_EQ(w.capacity(), 32u);
    Bytes chunk(997, 0x5A);
    for (int i = 0; i < 10; ++i) {
        size_t before = w.capacity();
        w.write(chunk);
        // Growing by at least a factor of two keeps the number of reallocations small over many
        // appends.
        EXPECT_TRUE(w.capacity() == before || w.capacity() >= 2 * before);
    }
    EXPECT_EQ(w.size(), 9970u);
    for (uint8_t b : w.view()) {
        ASSERT_EQ(b, 0x5A);
    }
    w.reset();
    EXPECT_EQ(w.size(), 0u);
}

TEST(ByteArrayWriterTest, StripLeadingZerosRemovesEveryZero) {
    EXPECT_EQ(ByteArrayWriter::stripLeadingZeros(Bytes{0, 0, 5}), (Bytes{5}));
    // The result is a plain magnitude: 0x80 gets no sign byte, and a value of all zeros becomes
    // empty.
    EXPECT_EQ(ByteArrayWriter::stripLeadingZeros(Bytes{0, 0x80}), (Bytes{0x80}));
    EXPECT_EQ(ByteArrayWriter::stripLeadingZeros(Bytes{0, 0}), Bytes{});
    EXPECT_EQ(ByteArrayWriter::stripLeadingZeros(Bytes{}), Bytes{});
}

TEST(PacketTest, FinishWritesTheLengthAndResetRestoresThePlaceholder) {
    Packet p;
    EXPECT_EQ(p.size(), 4u);
    EXPECT_EQ(p.capacity(), 35004u);
    p.write(5);
    p.finish();
    EXPECT_EQ(p.toByteArray(), (Bytes{0, 0, 0, 1, 5}));
    p.writeInt(7);
    // finish() may run again after more writes. The length leaves out its own four bytes: 1 + 4 =
    // 5.
    p.finish();
    EXPECT_EQ(p.toByteArray(), (Bytes{0, 0, 0, 5, 5, 0, 0, 0, 7}));
    p.reset();
    EXPECT_EQ(p.toByteArray(), (Bytes{0, 0, 0, 0}));
    // reset() keeps the allocation, so a reused packet need not grow again.
    EXPECT_EQ(p.capacity(), 35004u);
}

TEST(ByteArrayWriterTest, CharsetFallbackAndLatin1) {
    ByteArrayWriter w;
    w.writeString("\xC3\xA9\xE2\x82\xAC", "ISO-8859-1");  // é€: € has no Latin-1 form
    // The length counts encoded bytes, 2 here, not the 5 bytes of UTF-8 passed in.
    EXPECT_EQ(w.toByteArray(), (Bytes{0, 0, 0, 2, 0xE9, '?'}));
}

}  // namespace
}  // namespace tarnwell::ssh
