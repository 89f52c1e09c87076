/*
 * Moves one cursor forward through a DER buffer. getByte is the bounds-checked step that tag and
 * length reads rest on, and getData checks the whole content range before copying it.
 */
#include "ssh/keys/SimpleASNReader.h"

#include <cstdio>
#include <string>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

std::uint8_t SimpleASNReader::getByte() {
    if (pos_ < 0 || static_cast<std::size_t>(pos_) >= data_.size()) {
        throw IndexOutOfBoundsException();
    }
    return data_[pos_++];
}

void SimpleASNReader::assertByte(int expected) {
    const int found = getByte();
    if (found != expected) {
        char buf[96];
        std::snprintf(buf, sizeof buf,
                      "Assertion failed, next byte value is %x instead of asserted %x",
                      static_cast<unsigned>(found), static_cast<unsigned>(expected));
        throw IOException(std::string(buf));
    }
}

int SimpleASNReader::getLength() {
    const int first = getByte();
    if ((first & 0x80) == 0) {
        return first;
    }
    // Long form: the low seven bits count the length bytes that follow. 82 01 04 gives n = 2 and
    // the value 0x0104, or 260.
    const int n = first & 0x7F;
    std::uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
        value = (value << 8) | getByte();
    }
    return static_cast<std::int32_t>(value);
}

std::vector<std::uint8_t> SimpleASNReader::getData() {
    const int length = getLength();
    if (length < 0) {
        throw InvalidSizeException();
    }
    // Compares with the bytes left instead of adding to pos_, so a huge length cannot overflow the
    // sum.
    if (static_cast<std::size_t>(length) > data_.size() - static_cast<std::size_t>(pos_)) {
        throw IndexOutOfBoundsException();
    }
    std::vector<std::uint8_t> out(data_.begin() + pos_, data_.begin() + pos_ + length);
    pos_ += length;
    return out;
}

}  // namespace tarnwell::ssh
