/*
 * Appends SSH wire values to a byte vector whose size serves as the capacity, while count_ marks
 * how much has been written. Space is reserved through ensure, then bytes go in at the tail and
 * count_ advances. Strings, name-lists and mpints end up in writeBinaryString, with text first
 * encoded by the charset setting that ByteArrayReader holds. A packet is constructed, filled and
 * then closed with finish, which fills in the length at the front; reset prepares it for the next
 * message.
 */
#include "ssh/common/ByteArrayWriter.h"

#include <openssl/crypto.h>

#include <cstring>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/EncodingUtils.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

namespace {

constexpr size_t kMaxBuffer = size_t(INT32_MAX);


uint32_t checkedLength(size_t n) {
    if (n > UINT32_MAX) {
        throw IllegalArgumentException("String of " + std::to_string(n) +
                                       " bytes is too long for SSH encoding");
    }
    return uint32_t(n);
}

}  // namespace

ByteArrayWriter::ByteArrayWriter(size_t initialCapacity) : buf_(initialCapacity) {}

ByteArrayWriter::ByteArrayWriter(ByteArrayWriter&& other) noexcept
    : buf_(std::move(other.buf_)), count_(other.count_), sensitive_(other.sensitive_) {
    other.buf_.clear();
    other.count_ = 0;
}

ByteArrayWriter& ByteArrayWriter::operator=(ByteArrayWriter&& other) noexcept {
    if (this != &other) {
        // Wipes the old bytes whatever the sensitive flag says, and has to run before the vector
        // assignment, which frees that buffer.
        dispose();
        buf_ = std::move(other.buf_);
        count_ = other.count_;
        sensitive_ = other.sensitive_;
        other.buf_.clear();
        other.count_ = 0;
    }
    return *this;
}

ByteArrayWriter::~ByteArrayWriter() {
    if (sensitive_ && !buf_.empty()) {
        // The whole buffer is wiped, not just count_ bytes. A plain memset before release could be
        // optimised away, which OPENSSL_cleanse prevents.
        OPENSSL_cleanse(buf_.data(), buf_.size());
    }
}

void ByteArrayWriter::ensure(size_t more) {
    if (more > kMaxBuffer - count_) {
        throw IOException("Buffer would exceed maximum size");
    }
    size_t need = count_ + more;
    if (need <= buf_.size()) {
        return;
    }
    // A 32-byte buffer that needs 100 bytes goes 32, 64, 128. Near the cap the size jumps to
    // kMaxBuffer, which is enough because need has already been tested against it.
    size_t cap = buf_.size() < 16 ? 32 : buf_.size();
    while (cap < need) {
        cap = cap > kMaxBuffer / 2 ? kMaxBuffer : cap * 2;
    }
    std::vector<uint8_t> grown(cap);
    if (count_ > 0) {
        std::memcpy(grown.data(), buf_.data(), count_);
    }
    // Has to happen before the swap: afterwards the old buffer belongs to grown and is freed on
    // return with its contents intact.
    if (sensitive_ && !buf_.empty()) {
        OPENSSL_cleanse(buf_.data(), buf_.size());
    }
    buf_.swap(grown);
}

void ByteArrayWriter::write(int byte) {
    ensure(1);
    buf_[count_++] = uint8_t(byte);
}

void ByteArrayWriter::write(std::span<const uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    ensure(bytes.size());
    std::memcpy(tail(), bytes.data(), bytes.size());
    count_ += bytes.size();
}

void ByteArrayWriter::write(std::span<const uint8_t> bytes, size_t offset, size_t length) {
    if (offset > bytes.size() || length > bytes.size() - offset) {
        throw IndexOutOfBoundsException();
    }
    write(bytes.subspan(offset, length));
}

void ByteArrayWriter::writeBoolean(bool value) {
    write(value ? 1 : 0);
}

void ByteArrayWriter::writeShort(int16_t value) {
    ensure(2);
    buf_[count_++] = uint8_t(uint16_t(value) >> 8);
    buf_[count_++] = uint8_t(value);
}

void ByteArrayWriter::writeInt(int64_t value) {
    ensure(4);
    // Higher bits are cut off: -1 is written as FF FF FF FF and 4294967298 as 00 00 00 02.
    encodeInt(tail(), uint32_t(uint64_t(value)));
    count_ += 4;
}

void ByteArrayWriter::writeUINT32(const UnsignedInteger32& value) {
    writeInt(value.longValue());
}

void ByteArrayWriter::writeUINT64(const UnsignedInteger64& value) {
    write(value.toByteArray());
}

void ByteArrayWriter::writeUINT64(int64_t value) {
    writeUINT64(UnsignedInteger64(value));
}

void ByteArrayWriter::writeBinaryString(std::span<const uint8_t> bytes) {
    uint32_t n = checkedLength(bytes.size());
    // Reserving prefix and payload together means a size failure leaves nothing written, not a
    // length without its bytes.
    ensure(size_t(4) + bytes.size());
    encodeInt(tail(), n);
    count_ += 4;
    write(bytes);
}

void ByteArrayWriter::writeBinaryString(std::span<const uint8_t> bytes, size_t offset,
                                        size_t length) {
    if (offset > bytes.size() || length > bytes.size() - offset) {
        throw IndexOutOfBoundsException();
    }
    writeBinaryString(bytes.subspan(offset, length));
}

void ByteArrayWriter::writeString(std::string_view text) {
    if (ByteArrayReader::isDefaultCharsetUtf8()) {
        writeBinaryString(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    } else if (ByteArrayReader::isEncodingSupported()) {
        writeString(text, ByteArrayReader::getCharsetEncoding());
    } else {
        writeString(text, "UTF8");
    }
}

void ByteArrayWriter::writeString(std::string_view text, std::string_view charset) {
    // With the process-wide charset unusable every string goes out as UTF-8.
    if (!ByteArrayReader::isEncodingSupported() || EncodingUtils::isUtf8(charset)) {
        writeBinaryString(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        return;
    }
    std::vector<uint8_t> encoded = EncodingUtils::encode(text, charset);
    writeBinaryString(encoded);
}

void ByteArrayWriter::writeString(const char* text) {
    writeString(text ? std::string_view(text) : std::string_view());
}

void ByteArrayWriter::writeNameList(const std::vector<std::string>& names) {
    std::string joined;
    for (const auto& n : names) {
        // The address test supplies the comma when the first name is empty: "" and "a" become
        // ",a". A list holding one empty name encodes like an empty list.
        if (!joined.empty() || &n != &names.front()) {
            joined += ',';
        }
        joined += n;
    }
    writeString(joined);
}

void ByteArrayWriter::writeBigInteger(const BigInteger& value) {
    std::vector<uint8_t> bytes = value.toByteArray();
    writeBinaryString(bytes);
    if (value.get() && BN_get_flags(value.get(), BN_FLG_CONSTTIME)) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
}

void ByteArrayWriter::writeMPINT32(const BigInteger& value) {
    std::vector<uint8_t> mag = value.toUnsignedByteArray();
    // Only the magnitude is written, so the sign is lost. 256 has 9 bits and goes out as 00 00 00
    // 09 01 00, matching the byte count readMPINT32 computes.
    writeInt(value.bitLength());
    write(mag);
}

void ByteArrayWriter::reset() noexcept {
    if (sensitive_ && count_ > 0) {
        OPENSSL_cleanse(buf_.data(), count_);
    }
    count_ = 0;
}

void ByteArrayWriter::setInt(size_t pos, uint32_t value) {
    if (pos > count_ || count_ - pos < 4) {
        throw IndexOutOfBoundsException();
    }
    encodeInt(buf_.data() + pos, value);
}

void ByteArrayWriter::dispose() noexcept {
    if (!buf_.empty()) {
        OPENSSL_cleanse(buf_.data(), buf_.size());
    }
    count_ = 0;
}

// 00 00 01 00 gives 01 00, and input made up of zeros alone gives an empty array.
std::vector<uint8_t> ByteArrayWriter::stripLeadingZeros(std::span<const uint8_t> bytes) {
    size_t i = 0;
    while (i < bytes.size() && bytes[i] == 0) {
        ++i;
    }
    return std::vector<uint8_t>(bytes.begin() + ptrdiff_t(i), bytes.end());
}

Packet::Packet() : Packet(DEFAULT_CAPACITY) {}

// Raising small capacities to 4 lets the placeholder fit without growing the buffer.
Packet::Packet(size_t capacity) : ByteArrayWriter(capacity < 4 ? 4 : capacity) {
    writeInt(0);
}

void Packet::finish() {
    // With 10 bytes of payload size() is 14 and the header becomes 00 00 00 0A.
    setInt(0, uint32_t(size() - 4));
}

void Packet::reset() noexcept {
    // The base call drops the placeholder too, so it is written again below; otherwise the next
    // payload would start inside the length field.
    ByteArrayWriter::reset();
    // The capacity is at least four bytes, so this cannot allocate or throw.
    writeInt(0);
}

}  // namespace tarnwell::ssh
