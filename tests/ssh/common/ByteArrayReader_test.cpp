/*
 * Pins down how ByteArrayReader decodes wire data and, above all, how it fails. Each test wraps a
 * byte vector in a reader, runs reads in wire order and checks the value, the exception and how
 * many bytes remain. Short fixed-size reads use up the data and raise EOFException, while a length
 * that exceeds the data raises IOException and leaves the body unread. outcomeOf() and avail()
 * turn those failures into comparable text, and ByteArrayWriter builds the input for the name
 * list, charset and prefix tests.
 */
#include "ssh/common/ByteArrayReader.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs op and reports which of our failure kinds it raised and its what() text.
struct Outcome {
    // Holds "ok" when nothing was thrown, otherwise the exception's kindName().
    std::string kind;
    std::string message;
};

Outcome outcomeOf(const std::function<void()>& op) {
    try {
        op();
    } catch (const Exception& e) {
        return {e.kindName(), e.hasMessage() ? *e.message() : std::string("<none>")};
    }
    return {"ok", ""};
}

const char* kAvail = "Unexpected length of %d bytes exceeds available data of %d bytes";

// Builds the expected exception text. The arguments are long long because lengths such as
// 4294967295 do not fit in an int.
std::string avail(long long length, long long available) {
    char buf[128];
    std::snprintf(buf, sizeof buf,
                  "Unexpected length of %lld bytes exceeds available data of %lld bytes", length,
                  available);
    return buf;
}

TEST(ByteArrayReaderTest, FixedSizeReads) {
    // Laid out as a short, an int and a UINT32. The four 0xFF bytes must come back from readInt()
    // as 4294967295, not -1, and 0x2A is 42.
    Bytes data = {0x80, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x2A};
    ByteArrayReader r(data);
    EXPECT_EQ(r.readShort(), int16_t(0x8001));
    EXPECT_EQ(r.readInt(), 4294967295LL);
    EXPECT_EQ(r.readUINT32().longValue(), 42);
    EXPECT_EQ(r.available(), 0u);
    EXPECT_EQ(r.read(), -1);
}

TEST(ByteArrayReaderTest, ShortFixedReadsFailWithEofAndConsume) {
    struct Case {
        const char* name;
        Bytes data;
        std::function<void(ByteArrayReader&)> op;
    };
    // In the last row the four-byte length itself is cut, so the read fails like readInt() and not
    // with the "exceeds available data" message.
    const Case cases[] = {
        {"readInt 3 bytes", {1, 2, 3}, [](ByteArrayReader& r) { r.readInt(); }},
        {"readInt 0 bytes", {}, [](ByteArrayReader& r) { r.readInt(); }},
        {"readShort 1 byte", {1}, [](ByteArrayReader& r) { r.readShort(); }},
        {"readUINT32 2 bytes", {1, 2}, [](ByteArrayReader& r) { r.readUINT32(); }},
        {"string length cut", {0, 0, 1}, [](ByteArrayReader& r) { r.readBinaryString(); }},
    };
    for (const auto& c : cases) {
        ByteArrayReader r(c.data);
        Outcome o = outcomeOf([&] { c.op(r); });
        EXPECT_EQ(o.kind, "EOFException") << c.name;
        EXPECT_EQ(o.message, "<none>") << c.name;
        // The partial bytes are consumed even though the read failed, so a caller cannot retry
        // from the same place.
        EXPECT_EQ(r.available(), 0u) << c.name;
    }
}

TEST(ByteArrayReaderTest, BooleanIsTrueOnlyForOne) {
    Bytes data = {1, 0, 2, 0xFF};
    ByteArrayReader r(data);
    EXPECT_TRUE(r.readBoolean());
    EXPECT_FALSE(r.readBoolean());
    EXPECT_FALSE(r.readBoolean());
    EXPECT_FALSE(r.readBoolean());
    EXPECT_FALSE(r.readBoolean());  // exhausted
    Bytes none;
    ByteArrayReader empty(none);
    EXPECT_FALSE(empty.readBoolean());
    // Reading a boolean at the end gives false without an exception and without moving the
    // position.
    EXPECT_EQ(empty.getPosition(), 0u);
}

// Every length boundary of the length-prefixed reads: at, one past, and the 2^31 line.
TEST(ByteArrayReaderTest, LengthPrefixedBoundaries) {
    struct Case {
        const char* name;
        Bytes data;
        std::function<void(ByteArrayReader&)> op;
        std::string kind;
        std::string message;
        // The length prefix is consumed even when the body is missing: {0, 0, 0, 5, 'A', 'B'}
        // leaves the 2 body bytes.
        size_t availableAfter;
    };
    auto bin = [](ByteArrayReader& r) { r.readBinaryString(); };
    auto str = [](ByteArrayReader& r) { r.readString(); };
    auto mp = [](ByteArrayReader& r) { r.readBigInteger(); };
    auto mp32 = [](ByteArrayReader& r) { r.readMPINT32(); };
    // Binary strings and mpints take the length as signed, so 0x80000000 becomes -2147483648 and
    // raises InvalidSizeException. readString() takes it as unsigned, so the same bytes fail as
    // 2147483648 exceeding the data. For readMPINT32() the prefix counts bits, rounded up to
    // bytes: 9 bits need 2 bytes, and 4294967295 bits need 536870912.
    const Case cases[] = {
        {"binary exact", {0, 0, 0, 2, 'A', 'B'}, bin, "ok", "", 0},
        {"binary one short", {0, 0, 0, 5, 'A', 'B'}, bin, "IOException", avail(5, 2), 2},
        {"binary empty", {0, 0, 0, 0}, bin, "ok", "", 0},
        {"binary 2^31", {0x80, 0, 0, 0}, bin, "InvalidSizeException", "-2147483648", 0},
        {"binary 2^32-1", {0xFF, 0xFF, 0xFF, 0xFF, 1}, bin, "InvalidSizeException", "-1", 1},
        {"binary 2^31-1", {0x7F, 0xFF, 0xFF, 0xFF}, bin, "IOException", avail(2147483647, 0), 0},
        {"string 2^31", {0x80, 0, 0, 0}, str, "IOException", avail(2147483648LL, 0), 0},
        {"string 2^32-1", {0xFF, 0xFF, 0xFF, 0xFF}, str, "IOException", avail(4294967295LL, 0), 0},
        {"string one short", {0, 0, 0, 3, 'a', 'b'}, str, "IOException", avail(3, 2), 2},
        {"mpint zero length",
         {0, 0, 0, 0},
         mp,
         "NumberFormatException",
         "Zero length BigInteger",
         0},
        {"mpint 2^31", {0x80, 0, 0, 0}, mp, "InvalidSizeException", "-2147483648", 0},
        {"mpint short", {0, 0, 0, 2, 1}, mp, "IOException", avail(2, 1), 1},
        {"mpint32 short", {0, 0, 0, 9, 1}, mp32, "IOException", avail(2, 1), 1},
        {"mpint32 huge bits",
         {0xFF, 0xFF, 0xFF, 0xFF},
         mp32,
         "IOException",
         avail(536870912, 0),
         0},
    };
    for (const auto& c : cases) {
        ByteArrayReader r(c.data);
        Outcome o = outcomeOf([&] { c.op(r); });
        EXPECT_EQ(o.kind, c.kind) << c.name;
        if (c.kind != "ok") {
            EXPECT_EQ(o.message, c.message) << c.name;
        }
        EXPECT_EQ(r.available(), c.availableAfter) << c.name;
    }
    (void)kAvail;
}

TEST(ByteArrayReaderTest, MpintValues) {
    struct Case {
        Bytes wire;
        std::string decimal;
    };
    // The top bit of the first body byte carries the sign: 0xFF00 is 65280 - 65536 = -256, while
    // the leading 0x00 keeps 0x00FFFF at 65535.
    const Case cases[] = {
        {{0, 0, 0, 1, 0x00}, "0"},          {{0, 0, 0, 1, 0xFF}, "-1"},
        {{0, 0, 0, 1, 0x7F}, "127"},        {{0, 0, 0, 2, 0x00, 0x80}, "128"},
        {{0, 0, 0, 1, 0x80}, "-128"},       {{0, 0, 0, 2, 0xFF, 0x7F}, "-129"},
        {{0, 0, 0, 2, 0xFF, 0x00}, "-256"}, {{0, 0, 0, 3, 0x00, 0xFF, 0xFF}, "65535"},
    };
    for (const auto& c : cases) {
        ByteArrayReader r(c.wire);
        EXPECT_EQ(r.readBigInteger().toString(), c.decimal);
    }
    // Nine bits take two bytes, and 0x01FF is 511.
    Bytes mp32 = {0, 0, 0, 9, 0x01, 0xFF};
    ByteArrayReader r(mp32);
    EXPECT_EQ(r.readMPINT32().toString(), "511");
    // A bit count of zero is a valid zero here and reads no body, so 0xAA stays available.
    // readBigInteger() raises NumberFormatException for a zero length.
    Bytes zero32 = {0, 0, 0, 0, 0xAA};
    ByteArrayReader z(zero32);
    EXPECT_EQ(z.readMPINT32().toString(), "0");
    EXPECT_EQ(z.available(), 1u);
}

TEST(ByteArrayReaderTest, Uint64ReadsEveryPatternAndReportsShortData) {
    Bytes max(8, 0xFF);
    ByteArrayReader r(max);
    EXPECT_EQ(r.readUINT64().toString(), "18446744073709551615");
    Bytes seven(7, 0x01);
    ByteArrayReader s(seven);
    Outcome o = outcomeOf([&] { s.readUINT64(); });
    EXPECT_EQ(o.kind, "IOException");
    EXPECT_EQ(o.message, avail(8, 7));
    // Unlike a short readInt(), a short readUINT64() consumes nothing.
    EXPECT_EQ(s.available(), 7u);
}

TEST(ByteArrayReaderTest, RangeConstructorMarkResetSkipAndViews) {
    Bytes data = {9, 9, 0, 0, 0, 1, 'x', 9};
    // The range covers indexes 2 to 6, so the final 9 lies outside it.
    ByteArrayReader r(data, 2, 5);
    EXPECT_EQ(r.available(), 5u);
    // A skip past the end stops at the end and returns the distance really moved.
    EXPECT_EQ(r.skip(100), 5);
    EXPECT_EQ(r.read(), -1);
    r.reset();
    // With no mark set, reset() returns to the start of the range, not to index 0 of the array.
    EXPECT_EQ(r.getPosition(), 2u);
    auto view = r.readBinaryStringView();
    ASSERT_EQ(view.size(), 1u);
    EXPECT_EQ(view.data(), data.data() + 6);  // in place, not a copy
    EXPECT_EQ(r.skip(-3), 0);
    // Offset 4 plus length 5 passes the 8 bytes of data. Offset 9 fails even with length 0, while
    // offset 8 is the valid empty range at the end.
    EXPECT_THROW(ByteArrayReader(data, 4, 5), IndexOutOfBoundsException);
    EXPECT_THROW(ByteArrayReader(data, 9, 0), IndexOutOfBoundsException);
    EXPECT_NO_THROW(ByteArrayReader(data, 8, 0));
    // Positions are absolute in the array but confined to the range: 1 lies before its start and 8
    // beyond its end at 7.
    EXPECT_THROW(r.setPosition(1), IndexOutOfBoundsException);
    EXPECT_THROW(r.setPosition(8), IndexOutOfBoundsException);
}

TEST(ByteArrayReaderTest, ReadIntoRangesAndReadFully) {
    Bytes data = {1, 2, 3};
    ByteArrayReader r(data);
    // The 0xEE filler shows which bytes the read left alone: four were asked for, three existed.
    Bytes dest(5, 0xEE);
    EXPECT_EQ(r.read(dest, 1, 4), 3u);
    EXPECT_EQ(dest, (Bytes{0xEE, 1, 2, 3, 0xEE}));
    // At the end a read into a buffer returns 0, whereas the single-byte read() returns -1.
    EXPECT_EQ(r.read(dest), 0u);
    EXPECT_THROW(r.read(dest, 4, 2), IndexOutOfBoundsException);

    ByteArrayReader f(data);
    Bytes out(4);
    EXPECT_THROW(f.readFully(out, 0, -1), IndexOutOfBoundsException);
    EXPECT_THROW(f.readFully(out, 2, 3), IndexOutOfBoundsException);
    // readFully() checks the whole length before it copies, so the failed call leaves all 3 bytes
    // for the next one.
    Outcome o = outcomeOf([&] { f.readFully(out); });
    EXPECT_EQ(o.message, avail(4, 3));
    EXPECT_EQ(f.available(), 3u);
    f.readFully(out, 1, 3);
    EXPECT_EQ(out, (Bytes{0, 1, 2, 3}));
}

TEST(ByteArrayReaderTest, NameListsAndReadNBytes) {
    struct Case {
        std::vector<std::string> names;
        std::string wireText;
    };
    // Empty text reads back as no names, not as one empty name, yet an empty name beside a comma
    // is kept: "a," is {"a", ""}.
    const Case cases[] = {
        {{}, ""},
        {{"a"}, "a"},
        {{"curve25519-sha256", "ext-info-c"}, "curve25519-sha256,ext-info-c"},
        {{"", "b"}, ",b"},
        {{"a", ""}, "a,"},
    };
    for (const auto& c : cases) {
        ByteArrayWriter w;
        w.writeNameList(c.names);
        ByteArrayReader text(w.view());
        EXPECT_EQ(text.readString(), c.wireText);
        ByteArrayReader r(w.view());
        EXPECT_EQ(r.readNameList(), c.names) << c.wireText;
    }
    Bytes data = {1, 2, 3};
    ByteArrayReader r(data);
    EXPECT_EQ(r.readNBytes(2), (Bytes{1, 2}));
    // readNBytes() returns what is left when fewer bytes exist, where readFully() would throw.
    EXPECT_EQ(r.readNBytes(5), (Bytes{3}));
    EXPECT_TRUE(r.readNBytes(1).empty());
}

TEST(ByteArrayReaderTest, OwningReaderSurvivesCopiesAndMoves) {
    // A reader built from a temporary vector owns its bytes. A copy gets its own array and keeps
    // the position, here 4, just after the first length.
    ByteArrayReader owner(Bytes{0, 0, 0, 2, 'h', 'i', 0, 0, 0, 1, 'x'});
    owner.readInt();
    ByteArrayReader copy(owner);
    EXPECT_NE(copy.array().data(), owner.array().data());
    EXPECT_EQ(copy.getPosition(), 4u);
    copy.reset();
    EXPECT_EQ(copy.readString(), "hi");
    // The move carries the position along, so reading goes on after "hi" at the second string.
    ByteArrayReader moved(std::move(copy));
    EXPECT_EQ(moved.readString(), "x");
    ByteArrayReader assigned(Bytes{});
    assigned = owner;
    assigned.reset();
    EXPECT_EQ(assigned.readString(), "hi");
    Bytes outside = {0, 0, 0, 0};
    ByteArrayReader view(outside);
    // A reader over a named vector only refers to it, and so does its copy, so the vector must
    // outlive both.
    ByteArrayReader viewCopy(view);
    EXPECT_EQ(viewCopy.array().data(), outside.data());
}

TEST(ByteArrayReaderTest, StaticReadIntChecksBounds) {
    Bytes data = {0, 0, 1, 0, 0xFF};
    EXPECT_EQ(ByteArrayReader::readInt(data, 0), 256);
    // The bytes 00 01 00 FF give 65536 + 255. Offset 2 would need a sixth byte.
    EXPECT_EQ(ByteArrayReader::readInt(data, 1), 65536 + 0xFF);
    EXPECT_THROW(ByteArrayReader::readInt(data, 2), IndexOutOfBoundsException);
    // Adding 4 to SIZE_MAX wraps round to 3, so a bounds check made by plain addition would let
    // this offset through.
    EXPECT_THROW(ByteArrayReader::readInt(data, SIZE_MAX), IndexOutOfBoundsException);
}

TEST(ByteArrayReaderTest, CheckLengthLetsNegativePass) {
    Bytes data = {1};
    ByteArrayReader r(data);
    // The check compares only against the available bytes, so a negative length has to be caught
    // elsewhere.
    EXPECT_NO_THROW(r.checkLength(-5));
    EXPECT_NO_THROW(r.checkLength(1));
    EXPECT_THROW(r.checkLength(2), IOException);
}

TEST(ByteArrayReaderTest, StringsDecodeAsUtf8AndRepairMalformedBytes) {
    ByteArrayWriter w;
    w.writeString("h\xC3\xA9llo");
    w.writeBinaryString(Bytes{'a', 0xFF, 'b'});
    w.writeBinaryString(Bytes{0xE9});
    ByteArrayReader r(w.view());
    EXPECT_EQ(r.readString(), "h\xC3\xA9llo");
    // The stray 0xFF becomes U+FFFD, which is EF BF BD in UTF-8. The literal is split because 'b'
    // is a hex digit and would be taken into the \xBD escape.
    EXPECT_EQ(r.readString(),
              "a\xEF\xBF\xBD"
              "b");
    // The byte 0xE9 is é in Latin-1 and comes back re-encoded as UTF-8.
    EXPECT_EQ(r.readString("ISO-8859-1"), "\xC3\xA9");
    Bytes bad = {0, 0, 0, 1, 'a'};
    ByteArrayReader u(bad);
    EXPECT_THROW(u.readString("EBCDIC-XYZ"), IOException);
}

// Every prefix of a valid message fails cleanly (never reads past the data); the whole
// message parses.
TEST(ByteArrayReaderTest, EveryPrefixOfAMessageFailsCleanly) {
    ByteArrayWriter w;
    w.write(20);
    w.writeString("curve25519-sha256,ext-info-c");
    w.writeBigInteger(BigInteger::fromString("-123456789012345678901234567890"));
    w.writeBoolean(true);
    w.writeUINT64(int64_t(7));
    w.writeInt(99);
    Bytes msg = w.toByteArray();
    // Reads the fields in the order they were written. readBoolean() does not throw at the end, so
    // a message cut just before the boolean fails in readUINT64() instead.
    auto parse = [](std::span<const uint8_t> bytes) {
        ByteArrayReader r(bytes);
        // For the empty prefix read() returns -1, so this test is what raises the exception.
        if (r.read() != 20) {
            throw IOException("type");
        }
        r.readString();
        r.readBigInteger();
        r.readBoolean();
        r.readUINT64();
        r.readInt();
    };
    for (size_t n = 0; n < msg.size(); ++n) {
        Bytes prefix(msg.begin(), msg.begin() + ptrdiff_t(n));
        // Some prefixes end inside a length and raise EOFException, which passes here because it
        // is a kind of IOException.
        EXPECT_THROW(parse(prefix), IOException) << "prefix " << n;
    }
    EXPECT_NO_THROW(parse(msg));
}

}  // namespace
}  // namespace tarnwell::ssh
