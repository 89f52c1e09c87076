/*
 * Decodes SSH wire values by moving one index, pos_, through a byte span between start_ and end_.
 * Strings, mpints and name-lists take a length with readInt, test it, then obtain their payload
 * through readView. Text is converted by one process-wide charset setting, which
 * setCharsetEncoding publishes through an atomic pointer and ByteArrayWriter consults as well.
 * Indices count from the beginning of the span, so copying or moving a reader that holds its own
 * bytes only has to keep data_ pointing at owned_.
 */
#include "ssh/common/ByteArrayReader.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>

#include "ssh/common/EncodingUtils.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

namespace {

// An unusable charset is stored as an empty name with supported false and utf8 true, so code that
// tests only utf8 still takes the UTF-8 path.
struct CharsetSetting {
    std::string name;
    bool supported;
    bool utf8;
};

// Replaced rarely (start-up); every value ever set stays in the history so that a concurrent
// reader of the pointer never sees a freed string.
std::mutex g_charsetWriteLock;
// A list keeps its elements in place when others are appended; a vector could relocate them and
// leave the pointer in current() dangling.
std::list<CharsetSetting>& history() {
    static std::list<CharsetSetting> h{{"UTF8", true, true}};
    return h;
}
std::atomic<const CharsetSetting*>& current() {
    static std::atomic<const CharsetSetting*> c{&history().front()};
    return c;
}

// The acquire load pairs with the release store in setCharsetEncoding, so the entry's fields are
// fully visible without taking the lock.
const CharsetSetting& charset() {
    return *current().load(std::memory_order_acquire);
}

[[noreturn]] void throwAvailability(int64_t length, size_t available) {
    char buf[128];
    std::snprintf(buf, sizeof buf,
                  "Unexpected length of %lld bytes exceeds available data of %llu bytes",
                  static_cast<long long>(length), static_cast<unsigned long long>(available));
    throw IOException(std::string(buf));
}

std::string decodeString(std::span<const uint8_t> bytes, std::string_view requested) {
    const CharsetSetting& cs = charset();
    if (!cs.supported) {
        return EncodingUtils::getUTF8String(bytes);
    }
    return EncodingUtils::decode(bytes, requested);
}

}  // namespace

ByteArrayReader::ByteArrayReader(std::span<const uint8_t> data) noexcept
    : data_(data), start_(0), pos_(0), end_(data.size()), mark_(0) {}

// Comparing length with data.size() - start avoids a sum that could wrap. For 10 bytes, start 8
// and length 3, the test is 3 > 2 and the constructor throws.
ByteArrayReader::ByteArrayReader(std::span<const uint8_t> data, size_t start, size_t length)
    : data_(data), start_(start), pos_(start), end_(start + length), mark_(start) {
    if (start > data.size() || length > data.size() - start) {
        throw IndexOutOfBoundsException("Range " + std::to_string(start) + "+" +
                                        std::to_string(length) + " outside array of " +
                                        std::to_string(data.size()) + " bytes");
    }
}

// data_ is initialised from owned_, which works because owned_ is declared first in the class;
// with the declarations swapped the span would view a vector not yet constructed.
ByteArrayReader::ByteArrayReader(std::vector<uint8_t>&& owned) noexcept
    : owned_(std::move(owned)), data_(owned_), start_(0), pos_(0), end_(owned_.size()), mark_(0) {}

// A copied vector has a new buffer, so the span must be rebuilt over this object's owned_. An
// empty owned_ marks a plain view, whose copy shares the caller's bytes.
ByteArrayReader::ByteArrayReader(const ByteArrayReader& other)
    : owned_(other.owned_),
      data_(other.owned_.empty() ? other.data_ : std::span<const uint8_t>(owned_)),
      start_(other.start_),
      pos_(other.pos_),
      end_(other.end_),
      mark_(other.mark_) {}

ByteArrayReader::ByteArrayReader(ByteArrayReader&& other) noexcept
    : owned_(std::move(other.owned_)),
      // A moved vector keeps its buffer, so a view into it stays valid.
      data_(other.data_),
      start_(other.start_),
      pos_(other.pos_),
      end_(other.end_),
      mark_(other.mark_) {
    // Clearing the source leaves it with nothing available, instead of a second view of a buffer
    // it no longer owns.
    other.data_ = {};
    other.start_ = other.pos_ = other.end_ = other.mark_ = 0;
}

ByteArrayReader& ByteArrayReader::operator=(const ByteArrayReader& other) {
    if (this != &other) {
        // The allocation happens in the temporary, so if it throws this reader is unchanged.
        ByteArrayReader copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ByteArrayReader& ByteArrayReader::operator=(ByteArrayReader&& other) noexcept {
    if (this != &other) {
        owned_ = std::move(other.owned_);
        data_ = other.data_;
        start_ = other.start_;
        pos_ = other.pos_;
        end_ = other.end_;
        mark_ = other.mark_;
        other.data_ = {};
        other.start_ = other.pos_ = other.end_ = other.mark_ = 0;
    }
    return *this;
}

void ByteArrayReader::setPosition(size_t pos) {
    if (pos < start_ || pos > end_) {
        throw IndexOutOfBoundsException("Position " + std::to_string(pos) + " beyond end " +
                                        std::to_string(end_));
    }
    pos_ = pos;
}

int64_t ByteArrayReader::skip(int64_t n) noexcept {
    if (n <= 0) {
        return 0;
    }
    size_t k = uint64_t(n) < available() ? size_t(n) : available();
    pos_ += k;
    return int64_t(k);
}

int ByteArrayReader::read() noexcept {
    if (pos_ >= end_) {
        return -1;
    }
    return data_[pos_++];
}

size_t ByteArrayReader::read(std::span<uint8_t> dest) noexcept {
    size_t k = dest.size() < available() ? dest.size() : available();
    if (k > 0) {
        std::memcpy(dest.data(), data_.data() + pos_, k);
        pos_ += k;
    }
    return k;
}

size_t ByteArrayReader::read(std::span<uint8_t> dest, size_t offset, size_t count) {
    if (offset > dest.size() || count > dest.size() - offset) {
        throw IndexOutOfBoundsException();
    }
    return read(dest.subspan(offset, count));
}

void ByteArrayReader::checkLength(int64_t length) const {
    // A negative length gets through so that readBinaryStringView can report it with its own
    // exception.
    if (length > 0 && uint64_t(length) > available()) {
        throwAvailability(length, available());
    }
}

void ByteArrayReader::readFully(std::span<uint8_t> dest) {
    checkLength(int64_t(dest.size()));
    if (!dest.empty()) {
        std::memcpy(dest.data(), data_.data() + pos_, dest.size());
        pos_ += dest.size();
    }
}

void ByteArrayReader::readFully(std::span<uint8_t> dest, int64_t offset, int64_t count) {
    if (count < 0 || offset < 0 || uint64_t(offset) > dest.size() ||
        uint64_t(count) > dest.size() - size_t(offset)) {
        throw IndexOutOfBoundsException();
    }
    readFully(dest.subspan(size_t(offset), size_t(count)));
}

std::span<const uint8_t> ByteArrayReader::readView(size_t n) {
    if (n > available()) {
        throwAvailability(n > size_t(INT64_MAX) ? INT64_MAX : int64_t(n), available());
    }
    auto view = data_.subspan(pos_, n);
    pos_ += n;
    return view;
}

std::vector<uint8_t> ByteArrayReader::readNBytes(size_t n) {
    size_t k = n < available() ? n : available();
    auto view = data_.subspan(pos_, k);
    pos_ += k;
    return std::vector<uint8_t>(view.begin(), view.end());
}

std::vector<std::string> ByteArrayReader::readNameList() {
    std::string text = readString();
    std::vector<std::string> names;
    if (text.empty()) {
        return names;
    }
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        // Empty pieces are kept: "a,,b" gives a, an empty name and b, and "a," gives a and an
        // empty name.
        names.push_back(
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) {
            return names;
        }
        start = comma + 1;
    }
}

bool ByteArrayReader::readBoolean() noexcept {
    return read() == 1;
}

int16_t ByteArrayReader::readShort() {
    if (available() < 2) {
        pos_ = end_;
        throw EOFException();
    }
    // The bytes FF FE form 65534 unsigned, which the cast to int16_t turns into -2.
    uint16_t v = uint16_t((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return int16_t(v);
}

int64_t ByteArrayReader::readInt() {
    if (available() < 4) {
        pos_ = end_;
        throw EOFException();
    }
    const uint8_t* p = data_.data() + pos_;
    pos_ += 4;
    // The arithmetic stays in uint32_t until the final widening, so FF FF FF FF comes out as
    // 4294967295, not -1.
    return int64_t((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) |
                   uint32_t(p[3]));
}

int64_t ByteArrayReader::readInt(std::span<const uint8_t> data, size_t index) {
    if (index > data.size() || data.size() - index < 4) {
        throw IndexOutOfBoundsException("Index " + std::to_string(index) +
                                        " out of bounds for length " + std::to_string(data.size()));
    }
    const uint8_t* p = data.data() + index;
    return int64_t((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) |
                   uint32_t(p[3]));
}

UnsignedInteger32 ByteArrayReader::readUINT32() {
    return UnsignedInteger32(readInt());
}

UnsignedInteger64 ByteArrayReader::readUINT64() {
    checkLength(8);
    auto view = readView(8);
    return UnsignedInteger64(view);
}

std::span<const uint8_t> ByteArrayReader::readBinaryStringView() {
    // A length of 80 00 00 00 becomes -2147483648 here, gets past checkLength and ends as
    // InvalidSizeException. The four length bytes are already consumed by then.
    int32_t n = int32_t(uint32_t(readInt()));
    checkLength(n);
    if (n < 0) {
        throw InvalidSizeException(std::to_string(n));
    }
    return readView(size_t(n));
}

std::vector<uint8_t> ByteArrayReader::readBinaryString() {
    auto view = readBinaryStringView();
    return std::vector<uint8_t>(view.begin(), view.end());
}

std::string ByteArrayReader::readString() {
    // Taking the setting once keeps the flag and the name consistent if another thread replaces it
    // in the middle.
    const CharsetSetting& cs = charset();
    int64_t n = readInt();
    checkLength(n);
    auto view = readView(size_t(n));
    return cs.utf8 ? EncodingUtils::getUTF8String(view) : EncodingUtils::decode(view, cs.name);
}

std::string ByteArrayReader::readString(std::string_view charsetName) {
    int64_t n = readInt();
    checkLength(n);
    return decodeString(readView(size_t(n)), charsetName);
}

BigInteger ByteArrayReader::readBigInteger() {
    auto view = readBinaryStringView();
    return BigInteger::fromTwosComplement(view);
}

BigInteger ByteArrayReader::readMPINT32() {
    // The bit count is taken as unsigned, so counts of 2^31 and more fail the availability check
    // instead of turning negative.
    int64_t bits = readInt();
    // Rounds up to whole bytes: 9 bits need 16 / 8 = 2 bytes, and 0 bits need none, which gives
    // zero.
    int64_t k = (bits + 7) / 8;
    checkLength(k);
    return BigInteger::fromUnsigned(readView(size_t(k)));
}

void ByteArrayReader::setCharsetEncoding(std::string_view name) {
    // The lock only orders writers among themselves, because push_back on a shared list is not
    // thread-safe; readers go through the atomic pointer instead.
    std::lock_guard lock(g_charsetWriteLock);
    bool ok = EncodingUtils::isSupportedCharset(name);
    if (ok) {
        // A trial encoding catches a charset that is reported as supported but throws when used.
        try {
            (void)EncodingUtils::encode("123456890", name);
        } catch (const Exception&) {
            ok = false;
        }
    }
    history().push_back(CharsetSetting{ok ? std::string(name) : std::string(), ok,
                                       !ok || EncodingUtils::isUtf8(name)});
    // The pointer moves only after the entry is complete in the list; storing it earlier would let
    // a reader see a half-built setting.
    current().store(&history().back(), std::memory_order_release);
}

std::string ByteArrayReader::getCharsetEncoding() {
    return charset().name;
}

bool ByteArrayReader::isDefaultCharsetUtf8() noexcept {
    return charset().utf8;
}

bool ByteArrayReader::isEncodingSupported() noexcept {
    return charset().supported;
}

}  // namespace tarnwell::ssh
