/*
 * Writes byte ranges to an owned file descriptor, looping until the whole range is out.
 */
#include "ssh/common/RandomAccessOutputStream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

RandomAccessOutputStream::~RandomAccessOutputStream() {
    close();
}

void RandomAccessOutputStream::write(std::span<const uint8_t> bytes, size_t offset, size_t length) {
    // Written as a subtraction because offset + length could wrap around and pass the check.
    if (offset > bytes.size() || length > bytes.size() - offset) {
        throw IndexOutOfBoundsException();
    }
    if (fd_ < 0) {
        throw IOException("Stream closed");
    }
    const uint8_t* p = bytes.data() + offset;
    while (length > 0) {
        ssize_t n = ::write(fd_, p, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw IOException(std::string("Write failed: ") + std::strerror(errno));
        }
        // A write may be partial: if 4 of 10 bytes go out, the loop continues with the other 6.
        p += n;
        length -= size_t(n);
    }
}

void RandomAccessOutputStream::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a repeated close, including the destructor's, do nothing.
        fd_ = -1;
    }
}

}  // namespace tarnwell::ssh
