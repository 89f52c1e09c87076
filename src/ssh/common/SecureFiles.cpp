#include "ssh/common/SecureFiles.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh::SecureFiles {

std::function<void(const std::filesystem::path&)> beforeRename;

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int err) {
    throw IOException(what + " " + path.string() + ": " + std::strerror(err));
}

std::string randomPart() {
    unsigned char raw[6];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        throw IOException(std::string("No random bytes for a temporary file name"));
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) {
                ::close(fd_);
            }
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// Writes the bytes to a new temporary file beside the target and returns its path.
std::filesystem::path writeTemporary(const std::filesystem::path& file,
                                     std::span<const std::uint8_t> bytes) {
    std::filesystem::path dir = file.parent_path();
    if (dir.empty()) {
        dir = ".";
    }
    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = dir / (file.filename().string() + randomPart() + ".tmp");
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) {
            fail("Cannot create", tmp, errno);
        }
    }
    if (fd < 0) {
        fail("Cannot create", tmp, EEXIST);
    }
    Fd guard(fd);
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int err = errno;
            ::unlink(tmp.c_str());
            fail("Cannot write", tmp, err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(guard.release()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        fail("Cannot write", tmp, err);
    }
    if (beforeRename) {
        beforeRename(tmp);
    }
    return tmp;
}

void syncDirectory(const std::filesystem::path& file) noexcept {
    std::filesystem::path dir = file.parent_path();
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

namespace {

bool trustedOwner(uid_t owner) {
    return owner == ::geteuid() || owner == 0;
}

// The walk's descriptors only locate folders (O_PATH): passing one needs its search bit alone, as
// a lookup by name does, where a read-only open would refuse a /home of mode 0711.
constexpr int LOCATE = O_PATH | O_DIRECTORY | O_CLOEXEC;

// fchmod for a descriptor of the walk. The kernel refuses fchmod on O_PATH, so the mode goes
// through the descriptor's own entry in /proc, which leads to that very folder.
int changeMode(int fd, mode_t mode) {
    if (::fchmod(fd, mode) == 0) {
        return 0;
    }
    if (errno != EBADF) {
        return -1;
    }
    return ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode);
}

// Opens the folder element by element, so that what is checked or made private is what the
// next step uses, however another user renames or replaces names meanwhile. A symbolic link on
// the way is followed only when it is ours or root's, judged and read through its own
// descriptor. With `create`, each missing folder is made 0700 and corrected through its
// descriptor when the umask took bits. Without it, -1 when the folder (or an element before it)
// is missing.
int openFolder(const std::filesystem::path& dir, bool create) {
    const char* what = create ? "Cannot create directory" : "Cannot open folder";
    Fd at(::open(dir.is_absolute() ? "/" : ".", LOCATE));
    if (at.get() < 0) {
        fail(what, dir, errno);
    }
    std::filesystem::path current = dir.root_path();
    // True when a folder only looked for is not there; any other failure throws.
    auto missing = [&](int err) {
        if (!create && (err == ENOENT || err == ENOTDIR)) {
            return true;
        }
        fail(what, current, err);
    };
    for (const auto& part : dir.relative_path()) {
        if (part.empty()) {
            continue;
        }
        current /= part;
        bool created = false;
        if (create) {
            created = ::mkdirat(at.get(), part.c_str(), 0700) == 0;
            if (!created && errno != EEXIST) {
                fail(what, current, errno);
            }
        }
        Fd next(::openat(at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if ((next.get() < 0 || ::fstat(next.get(), &st) != 0) && missing(errno)) {
            return -1;
        }
        if (S_ISLNK(st.st_mode) && !created) {
            if (!trustedOwner(st.st_uid)) {
                throw IOException(current.string() + " is a symbolic link that another user made");
            }
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(next.get(), "", target, sizeof target - 1);
            if (length < 0) {
                fail(what, current, errno);
            }
            target[length] = '\0';
            next = Fd(::openat(at.get(), target, LOCATE));
            if ((next.get() < 0 || ::fstat(next.get(), &st) != 0) && missing(errno)) {
                return -1;
            }
        } else if (!S_ISDIR(st.st_mode)) {
            if (!create) {
                return -1;
            }
            fail(what, current, ENOTDIR);
        }
        if (created) {
            if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
                // Not the folder just made: someone put their own at the name.
                fail(what, current, EEXIST);
            }
            if ((st.st_mode & 07777) != 0700 && changeMode(next.get(), 0700) != 0) {
                fail("Cannot make private", current, errno);
            }
        }
        at = std::move(next);
    }
    return at.release();
}

// Tightens or refuses an open folder of our state.
void checkFolder(int fd, const std::filesystem::path& dir) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        fail("Cannot open folder", dir, errno);
    }
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersWrite && st.st_uid != ::geteuid()) {
        throw IOException("Refusing to use " + dir.string() +
                          ": other users can write to it and it belongs to another user; make "
                          "it private (chmod 700) or choose another folder");
    }
    // Its owner can put anything there, whatever the mode says today.
    if (!trustedOwner(st.st_uid)) {
        throw IOException("Refusing to use " + dir.string() +
                          ": it belongs to another user; choose another folder");
    }
    if (othersWrite && changeMode(fd, 0700) != 0) {
        fail("Cannot make private", dir, errno);
    }
}

void checkOwner(const struct stat& st, const std::filesystem::path& file) {
    if (!trustedOwner(st.st_uid)) {
        throw IOException("Refusing to use " + file.string() + ": it belongs to another user");
    }
}

}  // namespace

void ensureDirectories(const std::filesystem::path& dir) {
    if (!dir.empty()) {
        Fd folder(openFolder(dir, true));
    }
}

int openDirectory(const std::filesystem::path& dir) {
    const std::filesystem::path folder = dir.empty() ? "." : dir;
    const int fd = openFolder(folder, false);
    if (fd < 0) {
        fail("Cannot open folder", folder, ENOENT);
    }
    return fd;
}

void ensurePrivateDirectory(const std::filesystem::path& dir) {
    const std::filesystem::path folder = dir.empty() ? "." : dir;
    Fd fd(openFolder(folder, true));
    checkFolder(fd.get(), folder);
}

void checkPrivateDirectory(const std::filesystem::path& dir) {
    const std::filesystem::path folder = dir.empty() ? "." : dir;
    Fd fd(openFolder(folder, false));
    if (fd.get() >= 0) {
        checkFolder(fd.get(), folder);
    }
}

void checkPrivateFile(const std::filesystem::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return;
        }
        fail("Cannot read", file, errno);
    }
    checkOwner(st, file);
}

void writeAtomically(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
    std::filesystem::path tmp = writeTemporary(file, bytes);
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        fail("Cannot replace", file, err);
    }
    syncDirectory(file);
}

void writeAtomically(const std::filesystem::path& file, std::string_view text) {
    writeAtomically(file,
                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool createExclusively(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
    std::filesystem::path tmp = writeTemporary(file, bytes);
    int rc = static_cast<int>(
        ::syscall(SYS_renameat2, AT_FDCWD, tmp.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE));
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && (err == EINVAL || err == ENOSYS || err == ENOTSUP)) {
        // No RENAME_NOREPLACE here: link() also refuses an existing target.
        rc = ::link(tmp.c_str(), file.c_str());
        err = rc == 0 ? 0 : errno;
        ::unlink(tmp.c_str());
    } else if (rc != 0) {
        ::unlink(tmp.c_str());
    }
    if (rc == 0) {
        syncDirectory(file);
        return true;
    }
    if (err == EEXIST) {
        return false;
    }
    fail("Cannot create", file, err);
}

platform::SecureBytes read(const std::filesystem::path& file, std::size_t maxBytes) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        fail("Cannot read", file, errno);
    }
    Fd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        fail("Cannot read", file, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        throw IOException("Not a regular file: " + file.string());
    }
    checkOwner(st, file);
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        throw IOException("File too large: " + file.string());
    }
    platform::SecureBytes out(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t done = 0;
    for (;;) {
        if (done == out.size()) {
            if (out.size() > maxBytes) {
                throw IOException("File too large: " + file.string());
            }
            out.resize(out.size() * 2);
        }
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("Cannot read", file, errno);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (done > maxBytes) {
        throw IOException("File too large: " + file.string());
    }
    out.resize(done);
    return out;
}

void restrictPermissions(const std::filesystem::path& file) noexcept {
    // Through the descriptor of the file itself: never the target of a link put at the name.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
}

}  // namespace tarnwell::ssh::SecureFiles
