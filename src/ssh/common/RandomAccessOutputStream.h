#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnwell::ssh {

// A byte output stream over an open file descriptor that it owns from construction on:
// writes go to the file's current offset (advancing it), closing the stream closes the file.
// It buffers nothing, so flush does nothing. Used by the one writer that owns the file.
class RandomAccessOutputStream {
  public:
    explicit RandomAccessOutputStream(int fd) noexcept : fd_(fd) {}
    RandomAccessOutputStream(const RandomAccessOutputStream&) = delete;
    RandomAccessOutputStream& operator=(const RandomAccessOutputStream&) = delete;
    ~RandomAccessOutputStream();

    // Writes all of bytes[offset, offset + length) or fails with IOException (a range outside
    // the array fails with IndexOutOfBoundsException).
    void write(std::span<const uint8_t> bytes, size_t offset, size_t length);
    void write(std::span<const uint8_t> bytes) { write(bytes, 0, bytes.size()); }
    void flush() noexcept {}
    void close() noexcept;
    int fd() const noexcept { return fd_; }

  private:
    int fd_;
};

}  // namespace tarnwell::ssh
