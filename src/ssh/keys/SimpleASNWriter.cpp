/*
 * Appends DER fields to a byte buffer; the caller writes the tag, then writeData adds length and
 * contents.
 */
#include "ssh/keys/SimpleASNWriter.h"

namespace tarnwell::ssh {

// From 128 up, the first byte is 0x80 plus the number of length bytes, high byte first: 300
// becomes 82 01 2C. writeByte drops the higher bits of each shifted value.
void SimpleASNWriter::writeLength(int length) {
    if (length < 128) {
        writeByte(length);
    } else if (length < 256) {
        writeByte(0x81);
        writeByte(length);
    } else if (length < 65536) {
        writeByte(0x82);
        writeByte(length >> 8);
        writeByte(length);
    } else if (length < 16777216) {
        writeByte(0x83);
        writeByte(length >> 16);
        writeByte(length >> 8);
        writeByte(length);
    } else {
        writeByte(0x84);
        writeByte(length >> 24);
        writeByte(length >> 16);
        writeByte(length >> 8);
        writeByte(length);
    }
}

void SimpleASNWriter::writeData(std::span<const std::uint8_t> data) {
    writeLength(static_cast<int>(data.size()));
    buf_.insert(buf_.end(), data.begin(), data.end());
}

}  // namespace tarnwell::ssh
