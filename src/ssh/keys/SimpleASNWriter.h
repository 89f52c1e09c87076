#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarnwell::ssh {

// Builds DER: a primitive element is writeByte(tag) then writeData(contents); a constructed one
// is built in its own writer whose bytes become the outer element's data.
class SimpleASNWriter {
  public:
    SimpleASNWriter() { buf_.reserve(32); }

    void writeByte(int b) { buf_.push_back(static_cast<std::uint8_t>(b)); }
    // The shortest DER length field for `length` (a negative value writes its low 8 bits).
    void writeLength(int length);
    void writeData(std::span<const std::uint8_t> data);
    std::vector<std::uint8_t> toByteArray() const { return buf_; }

  private:
    std::vector<std::uint8_t> buf_;
};

}  // namespace tarnwell::ssh
