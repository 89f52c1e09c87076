#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/common/BigInteger.h"
#include "ssh/common/UnsignedInteger32.h"
#include "ssh/common/UnsignedInteger64.h"

namespace tarnwell::ssh {

// A growable buffer that writes the SSH data types big-endian. Growth at least doubles and
// never shrinks. A writer marked sensitive (or a SecureByteArrayWriter) wipes every buffer it
// lets go of and its own on destruction, for messages that carry passwords or keys.
// Strings longer than 4294967295 bytes cannot be encoded and fail with
// IllegalArgumentException; the buffer itself is capped at 2^31-1 bytes (IOException
// "Buffer would exceed maximum size").
class ByteArrayWriter {
  public:
    explicit ByteArrayWriter(size_t initialCapacity = 32);
    ByteArrayWriter(const ByteArrayWriter&) = delete;
    ByteArrayWriter& operator=(const ByteArrayWriter&) = delete;
    ByteArrayWriter(ByteArrayWriter&& other) noexcept;
    ByteArrayWriter& operator=(ByteArrayWriter&& other) noexcept;
    virtual ~ByteArrayWriter();

    // Low 8 bits of the value.
    void write(int byte);
    void write(std::span<const uint8_t> bytes);
    // bytes[offset, offset + length); a range outside the array fails with
    // IndexOutOfBoundsException.
    void write(std::span<const uint8_t> bytes, size_t offset, size_t length);
    void writeBoolean(bool value);
    void writeShort(int16_t value);
    // Low 32 bits, big-endian, no range check.
    void writeInt(int64_t value);
    void writeUINT32(const UnsignedInteger32& value);
    void writeUINT64(const UnsignedInteger64& value);
    // A negative value fails with NumberFormatException.
    void writeUINT64(int64_t value);
    // uint32 length then the bytes; an empty array (as an absent one) writes 00 00 00 00.
    void writeBinaryString(std::span<const uint8_t> bytes);
    void writeBinaryString(std::span<const uint8_t> bytes, size_t offset, size_t length);
    // Text (UTF-8 inside the program) as an SSH string in the default charset or the one named;
    // a null pointer writes 00 00 00 00.
    void writeString(std::string_view text);
    void writeString(std::string_view text, std::string_view charset);
    void writeString(const char* text);
    void writeString(const std::string& text) { writeString(std::string_view(text)); }
    // A name-list: the names joined by "," as one string.
    void writeNameList(const std::vector<std::string>& names);
    // An mpint: the shortest two's-complement bytes, preceded by their count.
    void writeBigInteger(const BigInteger& value);
    // The older MPINT32: bit count, then the magnitude bytes.
    void writeMPINT32(const BigInteger& value);

    // The written bytes without copying; valid until the next write.
    std::span<const uint8_t> view() const noexcept { return {buf_.data(), count_}; }
    std::span<uint8_t> mutableView() noexcept { return {buf_.data(), count_}; }
    const uint8_t* data() const noexcept { return buf_.data(); }
    // A copy of the written bytes.
    std::vector<uint8_t> toByteArray() const {
        return {buf_.begin(), buf_.begin() + ptrdiff_t(count_)};
    }
    size_t size() const noexcept { return count_; }
    size_t capacity() const noexcept { return buf_.size(); }
    // Empties the writer; the capacity is kept (and wiped when sensitive).
    virtual void reset() noexcept;
    // Overwrites four bytes at pos with a big-endian uint32; pos + 4 must be within size().
    void setInt(size_t pos, uint32_t value);
    // Marks the contents secret: buffers are wiped when released.
    void setSensitive(bool sensitive) noexcept { sensitive_ = sensitive; }
    // Wipes and empties the buffer.
    void dispose() noexcept;

    // The array without any leading 00 bytes; the same bytes when it has none.
    static std::vector<uint8_t> stripLeadingZeros(std::span<const uint8_t> bytes);
    // Stores value big-endian in out[0..3], for code that lays out bytes without a writer.
    static void encodeInt(uint8_t* out, uint32_t value) noexcept {
        out[0] = uint8_t(value >> 24);
        out[1] = uint8_t(value >> 16);
        out[2] = uint8_t(value >> 8);
        out[3] = uint8_t(value);
    }

  protected:
    void ensure(size_t more);
    uint8_t* tail() noexcept { return buf_.data() + count_; }

  private:
    std::vector<uint8_t> buf_;
    size_t count_ = 0;
    bool sensitive_ = false;
};

// A writer that wipes its contents on growth, reset and destruction.
class SecureByteArrayWriter : public ByteArrayWriter {
  public:
    explicit SecureByteArrayWriter(size_t initialCapacity = 32) : ByteArrayWriter(initialCapacity) {
        setSensitive(true);
    }
};

// A writer whose first four bytes hold the length of what follows. A new packet has room for
// 35004 bytes and holds the four placeholder bytes, so its size is 4.
class Packet : public ByteArrayWriter {
  public:
    static constexpr size_t DEFAULT_CAPACITY = 35004;

    Packet();
    explicit Packet(size_t capacity);
    // Stores size() - 4 big-endian in bytes 0 to 3; size() is unchanged, so it may be called
    // again after more writes.
    void finish();
    // Back to the four placeholder bytes without releasing the buffer.
    void reset() noexcept override;
};

}  // namespace tarnwell::ssh
