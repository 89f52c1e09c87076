#pragma once

#include <sys/types.h>

namespace tarnwell::ssh {

// A file descriptor that closes itself.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    void reset() noexcept;
    int get() const noexcept { return fd_; }
    int release() noexcept;
    explicit operator bool() const noexcept { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// fchmod for any descriptor, one opened O_PATH too: the kernel refuses fchmod there, so the mode
// then goes through the descriptor's own entry in /proc, which leads to that very file. 0, or -1
// and errno.
int changeMode(int fd, mode_t mode) noexcept;

}  // namespace tarnwell::ssh
