#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/common/FileDescriptor.h"

namespace tarnwell::ssh {

// Local paths walked one element at a time from a directory already open (the root directory for
// an absolute path) with openat and O_NOFOLLOW, so that nothing reached depends on a name being
// looked up twice: the files of a transfer, the program's state and the folders of its sockets.
// Another local user is an attacker who may own folders that a path names: a symbolic link on the
// way, and the last element where it is followed, is followed only when this process's user or
// root owns it; another user's link fails the walk with IOException "<the element> is a symbolic
// link that another user made; it is not followed", before anything there is opened. At most
// MAX_LINKS links are followed in one walk ("Too many levels of symbolic links" beyond).
class PathWalk {
  public:
    static constexpr int MAX_LINKS = 40;

    // Where a walk ended: an open directory (O_PATH) and the last element's name in it ("." when
    // the path names that directory itself). Nothing at that name is opened or trusted yet.
    struct Place {
        FileDescriptor dir;
        std::string name;
        std::string display;  // the path as given, for messages

        // The last element's status, a link there not followed; nullopt when nothing is there.
        std::optional<struct stat> stat() const;
        // openat of the last element with O_NOFOLLOW and O_CLOEXEC added: -1 and errno on failure.
        int open(int flags, mode_t mode = 0) const;
    };

    // An object opened to be read: a regular file (O_RDONLY, O_NONBLOCK) or a directory
    // (O_RDONLY, O_DIRECTORY), and its status from the descriptor. Anything else is not opened
    // (fd empty); its status says what it is.
    struct Opened {
        FileDescriptor fd;
        struct stat st {};
    };

    // Walks `path` (absolute). With followLast a link as the last element is followed as one on
    // the way is; without, the place is the link's own. Nullopt, errno set, when an element on the
    // way is missing or no directory.
    static std::optional<Place> walk(const std::filesystem::path& path, bool followLast);
    // The same for `relative` (no leading "/" needed) from the open directory `dir`, whose path
    // `display` names.
    static std::optional<Place> walkAt(int dir, std::string_view relative, std::string display,
                                       bool followLast);
    // The folder `path` names (absolute, or relative to the working folder), every element the
    // last too entered as one on the way is: an O_PATH descriptor for the *at calls, so passing a
    // folder needs only its search bit. With `create`, each missing folder of the path itself (not
    // of a link's target) is made with that mode, corrected through its descriptor where the umask
    // took bits; one made here that then turns out not to be ours (another user swapped something
    // in) fails with EEXIST and is not entered. Empty when an element is missing, no folder, or
    // cannot be opened or made: errno says why and `failed`, when given, names that element.
    static FileDescriptor openFolder(const std::filesystem::path& path,
                                     std::optional<mode_t> create = std::nullopt,
                                     std::string* failed = nullptr);

    // The status of what `path` names, links followed (the last one too with followLast);
    // nullopt when nothing is there.
    static std::optional<struct stat> stat(const std::filesystem::path& path, bool followLast);
    // Opens what `path` names, every link followed, with flags (O_NOFOLLOW and O_CLOEXEC added).
    // FileNotFoundException (the path) when nothing is there, IOException otherwise.
    static FileDescriptor open(const std::filesystem::path& path, int flags);
    // What the path, or the entry `name` of the open directory `dir` (whose path `display`
    // names), names, opened to be read; nullopt when nothing is there.
    static std::optional<Opened> openToRead(const std::filesystem::path& path);
    static std::optional<Opened> openToReadAt(int dir, const std::string& display,
                                              const std::string& name);

    // The names in the open directory `dir` ("." and ".." left out), in the order it yields them.
    static std::vector<std::string> names(int dir, const std::string& display);

    // The refusal of another user's link at `element`.
    [[noreturn]] static void refuseLink(const std::string& element);
    // Whether this process may follow a link of that status.
    static bool trusted(const struct stat& link) noexcept;
    // FileNotFoundException (the path) for ENOENT, else IOException "<path>: <reason>".
    [[noreturn]] static void throwErrno(const std::string& path, int error);
};

}  // namespace tarnwell::ssh
