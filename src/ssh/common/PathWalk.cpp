/*
 * Resolves a local path element by element, opening each one relative to the directory reached
 * before it, and leaves the final stat or open to be done relative to the last directory. Walker
 * does the resolving and calls itself for the targets of links; its result is a Place, an open
 * directory plus a name that may not exist. The entry points that go on to stat or open that name
 * run walk and use together inside reopening, which repeats both when the name has become a link
 * in between. errno carries the reason between these layers, so code between a failing call and
 * its reader must leave it intact.
 */
#include "ssh/common/PathWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

namespace {

// How often an open is tried again when the name it found turned into a link meanwhile.
constexpr int REOPENS = 4;

// "/a//./b/" yields "a" and "b": empty parts and "." vanish, and so does a trailing slash. ".." is
// kept for the walk to resolve. The views point into `path`, which must outlive them.
std::vector<std::string_view> elements(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(pos, end - pos);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        pos = end + 1;
    }
    return parts;
}

std::string join(const std::string& display, std::string_view name) {
    if (display.empty())
        return std::string(name);  // relative to the working folder
    // The root already ends in a slash, so it is emptied first to give "/etc" and not "//etc".
    std::string out = display == "/" ? std::string() : display;
    out += '/';
    out += name;
    return out;
}

// O_PATH asks for no read permission on the directory, and O_NOFOLLOW with O_DIRECTORY makes a
// link at `name` an error. The result may be empty, with errno set.
FileDescriptor openDirectoryAt(int dir, const char* name) {
    return FileDescriptor(::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// State of one walk, shared by the recursive calls made for link targets: the link budget, the
// nesting depth and the element that failed. Each top-level walk takes a fresh Walker, so the
// budget covers the whole path and not one link chain.
class Walker {
  public:
    // With `create`, each missing folder of the path walked first (not of a link's target) is made
    // with that mode.
    explicit Walker(std::optional<mode_t> create = std::nullopt) : create_(create) {}

    // With enterLast the last element is entered as one on the way is, and the place is "." in it.
    std::optional<PathWalk::Place> walk(FileDescriptor cur, std::string_view path,
                                        std::string display, bool followLast,
                                        bool enterLast = false) {
        if (!cur)
            return failed(display);
        // Above depth 0 the elements come from a link's target, where nothing may be created.
        const bool creating = create_ && depth_ == 0;
        const auto parts = elements(path);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const bool last = i + 1 == parts.size() && !enterLast;
            const std::string name(parts[i]);
            std::string here = join(display, name);
            // The parent is asked of the open directory, not cut from the text. After a link to
            // /x/y, ".." therefore leads to /x, while display only grows by "/..".
            if (name == "..") {
                cur = openDirectoryAt(cur.get(), "..");
                if (!cur)
                    return failed(here);
                if (last)
                    return PathWalk::Place{std::move(cur), ".", here};
                display = std::move(here);
                continue;
            }
            // The element itself, whatever it is: a link is judged and read through this
            // descriptor, so a link swapped in meanwhile is never the one followed.
            FileDescriptor node(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            bool made = false;
            if (!node && errno == ENOENT && creating) {
                made = ::mkdirat(cur.get(), name.c_str(), *create_) == 0;
                // EEXIST means that someone else made the name since the first open. `made` stays
                // false, and the second open treats it like any element that was there already.
                if (!made && errno != EEXIST)
                    return failed(here);
                node = FileDescriptor(
                    ::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            }
            struct stat st {};
            if (!node || ::fstat(node.get(), &st) != 0) {
                // A last element that cannot be opened still gives a Place, so a caller can create
                // it or learn the reason from its own call. An earlier element ends the walk.
                if (last)
                    return PathWalk::Place{std::move(cur), name, here};
                return failed(here);
            }
            if (made && !isMadeFolder(node.get(), st))
                return failed(here);
            // A link in last position with followLast off falls through to the next branch, which
            // returns the link's own place.
            if (S_ISLNK(st.st_mode) && (!last || followLast)) {
                auto reached = follow(std::move(cur), node.get(), st, here, display);
                if (!reached)
                    return std::nullopt;
                if (last) {
                    // Messages should name the path the caller gave, not the link's target.
                    reached->display = std::move(here);
                    return reached;
                }
                // The walk of the target stopped at a directory and a name, so the name has still
                // to be entered. `cur` was moved into follow and is usable again only from here.
                cur = openDirectoryAt(reached->dir.get(), reached->name.c_str());
                if (!cur)
                    return failed(reached->display);
            } else if (last) {
                return PathWalk::Place{std::move(cur), name, here};
            } else if (S_ISDIR(st.st_mode)) {
                cur = std::move(node);
            } else {
                // No call failed here, so errno is set by hand for the caller to read.
                errno = ENOTDIR;
                return failed(here);
            }
            display = std::move(here);
        }
        // Nothing named, or every element entered.
        return PathWalk::Place{std::move(cur), ".", display};
    }

    // The element at which the walk stopped, when it returned nothing.
    const std::string& failedAt() const noexcept { return failedAt_; }

  private:
    std::nullopt_t failed(const std::string& element) {
        // Copying the string may allocate and disturb errno, so it is saved and put back.
        const int error = errno;
        failedAt_ = element;
        errno = error;
        return std::nullopt;
    }

    // Whether the folder just made at that name is what the name now leads to, given its final
    // mode through its descriptor where the umask took bits. EEXIST when another user swapped
    // something of theirs in.
    bool isMadeFolder(int fd, const struct stat& st) const {
        // A name can change hands between mkdirat and the open, so the type and owner are read
        // from the open descriptor.
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
            errno = EEXIST;
            return false;
        }
        // With mode 0777 and umask 022 the folder arrives as 0755, which differs and is corrected
        // through the descriptor.
        return (st.st_mode & 07777) == *create_ || changeMode(fd, *create_) == 0;
    }

    // Where the link `node` (at `here`, in the directory `parent` whose path is `parentDisplay`)
    // leads.
    std::optional<PathWalk::Place> follow(FileDescriptor parent, int node, const struct stat& st,
                                          const std::string& here,
                                          const std::string& parentDisplay) {
        // The owner is checked before the target is even read; refuseLink throws.
        if (!PathWalk::trusted(st))
            PathWalk::refuseLink(here);
        // The budget starts at 40, so the fortieth link brings it to 0 and is still followed; the
        // forty-first makes it -1 and throws. This also ends links that form a loop.
        if (--linksLeft_ < 0) {
            throw IOException(here + ": " + std::strerror(ELOOP));
        }
        std::string target(PATH_MAX, '\0');
        // An empty path makes readlinkat read the link that `node` itself holds open, whatever the
        // name leads to by now.
        const ssize_t length = ::readlinkat(node, "", target.data(), target.size());
        if (length < 0)
            PathWalk::throwErrno(here, errno);
        target.resize(static_cast<std::size_t>(length));
        const std::string_view text(target);
        // Raised for the nested walk only. `target` must stay alive until that walk returns, since
        // its elements are views into the string.
        ++depth_;
        // A relative target starts at the directory holding the link, an absolute one at the root.
        // followLast is true, so a link that leads to another link is resolved too.
        auto reached = !text.empty() && text[0] == '/'
                           ? walk(openDirectoryAt(AT_FDCWD, "/"), text, "/", true)
                           : walk(std::move(parent), text, parentDisplay, true);
        --depth_;
        return reached;
    }

    std::optional<mode_t> create_;
    int depth_ = 0;  // links being followed
    int linksLeft_ = PathWalk::MAX_LINKS;
    std::string failedAt_;
};

// Runs `attempt` again while the name it opened turned out to be a link (it was replaced since
// the walk looked at it, and the next walk judges the new link).
template <class Attempt>
auto reopening(const std::string& display, Attempt&& attempt) {
    for (int round = 1;; ++round) {
        // Cleared so that an empty result without a failed call is not taken for an ELOOP left
        // from earlier.
        errno = 0;
        auto result = attempt();
        if (result || errno != ELOOP)
            return result;
        // Four attempts are made in all; ELOOP on the fourth throws, and any other outcome has
        // already been returned.
        if (round == REOPENS) {
            throw IOException(display + " keeps changing into a symbolic link; it is not followed");
        }
    }
}

}  // namespace

std::optional<struct stat> PathWalk::Place::stat() const {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return st;
    // Both errors mean that nothing is there; the rest throw, so an unreadable place is not
    // reported as missing.
    if (errno == ENOENT || errno == ENOTDIR)
        return std::nullopt;
    throwErrno(display, errno);
}

int PathWalk::Place::open(int flags, mode_t mode) const {
    // With flags such as O_RDONLY a link at the name fails with ELOOP, the value on which
    // reopening walks again.
    return ::openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

std::optional<PathWalk::Place> PathWalk::walk(const std::filesystem::path& path, bool followLast) {
    return Walker().walk(openDirectoryAt(AT_FDCWD, "/"), path.string(), "/", followLast);
}

std::optional<PathWalk::Place> PathWalk::walkAt(int dir, std::string_view relative,
                                                std::string display, bool followLast) {
    // Opening "." gives the walk a descriptor of its own to replace and close, and leaves the
    // caller's `dir` open.
    return Walker().walk(openDirectoryAt(dir, "."), relative, std::move(display), followLast);
}

FileDescriptor PathWalk::openFolder(const std::filesystem::path& path, std::optional<mode_t> create,
                                    std::string* failed) {
    const bool absolute = path.is_absolute();
    Walker walker(create);
    // The final true is enterLast: the place comes back as "." inside the folder, so its dir is
    // already the wanted descriptor.
    auto place = walker.walk(openDirectoryAt(AT_FDCWD, absolute ? "/" : "."), path.string(),
                             absolute ? "/" : "", true, true);
    if (!place) {
        // No element is recorded when opening the working folder itself failed, and the full path
        // is named then.
        if (failed != nullptr)
            *failed = walker.failedAt().empty() ? path.string() : walker.failedAt();
        return {};
    }
    return std::move(place->dir);
}

std::optional<struct stat> PathWalk::stat(const std::filesystem::path& path, bool followLast) {
    return reopening(
        path.string(), [&]() -> std::optional<struct stat> {
            auto place = walk(path, followLast);
            if (!place) {
                if (errno == ENOENT || errno == ENOTDIR)
                    return std::nullopt;
                throwErrno(path.string(), errno);
            }
            auto st = place->stat();
            // The walk has followed the last link, so a link seen now was put there afterwards.
            // Setting ELOOP makes reopening start over.
            if (st && followLast && S_ISLNK(st->st_mode)) {
                errno = ELOOP;
                return std::nullopt;
            }
            return st;
        });
}

FileDescriptor PathWalk::open(const std::filesystem::path& path, int flags) {
    FileDescriptor fd = reopening(path.string(), [&] {
        auto place = walk(path, true);
        if (!place)
            throwErrno(path.string(), errno);
        return FileDescriptor(place->open(flags));
    });
    if (!fd)
        throwErrno(path.string(), errno);
    return fd;
}

namespace {

// The attempt answers false both for nothing there and for a link that appeared; errno tells them
// apart, and reopening repeats only on ELOOP. `opened` may hold a status from a failed round, so
// `found` decides what is returned.
template <class Walk>
std::optional<PathWalk::Opened> openToReadBy(const std::string& display, Walk&& walk) {
    std::optional<PathWalk::Opened> opened;
    const bool found = reopening(display, [&] {
        auto place = walk();
        if (!place) {
            if (errno == ENOENT || errno == ENOTDIR)
                return false;
            PathWalk::throwErrno(display, errno);
        }
        auto st = place->stat();
        if (!st)
            return false;
        // A fresh object each round, so nothing from an earlier attempt remains.
        opened.emplace();
        opened->st = *st;
        if (S_ISLNK(st->st_mode)) {
            errno = ELOOP;
            return false;
        }
        // Opening a device or FIFO can have effects or block, so such an object is returned with
        // its status and an empty fd.
        if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode))
            return true;  // judged unopened
        // A FIFO put there meanwhile would hold a blocking open for good.
        opened->fd = FileDescriptor(place->open(
            S_ISDIR(st->st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK | O_NOCTTY));
        if (!opened->fd) {
            if (errno == ELOOP)
                return false;
            if (errno == ENOENT)
                return false;
            PathWalk::throwErrno(display, errno);
        }
        // Replaces the status taken by name, so st describes the object actually opened even if
        // the name changed in between.
        if (::fstat(opened->fd.get(), &opened->st) != 0)
            PathWalk::throwErrno(display, errno);
        return true;
    });
    if (!found)
        return std::nullopt;
    return opened;
}

}  // namespace

std::optional<PathWalk::Opened> PathWalk::openToRead(const std::filesystem::path& path) {
    return openToReadBy(path.string(), [&] { return walk(path, true); });
}

std::optional<PathWalk::Opened> PathWalk::openToReadAt(int dir, const std::string& display,
                                                       const std::string& name) {
    return openToReadBy(join(display, name), [&] { return walkAt(dir, name, display, true); });
}

std::vector<std::string> PathWalk::names(int dir, const std::string& display) {
    // A description of its own: the caller's descriptor keeps its offset.
    FileDescriptor fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* stream = fd ? ::fdopendir(fd.get()) : nullptr;
    if (stream == nullptr)
        throwErrno(display, errno);
    // On success the stream owns the descriptor and closedir closes it, so fd must let go. Before
    // this point a failure leaves fd to close it.
    fd.release();
    std::unique_ptr<DIR, int (*)(DIR*)> closing(stream, ::closedir);
    std::vector<std::string> out;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno, cleared before
        // each call, separates the two.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0)
                throwErrno(display, errno);
            return out;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            out.emplace_back(name);
    }
}

void PathWalk::refuseLink(const std::string& element) {
    throw IOException(element + " is a symbolic link that another user made; it is not followed");
}

bool PathWalk::trusted(const struct stat& link) noexcept {
    // Pass the status of the link itself: one taken through the link would give the target's
    // owner.
    return link.st_uid == ::geteuid() || link.st_uid == 0;
}

void PathWalk::throwErrno(const std::string& path, int error) {
    if (error == ENOENT)
        throw FileNotFoundException(path);
    throw IOException(path + ": " + std::strerror(error));
}

}  // namespace tarnwell::ssh
