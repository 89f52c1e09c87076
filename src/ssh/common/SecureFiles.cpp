/*
 * Reaches state files by walking to their folder, judging its owner and mode, and then passing its
 * descriptor and the bare file name to the *at calls. Both writers share one path: a temporary
 * file is filled and flushed in the target's folder, moved to the target name, and then the folder
 * is synced; that order is what makes a crash harmless. The helpers report a missing folder as an
 * empty descriptor with the reason in errno, and each caller decides whether that is a failure.
 */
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
#include "ssh/common/FileDescriptor.h"
#include "ssh/common/PathWalk.h"

namespace tarnwell::ssh::SecureFiles {

// Runs inside writeTemporary, so createExclusively passes through it as well as writeAtomically.
std::function<void(const std::filesystem::path&)> beforeRename;

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int err) {
    throw IOException(what + " " + path.string() + ": " + std::strerror(err));
}

// Twelve lowercase hex digits from six random bytes, high half first: the byte 0xa7 gives "a",
// then "7".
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

// Judged by the effective user id, the one new files are created with. Root is accepted because it
// can change our files anyway.
bool trustedOwner(uid_t owner) {
    return owner == ::geteuid() || owner == 0;
}

// The folder as the walk finds it (links judged, folders made 0700 with `create`); empty when it
// is only looked for and missing, or no folder.
FileDescriptor walkFolder(const std::filesystem::path& dir, bool create, const char* what) {
    std::string failed;
    FileDescriptor fd =
        PathWalk::openFolder(dir, create ? std::optional<mode_t>(0700) : std::nullopt, &failed);
    // With create, any empty descriptor is a failure. Without it, ENOENT and ENOTDIR come back as
    // an empty descriptor, and callers then read errno.
    if (!fd && (create || (errno != ENOENT && errno != ENOTDIR))) {
        fail(what, failed, errno);
    }
    return fd;
}

// Refuses an open folder of our state that someone else could fill; with `tighten`, one of ours
// that others may write is made private instead.
void checkFolder(int fd, const std::filesystem::path& dir, bool tighten) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        fail("Cannot open folder", dir, errno);
    }
    // Mode 0775 & 0022 leaves 0020, so others can write; 0755 leaves 0. The sticky bit is not
    // considered: a root-owned folder of mode 1777 is refused unless we run as root.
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
    // A folder that others can write is known to be ours here, since a foreign one has thrown
    // above. Without tighten it passes with its mode unchanged. Plain fchmod would fail with EBADF
    // on an O_PATH descriptor.
    if (tighten && othersWrite && changeMode(fd, 0700) != 0) {
        fail("Cannot make private", dir, errno);
    }
}

void checkOwner(const struct stat& st, const std::filesystem::path& file) {
    if (!trustedOwner(st.st_uid)) {
        throw IOException("Refusing to use " + file.string() + ": it belongs to another user");
    }
}

// The folder of a state file, walked and judged as the folder checks judge it: what is read or
// written next is reached through this descriptor, in the folder judged, however another user
// renames names above it meanwhile. Empty when the folder is missing (errno ENOENT or ENOTDIR).
FileDescriptor stateFolder(const std::filesystem::path& file, const char* what) {
    // A bare file name has an empty parent path, which stands for the current folder.
    const std::filesystem::path dir = file.parent_path().empty() ? "." : file.parent_path();
    FileDescriptor fd = walkFolder(dir, false, what);
    if (fd) {
        checkFolder(fd.get(), dir, false);
    }
    return fd;
}

// For callers that cannot go on without the folder: a missing one becomes an IOException that
// names the file.
FileDescriptor requireStateFolder(const std::filesystem::path& file, const char* what) {
    FileDescriptor fd = stateFolder(file, what);
    if (!fd) {
        fail(what, file, errno);
    }
    return fd;
}

// Writes the bytes to a new temporary file beside the target, in its folder `dir`, and returns
// its name there.
std::string writeTemporary(int dir, const std::filesystem::path& file,
                           std::span<const std::uint8_t> bytes) {
    const std::filesystem::path folder = file.parent_path();
    std::string tmp;
    FileDescriptor fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        tmp = file.filename().string() + randomPart() + ".tmp";
        // O_EXCL makes the open fail if anything, even a dangling link, already has the name. Only
        // that case (EEXIST) earns another random name; other errors throw at once.
        fd = FileDescriptor(
            ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd && errno != EEXIST) {
            fail("Cannot create", folder / tmp, errno);
        }
    }
    if (!fd) {
        // Reached only after sixteen collisions, so the reason is given outright.
        fail("Cannot create", folder / tmp, EEXIST);
    }
    ::fchmod(fd.get(), 0600);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked: of 10000, a first call taking 4096 leaves 5904
        // to write from offset 4096. Empty input skips the loop and yields an empty file.
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved first, because unlinkat may overwrite errno.
            int err = errno;
            ::unlinkat(dir, tmp.c_str(), 0);
            fail("Cannot write", folder / tmp, err);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the new name points to it. close can still report a write
    // error, so it is checked too; release() keeps the destructor from closing the descriptor
    // again.
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
        int err = errno;
        ::unlinkat(dir, tmp.c_str(), 0);
        fail("Cannot write", folder / tmp, err);
    }
    if (beforeRename) {
        beforeRename(folder / tmp);
    }
    return tmp;
}

// Makes the changed directory entry itself durable. Failures are ignored, since the file is
// already in place under its name.
void syncDirectory(int dir) noexcept {
    // The walk's descriptor only locates the folder; fsync wants one that reads it.
    FileDescriptor fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        ::fsync(fd.get());
    }
}

}  // namespace

void ensureDirectories(const std::filesystem::path& dir) {
    if (!dir.empty()) {
        walkFolder(dir, true, "Cannot create directory");
    }
}

int openDirectory(const std::filesystem::path& dir) {
    const std::filesystem::path folder = dir.empty() ? "." : dir;
    FileDescriptor fd = walkFolder(folder, false, "Cannot open folder");
    // An empty descriptor here means ENOENT or ENOTDIR, as walkFolder throws for the rest; both
    // are reported as a missing folder.
    if (!fd) {
        fail("Cannot open folder", folder, ENOENT);
    }
    return fd.release();
}

void ensurePrivateDirectory(const std::filesystem::path& dir) {
    const std::filesystem::path folder = dir.empty() ? "." : dir;
    // Never empty with create set, so it can be checked without a test.
    FileDescriptor fd = walkFolder(folder, true, "Cannot create directory");
    checkFolder(fd.get(), folder, true);
}

void checkPrivateDirectory(const std::filesystem::path& dir) {
    const std::filesystem::path folder = dir.empty() ? "." : dir;
    FileDescriptor fd = walkFolder(folder, false, "Cannot open folder");
    if (fd) {
        checkFolder(fd.get(), folder, true);
    }
}

void checkPrivateFile(const std::filesystem::path& file) {
    FileDescriptor folder = stateFolder(file, "Cannot read");
    struct stat st {};
    // errno comes from the walk when the folder is missing, otherwise from fstatat. A link at the
    // name is judged by its own owner, not its target's.
    if (!folder ||
        ::fstatat(folder.get(), file.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return;
        }
        fail("Cannot read", file, errno);
    }
    checkOwner(st, file);
}

void writeAtomically(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
    const FileDescriptor folder = requireStateFolder(file, "Cannot create");
    const std::string tmp = writeTemporary(folder.get(), file, bytes);
    // Both names lie in the same folder, so the rename replaces the target in one step: a reader
    // opening it finds the old content or the new, never a mixture.
    if (::renameat(folder.get(), tmp.c_str(), folder.get(), file.filename().c_str()) != 0) {
        int err = errno;
        ::unlinkat(folder.get(), tmp.c_str(), 0);
        fail("Cannot replace", file, err);
    }
    syncDirectory(folder.get());
}

void writeAtomically(const std::filesystem::path& file, std::string_view text) {
    writeAtomically(file,
                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool createExclusively(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
    const FileDescriptor folder = requireStateFolder(file, "Cannot create");
    const int dir = folder.get();
    const std::string tmp = writeTemporary(dir, file, bytes);
    const std::string name = file.filename().string();
    int rc = static_cast<int>(
        ::syscall(SYS_renameat2, dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE));
    int err = rc == 0 ? 0 : errno;
    // The flag is unknown to the file system or the call to the kernel. After a successful linkat
    // the file has two names, so the temporary one is removed whether linking worked or not.
    if (rc != 0 && (err == EINVAL || err == ENOSYS || err == ENOTSUP)) {
        // No RENAME_NOREPLACE here: linkat also refuses an existing target.
        rc = ::linkat(dir, tmp.c_str(), dir, name.c_str(), 0);
        err = rc == 0 ? 0 : errno;
        ::unlinkat(dir, tmp.c_str(), 0);
    } else if (rc != 0) {
        ::unlinkat(dir, tmp.c_str(), 0);
    }
    if (rc == 0) {
        syncDirectory(dir);
        return true;
    }
    if (err == EEXIST) {
        return false;
    }
    fail("Cannot create", file, err);
}

FileDescriptor openToAppend(const std::filesystem::path& file) {
    const FileDescriptor folder = requireStateFolder(file, "Cannot open");
    // O_APPEND puts each write at the file's current end. The mode 0600 applies only to a file
    // created here; an existing one keeps its own.
    FileDescriptor fd(::openat(folder.get(), file.filename().c_str(),
                               O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                               0600));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        fail("Cannot open", file, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        throw IOException("Not a regular file: " + file.string());
    }
    checkOwner(st, file);
    return fd;
}

platform::SecureBytes read(const std::filesystem::path& file, std::size_t maxBytes) {
    const FileDescriptor folder = requireStateFolder(file, "Cannot read");
    // Our own link at the name is followed, as on the way; another user's is refused.
    auto place =
        PathWalk::walkAt(folder.get(), file.filename().string(), file.parent_path().string(), true);
    if (!place) {
        fail("Cannot read", file, errno);
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal from
    // becoming ours; both kinds are then rejected as not regular.
    const FileDescriptor fd(place->open(O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        fail("Cannot read", file, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        fail("Cannot read", file, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        throw IOException("Not a regular file: " + file.string());
    }
    checkOwner(st, file);
    // Refuses early by the reported size; the file may still grow during the read, hence the later
    // checks.
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        throw IOException("File too large: " + file.string());
    }
    // The spare byte leaves room for the read that finds the end: for 100 bytes the buffer is 101,
    // the first read can take 100 and the next returns 0 without growing it.
    platform::SecureBytes out(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t done = 0;
    for (;;) {
        if (done == out.size()) {
            // A full buffer larger than the limit proves that too much was read.
            if (out.size() > maxBytes) {
                throw IOException("File too large: " + file.string());
            }
            out.resize(out.size() * 2);
        }
        ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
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
    // Doubling can overshoot the limit: with maxBytes 100 and a file of 40 that grows, the buffer
    // goes 41, 82, 164, so 101 to 163 bytes get past the check in the loop.
    if (done > maxBytes) {
        throw IOException("File too large: " + file.string());
    }
    out.resize(done);
    return out;
}

void restrictPermissions(const std::filesystem::path& file) noexcept {
    try {
        // Through the descriptor of the file itself: never the target of a link put at the name.
        const FileDescriptor folder = stateFolder(file, "Cannot open");
        const FileDescriptor fd(folder ? ::openat(folder.get(), file.filename().c_str(),
                                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                                       : -1);
        // Empty when the folder or file is missing or the name is a link; nothing is changed then.
        if (fd) {
            ::fchmod(fd.get(), 0600);
        }
    } catch (...) {
        // A folder that is not ours is left alone.
    }
}

}  // namespace tarnwell::ssh::SecureFiles
