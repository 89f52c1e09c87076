#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarnwell::ssh {

// Walks a DER byte array element by element. It knows tags only as single bytes the caller
// names and lengths in the DER short and long forms; nesting is the caller's business (assert a
// constructed tag, read its length, go on reading the elements inside).
//
// The input is held by reference and must outlive the reader. Reading past the end fails with
// IndexOutOfBoundsException; a negative length makes getData fail with InvalidSizeException.
// Not safe for concurrent use.
class SimpleASNReader {
  public:
    explicit SimpleASNReader(std::span<const std::uint8_t> data) : data_(data) {}

    // The next byte; advances by one.
    std::uint8_t getByte();
    // Reads the next byte and fails with IOException "Assertion failed, next byte value is <found>
    // instead of asserted <expected>" (lower-case hexadecimal) when it differs; the position has
    // moved past it either way.
    void assertByte(int expected);
    // One DER length field. 0x80 (indefinite) reads as 0; long forms keep the last four bytes in a
    // signed 32-bit value (so the result may be negative); non-minimal forms are accepted.
    int getLength();
    // A length, then that many bytes.
    std::vector<std::uint8_t> getData();

    int position() const { return pos_; }

  private:
    std::span<const std::uint8_t> data_;
    int pos_ = 0;
};

}  // namespace tarnwell::ssh
