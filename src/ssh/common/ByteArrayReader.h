#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/common/BigInteger.h"
#include "ssh/common/UnsignedInteger32.h"
#include "ssh/common/UnsignedInteger64.h"

namespace tarnwell::ssh {

// A cursor that reads the SSH data types (RFC 4251 section 5) from a byte array in place.
// A reader over a view owns nothing: the caller's bytes must outlive it and are never copied
// except by the operations that return a new array. Every length is checked against what is
// available before anything is allocated or copied. One thread uses a reader at a time.
//
// Failures: short fixed-size values (readShort, readInt) are EOFException without message and
// consume what was there; length-prefixed and block reads fail with IOException
// "Unexpected length of %d bytes exceeds available data of %d bytes" before consuming the
// block; after a failure the position is wherever the failed read left it.
class ByteArrayReader {
  public:
    // The whole array.
    explicit ByteArrayReader(std::span<const uint8_t> data) noexcept;
    // The range [start, start + length) of the array; a range that does not lie inside the
    // array fails with IndexOutOfBoundsException.
    ByteArrayReader(std::span<const uint8_t> data, size_t start, size_t length);
    // A reader that keeps the bytes itself (for messages that outlive their receive buffer,
    // such as SFTP replies); everything else behaves as for a view.
    explicit ByteArrayReader(std::vector<uint8_t>&& owned) noexcept;
    ByteArrayReader(const ByteArrayReader& other);
    ByteArrayReader(ByteArrayReader&& other) noexcept;
    ByteArrayReader& operator=(const ByteArrayReader& other);
    ByteArrayReader& operator=(ByteArrayReader&& other) noexcept;
    virtual ~ByteArrayReader() = default;

    // Bytes left: end minus position.
    size_t available() const noexcept { return end_ - pos_; }
    // Position as an index into the underlying array (not the range).
    size_t getPosition() const noexcept { return pos_; }
    // Moves to an index of the underlying array inside the readable range; outside it fails
    // with IndexOutOfBoundsException.
    void setPosition(size_t pos);
    // The whole underlying array, and the unread bytes of the range.
    std::span<const uint8_t> array() const noexcept { return data_; }
    std::span<const uint8_t> remaining() const noexcept { return data_.subspan(pos_, end_ - pos_); }

    void mark() noexcept { mark_ = pos_; }
    // Back to the mark (the start of the range unless mark() was called).
    void reset() noexcept { pos_ = mark_; }
    // Advances by n, or by fewer when fewer remain; returns the count skipped (0 for n <= 0).
    int64_t skip(int64_t n) noexcept;
    void close() noexcept {}

    // The next byte 0 to 255, or -1 when none is left (nothing consumed).
    int read() noexcept;
    // Copies up to dest.size() bytes; returns the count copied (0 at the end of the data).
    // Bytes of dest past the count are left untouched. Never fails for lack of data.
    size_t read(std::span<uint8_t> dest) noexcept;
    // The same into dest[offset, offset + count); a range outside dest fails with
    // IndexOutOfBoundsException.
    size_t read(std::span<uint8_t> dest, size_t offset, size_t count);

    // Up to n of the next bytes as a new array (fewer when fewer are left); never fails.
    std::vector<uint8_t> readNBytes(size_t n);

    // Fills all of dest, or fails with the availability error consuming nothing.
    void readFully(std::span<uint8_t> dest);
    // Fills dest[offset, offset + count): negative count or a range outside dest fails with
    // IndexOutOfBoundsException, then the availability check.
    void readFully(std::span<uint8_t> dest, int64_t offset, int64_t count);
    // The next n bytes as a view into the array (no copy); availability error when short.
    std::span<const uint8_t> readView(size_t n);

    // True only when the next byte is 1; an exhausted reader reads false consuming nothing.
    bool readBoolean() noexcept;
    int16_t readShort();
    // The next four bytes as an unsigned value in a signed 64-bit integer.
    int64_t readInt();
    // Four bytes at data[index] as an unsigned value; IndexOutOfBoundsException when they do
    // not lie inside the array.
    static int64_t readInt(std::span<const uint8_t> data, size_t index);
    UnsignedInteger32 readUINT32();
    UnsignedInteger64 readUINT64();

    // An SSH string as bytes. The length is taken as a signed 32-bit count: the availability
    // check, then InvalidSizeException for lengths of 2^31 and more.
    std::vector<uint8_t> readBinaryString();
    // The same as a view into the array (no copy), valid while the array lives.
    std::span<const uint8_t> readBinaryStringView();
    // An SSH string as text, in the default charset or the one named. The length is checked as
    // unsigned, so lengths of 2^31 and more fail with the availability error.
    std::string readString();
    std::string readString(std::string_view charset);
    // A name-list: a string split at ","; the empty string gives no names.
    std::vector<std::string> readNameList();
    // An mpint as a two's-complement integer; a zero length fails with NumberFormatException
    // "Zero length BigInteger".
    BigInteger readBigInteger();
    // The older MPINT32: a bit count, then (bits + 7) / 8 magnitude bytes; never negative.
    BigInteger readMPINT32();

    // Fails with the availability error when length > available(); a negative length passes.
    void checkLength(int64_t length) const;

    // The process-wide default charset of SSH strings ("UTF8" at start). Setting a name tests
    // it: an unsupported name stores "" and clears the flag, after which every string is read
    // and written as UTF-8 whatever charset a caller names. Set at start-up before threads
    // read strings.
    static void setCharsetEncoding(std::string_view charset);
    static std::string getCharsetEncoding();
    static bool isEncodingSupported() noexcept;
    // Whether strings without a named charset are read and written as UTF-8 (no conversion).
    static bool isDefaultCharsetUtf8() noexcept;

  private:
    std::vector<uint8_t> owned_;
    std::span<const uint8_t> data_;
    size_t start_;
    size_t pos_;
    size_t end_;
    size_t mark_;
};

}  // namespace tarnwell::ssh
