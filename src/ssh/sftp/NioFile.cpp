/*
 * Gives access to files on the local disk, optionally confined to a home directory, and provides a
 * read stream over a descriptor. A factory made by its builder hands out NioFile objects with its
 * home and sandbox setting, which resolveFile and getChildren pass on to the files they create.
 * Paths are made absolute and normalized at construction. checkSandbox runs there and again at the
 * start of the methods that reach the disk, since links can change in between. For reading and
 * writing, the file type is judged on the open descriptor.
 */
#include "ssh/sftp/NioFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "ssh/common/PermissionDeniedException.h"
#include "ssh/common/Properties.h"
#include "ssh/common/PathWalk.h"
#include "ssh/sftp/PosixPermissions.h"

namespace tarnwell::ssh {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(const fs::path& path, int error) {
    PathWalk::throwErrno(path.string(), error);
}

// stat or lstat, walked without following another user's link; nullopt when nothing is there.
std::optional<struct stat> statOf(const fs::path& path, bool followLinks) {
    return PathWalk::stat(path, followLinks);
}

// Refuses a descriptor that is not a regular file, then clears O_NONBLOCK: reads and writes of a
// regular file never wait anyway, and the descriptor then behaves as an ordinary one.
void requireRegularFile(int fd, const fs::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throwErrno(path, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        throw IOException(path.string() + " is not a regular file");
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        throwErrno(path, errno);
    }
}

// Compares whole path elements, not characters: /srv/home2 is not under /srv/home, though its text
// begins the same way. A path equal to the root counts as inside.
bool startsWithElements(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty())
            continue;  // a trailing separator's empty element
        if (p == path.end() || *p != *r)
            return false;
    }
    return true;
}

}  // namespace

// Returns the bytes of one read, which may be fewer than asked for, or -1 at end of file. An empty
// buffer gives 0, so 0 does not mean the end. A read interrupted by a signal is repeated.
long FileInputStream::read(std::span<std::uint8_t> buffer) {
    if (fd_ < 0) {
        throw IOException(std::string("Stream closed"));
    }
    if (buffer.empty()) {
        return 0;
    }
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n > 0)
            return static_cast<long>(n);
        if (n == 0)
            return -1;
        if (errno != EINTR)
            throw IOException(std::string("Read failed: ") + std::strerror(errno));
    }
}

void FileInputStream::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Works on the text alone: a ".." removes the element before it even if that is a link, so
// /a/link/../b becomes /a/b wherever link points. A relative path is taken from the process's
// working directory.
fs::path NioFile::normalize(const fs::path& path) {
    fs::path absolute = path.is_absolute() ? path : fs::absolute(path);
    fs::path normal = absolute.lexically_normal();
    // "/a/b/" and "/a/b/.." normalize with an empty last element; drop it.
    if (!normal.has_filename() && normal.has_relative_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

// A relative path is taken from home, and an empty one means home itself. An absolute path
// replaces home in the / operator, so only the sandbox check confines it.
NioFile::NioFile(const std::string& path, std::shared_ptr<const NioFileFactory> factory,
                 const fs::path& home, bool sandbox)
    : NioFile(path.empty() ? normalize(home) : normalize(home) / fs::path(path), std::move(factory),
              home, sandbox) {}

NioFile::NioFile(const fs::path& path, std::shared_ptr<const NioFileFactory> factory,
                 const fs::path& home, bool sandbox)
    : path_(normalize(path)),
      home_(normalize(home)),
      factory_(std::move(factory)),
      sandbox_(sandbox) {
    // Runs before the lookup below, so a path outside the sandbox is refused whether or not
    // anything exists there.
    checkSandbox();
    // A refused or unreadable existing path fails here rather than at first use.
    if (statOf(path_, false))
        getAttributes();
}

// Resolves links in the root so that it can be compared with canonicalDestination. If /home/u is a
// link to /data/u, a file in it resolves to /data/u/f, which would not match the unresolved home_.
fs::path NioFile::canonicalHome() const {
    std::error_code ec;
    if (fs::exists(home_, ec)) {
        fs::path real = fs::canonical(home_, ec);
        if (ec) {
            throw PermissionDeniedException("Sandbox root path " + home_.string() +
                                            " could not be canonicalized: " + ec.message());
        }
        return real;
    }
    return home_;
}

// Finds where a path leads even when its last elements do not exist yet, as for a file about to be
// created. The parent of a missing path is resolved and the name put back: with only /h/u present,
// /h/u/new/f climbs to /h/u, then regains new and f. Only following a dangling link raises depth,
// since each step to a parent shortens the path and ends at the root.
fs::path NioFile::canonicalDestination(const fs::path& path, int depth) {
    if (depth > MAX_LINK_DEPTH) {
        throw IOException(path.string() + ": Too many levels of symbolic links");
    }
    const fs::path p = normalize(path);
    const auto linkStatus = fs::symlink_status(p);
    if (fs::is_symlink(linkStatus)) {
        std::error_code ec;
        fs::path real = fs::canonical(p, ec);
        if (!ec) {
            return real;
        }
        if (ec != std::errc::no_such_file_or_directory) {
            throw fs::filesystem_error("canonical", p, ec);
        }
        // A dangling link still decides where a new file would land, so its target is followed by
        // hand. If /h/u/out points to a missing /etc/x, the result is /etc/x, which checkSandbox
        // refuses for the root /h/u. A relative target counts from the link's own folder.
        fs::path target = fs::read_symlink(p);
        if (!target.is_absolute()) {
            target = p.has_parent_path() ? p.parent_path() / target : target;
        }
        return canonicalDestination(normalize(target), depth + 1);
    }
    if (fs::exists(linkStatus)) {
        return fs::canonical(p);
    }
    if (!p.has_relative_path()) {
        return p;
    }
    return normalize(canonicalDestination(p.parent_path(), depth) / p.filename());
}

void NioFile::checkSandbox() const {
    if (!sandbox_) {
        return;
    }
    const fs::path root = canonicalHome();
    fs::path destination;
    // A failure to resolve the path is turned into a refusal, so an unresolved path does not pass.
    // filesystem_error is caught before its base std::exception because it also carries the path
    // that failed.
    try {
        destination = canonicalDestination(path_, 0);
    } catch (const fs::filesystem_error& e) {
        throw PermissionDeniedException("You cannot access paths outside of the sandbox path " +
                                        root.string() + ". The path " + path_.string() +
                                        " could not be validated: " + e.path1().string() + ": " +
                                        e.code().message());
    } catch (const std::exception& e) {
        throw PermissionDeniedException("You cannot access paths outside of the sandbox path " +
                                        root.string() + ". The path " + path_.string() +
                                        " could not be validated: " + e.what());
    }
    if (!startsWithElements(destination, root)) {
        throw PermissionDeniedException("You cannot access paths outside of the sandbox path " +
                                        root.string() + ". The path " + path_.string() +
                                        " resolves to " + destination.string() + ".");
    }
}

bool NioFile::exists() const {
    checkSandbox();
    return statOf(path_, true).has_value();
}

bool NioFile::isDirectory() const {
    checkSandbox();
    auto st = statOf(path_, true);
    return st && S_ISDIR(st->st_mode);
}

bool NioFile::isFile() const {
    checkSandbox();
    auto st = statOf(path_, true);
    return st && S_ISREG(st->st_mode);
}

std::int64_t NioFile::length() const {
    checkSandbox();
    auto st = statOf(path_, true);
    if (!st) {
        throw FileNotFoundException(path_.string());
    }
    return static_cast<std::int64_t>(st->st_size);
}

std::string NioFile::getName() const {
    return path_.has_relative_path() ? path_.filename() : "";
}

std::string NioFile::getAbsolutePath() const {
    checkSandbox();
    return path_.string();
}

std::vector<std::shared_ptr<AbstractFile>> NioFile::getChildren(std::int32_t max) const {
    checkSandbox();
    // The names are read from this descriptor, so the listing stays with one directory even if the
    // path is renamed or replaced meanwhile.
    const FileDescriptor dir = PathWalk::open(path_, O_RDONLY | O_DIRECTORY);
    std::vector<std::shared_ptr<AbstractFile>> children;
    for (const auto& name : PathWalk::names(dir.get(), path_.string())) {
        // Tested before adding, so exactly max entries are allowed: with max 2 the third name
        // throws and no partial list is returned. A negative max acts as 0.
        if (children.size() >= static_cast<std::size_t>(std::max(max, 0))) {
            throw IOException("Directory contains more than " + std::to_string(max) +
                              " supported entries");
        }
        children.push_back(std::make_shared<NioFile>(path_ / name, factory_, home_, sandbox_));
    }
    return children;
}

// Creates missing parents too, from the root down: for /a/b it visits /, /a and /a/b. Returns
// false if the name is already taken, even by something other than a folder.
bool NioFile::createFolder() const {
    checkSandbox();
    if (statOf(path_, false)) {
        return false;
    }
    // Each missing folder made inside its parent as the walk found it.
    fs::path current;
    for (const auto& part : path_) {
        current /= part;
        auto place = PathWalk::walk(current, true);
        if (!place)
            throwErrno(current, errno);
        auto st = place->stat();
        if (st && S_ISDIR(st->st_mode))
            continue;
        if (st)
            throwErrno(current, ENOTDIR);
        // EEXIST means the name appeared after the stat above, for example through another process
        // creating the same folder, and is not treated as a failure.
        if (::mkdirat(place->dir.get(), place->name.c_str(), 0777) != 0 && errno != EEXIST) {
            throwErrno(current, errno);
        }
    }
    return true;
}

std::unique_ptr<FileInputStream> NioFile::getInputStream() const {
    checkSandbox();
    // What the path names may have changed since it was looked at: a FIFO put there would hold
    // a blocking open for good, so the open never waits and the opened file is what is judged.
    auto opened = PathWalk::openToRead(path_);
    if (!opened)
        throw FileNotFoundException(path_.string());
    if (!S_ISREG(opened->st.st_mode)) {
        throw IOException(path_.string() + " is not a regular file");
    }
    auto in = std::make_unique<FileInputStream>(opened->fd.release());
    requireRegularFile(in->fd(), path_);
    return in;
}

std::unique_ptr<RandomAccessOutputStream> NioFile::getOutputStream(bool append) const {
    checkSandbox();
    // Checked before O_TRUNC could empty anything: the open itself creates or opens, the
    // descriptor is judged, and only a regular file is then cut to length 0.
    auto place = PathWalk::walk(path_, false);
    if (!place)
        throwErrno(path_, errno);
    // O_NONBLOCK keeps a FIFO without a reader from holding the open, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The umask still reduces 0666.
    const int fd =
        place->open(O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | (append ? O_APPEND : 0), 0666);
    if (fd < 0) {
        if (errno == ELOOP) {
            throw IOException(path_.string() + " is a symbolic link; it is not written through");
        }
        if (errno == ENXIO) {
            // A FIFO without a reader: opening it for writing without waiting says so.
            throw IOException(path_.string() + " is not a regular file");
        }
        throwErrno(path_, errno);
    }
    auto out = std::make_unique<RandomAccessOutputStream>(fd);
    requireRegularFile(fd, path_);
    if (!append && ::ftruncate(fd, 0) != 0) {
        throwErrno(path_, errno);
    }
    return out;
}

SftpFileAttributes NioFile::getAttributes() const {
    checkSandbox();
    auto place = PathWalk::walk(path_, false);
    // A missing element, or a file where a folder is needed, ends in the FileNotFoundException
    // below; other errors are reported as they are.
    if (!place && errno != ENOENT && errno != ENOTDIR)
        throwErrno(path_, errno);
    const auto st = place ? place->stat() : std::nullopt;
    if (!st) {
        throw FileNotFoundException();
    }
    // Holds both type and permissions: 0100644 yields REGULAR and, masked with 0777, 0644. That
    // mask leaves out the set-id and sticky bits.
    const mode_t mode = st->st_mode;
    const int32_t type = S_ISLNK(mode)   ? SftpFileType::SYMLINK
                         : S_ISDIR(mode) ? SftpFileType::DIRECTORY
                         : S_ISREG(mode) ? SftpFileType::REGULAR
                                         : SftpFileType::SPECIAL;
    auto builder = SftpFileAttributesBuilder::ofType(type, std::string("UTF-8"));
    builder.withSize(static_cast<uint64_t>(st->st_size));
    // POSIX gives the permission bits themselves, where other platforms derive them.
    builder.withPermissions(PosixPermissionsBuilder::create()
                                .withBitmaskFlags(static_cast<int32_t>(mode & 0777))
                                .build());
    builder.withLastAccessTime(SftpTime::of(st->st_atim.tv_sec, st->st_atim.tv_nsec));
    builder.withLastModifiedTime(SftpTime::of(st->st_mtim.tv_sec, st->st_mtim.tv_nsec));
    // Not every file system records a birth time; stx_mask tells whether the kernel supplied it,
    // and otherwise no creation time is set.
    struct statx birth {};
    if (::statx(place->dir.get(), place->name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &birth) ==
            0 &&
        (birth.stx_mask & STATX_BTIME) != 0) {
        builder.withCreateTime(SftpTime::of(birth.stx_btime.tv_sec, birth.stx_btime.tv_nsec));
    }
    return builder.build();
}

// The child may hold several elements, a "..", or an absolute path, which replaces path_; the
// constructor normalizes the result and applies the sandbox check to it.
std::shared_ptr<AbstractFile> NioFile::resolveFile(const std::string& child) const {
    checkSandbox();
    return std::make_shared<NioFile>(path_ / fs::path(child), factory_, home_, sandbox_);
}

std::size_t NioFile::hashCode() const noexcept {
    return 31 + std::hash<std::string>{}(path_.string());
}

std::shared_ptr<NioFileFactory> NioFileFactory::NioFileFactoryBuilder::build() const {
    fs::path home = home_ ? *home_ : fs::path(Properties::get("user.home", "/"));
    return std::shared_ptr<NioFileFactory>(new NioFileFactory(std::move(home), sandbox_));
}

std::shared_ptr<AbstractFile> NioFileFactory::getFile(const std::string& path) const {
    return getNioFile(path);
}

std::shared_ptr<NioFile> NioFileFactory::getNioFile(const std::string& path) const {
    // shared_from_this() needs the factory to be owned by a shared_ptr, which is how build()
    // returns it. The file keeps that pointer, so the factory lives at least as long as the file.
    return std::make_shared<NioFile>(path, shared_from_this(), home_, sandbox_);
}

}  // namespace tarnwell::ssh
