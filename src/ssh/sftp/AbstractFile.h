#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ssh/common/Exceptions.h"
#include "ssh/common/RandomAccessOutputStream.h"
#include "ssh/sftp/SftpFileAttributes.h"

namespace tarnwell::ssh {

// A byte input stream over an open file descriptor that it owns: reads from the current offset,
// closing the stream closes the file. Unbuffered.
class FileInputStream {
  public:
    explicit FileInputStream(int fd) noexcept : fd_(fd) {}
    FileInputStream(const FileInputStream&) = delete;
    FileInputStream& operator=(const FileInputStream&) = delete;
    ~FileInputStream() { close(); }

    // Up to buffer.size() bytes: the count, or -1 at the end of the file. IOException on a
    // read error or after close.
    long read(std::span<std::uint8_t> buffer);
    void close() noexcept;
    int fd() const noexcept { return fd_; }

  private:
    int fd_;
};

// One local path as the file transfers see it. Operations that touch the file system may fail
// with IOException (FileNotFoundException for missing paths; another local user's symbolic link
// on the path, which is never followed) and, when the factory confines its files to a sandbox,
// with PermissionDeniedException for paths outside it.
class AbstractFile {
  public:
    virtual ~AbstractFile() = default;

    virtual bool exists() const = 0;
    // Both follow symbolic links (this user's and root's only, as every operation does).
    virtual bool isDirectory() const = 0;
    virtual bool isFile() const = 0;
    virtual std::int64_t length() const = 0;
    // The last path element; "" for a root.
    virtual std::string getName() const = 0;
    virtual std::string getAbsolutePath() const = 0;
    // The entries in the order the directory yields them ("." and ".." never among them).
    // IOException "Directory contains more than <max> supported entries" past max.
    virtual std::vector<std::shared_ptr<AbstractFile>> getChildren(std::int32_t max) const = 0;
    // False when something exists at the path; otherwise creates it and every missing parent.
    virtual bool createFolder() const = 0;
    // Both open without waiting and judge the opened file, not the path: anything but a regular
    // file there (a FIFO, a device, a directory) fails with IOException "<path> is not a regular
    // file", however the path changed since it was looked at.
    virtual std::unique_ptr<FileInputStream> getInputStream() const = 0;
    // Created when missing, emptied when present (appended to when append is true); never
    // written through a symbolic link.
    virtual std::unique_ptr<RandomAccessOutputStream> getOutputStream(bool append = false) const = 0;
    // The attributes of the path itself (a link is not followed): type, size, permissions and
    // times. FileNotFoundException without a message when nothing is there.
    virtual SftpFileAttributes getAttributes() const = 0;
    // A child text resolved against this path; an absolute text stands for itself.
    virtual std::shared_ptr<AbstractFile> resolveFile(const std::string& child) const = 0;
};

// Hands out local files relative to a home directory.
class AbstractFileFactory {
  public:
    virtual ~AbstractFileFactory() = default;
    // The text resolved against the home directory ("" is the home directory itself).
    virtual std::shared_ptr<AbstractFile> getFile(const std::string& path) const = 0;
};

}  // namespace tarnwell::ssh
