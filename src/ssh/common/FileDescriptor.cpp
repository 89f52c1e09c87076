/*
 * Gives a descriptor one owner at a time, through move, release and reset, and changes a file's
 * mode through its descriptor.
 */
#include "ssh/common/FileDescriptor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace tarnwell::ssh {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void FileDescriptor::reset() noexcept {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

int FileDescriptor::release() noexcept {
    return std::exchange(fd_, -1);
}

int changeMode(int fd, mode_t mode) noexcept {
    if (::fchmod(fd, mode) == 0)
        return 0;
    if (errno != EBADF)
        return -1;
    char link[32];
    // The prefix takes 14 characters, an int at most 11 and the terminator one: 26 of the 32
    // bytes.
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return ::chmod(link, mode);
}

}  // namespace tarnwell::ssh
