#include "ssh/sftp/ScpClient.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "ssh/common/Log.h"
#include "ssh/common/PathWalk.h"
#include "ssh/common/SshException.h"
#include "ssh/sftp/GlobMatcher.h"
#include "ssh/sftp/ScpEngineIO.h"

namespace tarnwell::ssh {

namespace {

constexpr std::int32_t ALL_ENTRIES = std::numeric_limits<std::int32_t>::max();
// How long a failed copy waits for the exit status of a remote program that ended early.
constexpr int DIAGNOSIS_WAIT_MS = 2000;

using Fd = FileDescriptor;

[[noreturn]] void throwErrno(const std::string& what, int error) {
    throw IOException(what + ": " + std::strerror(error));
}

// A name for messages: line breaks and other controls shown as escapes.
std::string printable(std::string_view name) {
    std::string out;
    for (unsigned char c : name) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            static constexpr char HEX[] = "0123456789abcdef";
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The failure of a copy: its own message, or its cause's, and the remote program's account.
// Call from the handler of an IOException.
SshException copyFailure(const IOException& e, const std::string& prefix, ScpEngineIO& engine) {
    const bool endedEarly = dynamic_cast<const EOFException*>(&e) != nullptr;
    const std::string diagnosis = endedEarly ? engine.remoteDiagnosis(DIAGNOSIS_WAIT_MS) : "";
    engine.close(false);
    return SshException(prefix + e.what() + diagnosis, SshException::UNEXPECTED_TERMINATION,
                        std::current_exception());
}

// After a complete transfer: the remote program's own verdict.
void checkExitStatus(ScpEngineIO& engine) {
    const std::int32_t status = engine.exitStatus();
    if (status == ScpChannel::NO_EXIT_STATUS || status == 0)
        return;
    const std::string tail = engine.stderrLines();
    throw SshException("The remote scp exited with status " + std::to_string(status) +
                           (tail.empty() ? "" : ": " + tail),
                       SshException::UNEXPECTED_TERMINATION);
}

// Runs the rest of a transfer; closes the engine, at once after a failure, and checks the
// remote program's verdict after success.
template <class Body>
void finish(ScpEngineIO& engine, Body&& body) {
    try {
        body();
    } catch (const IOException& e) {
        throw copyFailure(e, "", engine);
    } catch (...) {
        engine.close(false);
        throw;
    }
    engine.close(true);
    checkExitStatus(engine);
}

// What the remote source may send at the top: the one entry named by the last element of the
// path asked for, or, when that element holds glob characters for the remote shell, any number
// of entries whose names match it.
class TopNames {
  public:
    explicit TopNames(std::string_view remotePath) : name_(ScpEngineIO::remoteName(remotePath)) {
        if (auto pattern = ScpEngineIO::remoteNamePattern(remotePath)) {
            // As the shell expands a glob: a leading dot is matched only by a literal one, so
            // "*", "?" or a set never stand for a dotfile such as .ssh or .bashrc.
            dotNames_ = pattern->starts_with('.');
            try {
                matcher_.emplace(*pattern, true);
            } catch (const std::exception& e) {
                throw SshException(
                    "The remote path's last element is no valid pattern: " + std::string(e.what()),
                    SshException::UNEXPECTED_TERMINATION);
            }
        }
    }
    bool several() const noexcept { return matcher_.has_value(); }
    void check(const std::string& received) const {
        if (matcher_) {
            if ((received.starts_with('.') && !dotNames_) || !matcher_->matches(received)) {
                throw IOException("The remote scp sent \"" + printable(received) +
                                  "\", which does not match \"" + printable(name_) + "\"");
            }
        } else if (received != name_) {
            throw IOException("The remote scp sent \"" + printable(received) + "\" when \"" +
                              printable(name_) + "\" was asked for");
        }
    }

  private:
    std::string name_;
    std::optional<GlobMatcher> matcher_;
    bool dotNames_ = false;
};

void checkReceivedName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        throw IOException("SCP received an invalid file name \"" + printable(name) + "\"");
    }
}

void checkSentName(const std::string& name, const std::string& path) {
    if (name.empty()) {
        throw IOException(path + " has no name that SCP could send");
    }
    if (name.find_first_of("\r\n") != std::string::npos) {
        throw IOException("The local name \"" + printable(name) +
                          "\" holds a line break, which SCP cannot send");
    }
}

// Digits only, no sign, at most 2^63 - 1.
std::int64_t parseLength(const std::string& text) {
    if (text.empty() || text.size() > 19) {
        throw IOException("SCP received an invalid file length \"" + printable(text) + "\"");
    }
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9' ||
            value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
            throw IOException("SCP received an invalid file length \"" + printable(text) + "\"");
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// One to four octal digits; only the permission bits are kept.
mode_t parseMode(const std::string& text) {
    if (text.empty() || text.size() > 4 ||
        text.find_first_not_of("01234567") != std::string::npos) {
        throw IOException("SCP received an invalid file mode \"" + printable(text) + "\"");
    }
    return static_cast<mode_t>(std::stoi(text, nullptr, 8)) & 0777;
}

// The mode field of a C or D line: the permission bits of the source.
std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 0777));
    return text;
}

// "T<mtime> <usec> <atime> <usec>", decimal fields.
void checkTimes(const std::string& line) {
    std::size_t fields = 0;
    std::size_t digits = 0;
    for (std::size_t i = 1; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == ' ') {
            if (digits == 0 || digits > 20)
                fields = 99;
            ++fields;
            digits = 0;
        } else if (line[i] >= '0' && line[i] <= '9') {
            ++digits;
        } else {
            fields = 99;
        }
    }
    if (fields != 4) {
        throw IOException("SCP received an invalid time directive \"" + printable(line) + "\"");
    }
}

// Where a download lands: the target itself when it is a directory, else its parent, the received
// file then taking the target's name (and replacing what is there, a link of ours included). The
// walk follows no other user's link on the way, nor as the target: another user who can write a
// folder the path names could otherwise send the copy anywhere the caller may write. A target that
// is our own link to a directory is followed.
struct DownloadTarget {
    Fd fd;
    bool isDirectory;
};

DownloadTarget openDownloadTarget(const NioFile& target) {
    const std::string path = target.getAbsolutePath();
    auto place = PathWalk::walk(target.path(), false);
    if (!place)
        throwErrno(path, errno);
    auto followed =
        PathWalk::walkAt(place->dir.get(), place->name, target.path().parent_path().string(), true);
    // Only located: the *at calls need the folder's write and search bits, not its read bit.
    const int dir = followed ? followed->open(O_PATH | O_DIRECTORY) : -1;
    if (dir >= 0)
        return {Fd(dir), true};
    if (errno != ENOENT && errno != ENOTDIR)
        throwErrno(path, errno);
    return {std::move(place->dir), false};
}

// An existing entry a received one would land on: another user's link there is refused, as on
// every element of a local path, though it would be replaced rather than followed.
void refuseForeignLink(const struct stat& st, const std::string& display) {
    if (S_ISLNK(st.st_mode) && !PathWalk::trusted(st))
        PathWalk::refuseLink(display);
}

// A new file in the directory, created exclusively under a random name with the mode (less the
// umask) that it keeps.
std::pair<Fd, std::string> createTemporary(int dirFd, const std::string& display, mode_t mode) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char random[6];
        if (RAND_bytes(random, sizeof random) != 1) {
            throw IOException(std::string("No random bytes for a temporary file name"));
        }
        std::string name = ".tarnwell-scp-";
        static constexpr char HEX[] = "0123456789abcdef";
        for (unsigned char b : random) {
            name += HEX[b >> 4];
            name += HEX[b & 0xf];
        }
        name += ".part";
        const int fd = ::openat(dirFd, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0)
            return {Fd(fd), name};
        if (errno != EEXIST)
            throwErrno(display, errno);
    }
    throw IOException("No temporary file could be created for " + display);
}

// One local entry of an upload, opened: what goes out is what its descriptor shows.
struct LocalEntry {
    PathWalk::Opened opened;
    std::string name;
    std::string display;
};

// The protocol side of one transfer: which directives go out or are expected, in which order.
class ScpEngine : public ScpEngineIO {
  public:
    ScpEngine(std::unique_ptr<ScpChannel> channel, std::string command,
              const ScpClient::Settings& settings)
        : ScpEngineIO(std::move(channel), std::move(command), settings.inactivityTimeout),
          maxDepth_(settings.maxDepth) {}

    // ---- Upload ----
    void writeFileToRemote(LocalEntry& entry) { walkUpload(this, entry, 0, maxDepth_); }

    // Goes through what an upload of `entry` sends, in the order it goes out: the entries of a
    // directory are opened from its descriptor, each link among them judged as on a path. Without
    // an engine it only checks, so that a refusal comes before anything is read or sent.
    static void walkUpload(ScpEngine* engine, LocalEntry& entry, int depth, int maxDepth) {
        const mode_t mode = entry.opened.st.st_mode;
        if (!S_ISDIR(mode) && !S_ISREG(mode)) {
            throw SshException(entry.name + " not valid for SCP",
                               SshException::UNEXPECTED_TERMINATION);
        }
        checkSentName(entry.name, entry.display);
        if (S_ISREG(mode)) {
            if (engine)
                engine->sendFile(entry);
            return;
        }
        if (depth > maxDepth) {
            throw IOException(entry.display + " lies more than " + std::to_string(maxDepth) +
                              " directory levels deep");
        }
        if (engine) {
            engine->writeLine("D" + modeText(mode) + " 0 " + entry.name);
            engine->waitForResponse();
        }
        const int dir = entry.opened.fd.get();
        for (const auto& name : PathWalk::names(dir, entry.display)) {
            const std::string display = entry.display + "/" + name;
            auto opened = PathWalk::openToReadAt(dir, entry.display, name);
            if (!opened)
                throw IOException(display + " no longer exists");
            LocalEntry child{std::move(*opened), name, display};
            walkUpload(engine, child, depth + 1, maxDepth);
        }
        if (engine) {
            engine->writeLine("E");
            engine->waitForResponse();
        }
    }

    // ---- Download ----
    // target: the local path; its descriptor (an existing directory) or its parent's.
    void readFromRemote(const NioFile& target, DownloadTarget top, bool allowDirectories,
                        const TopNames& expected) {
        const Fd topFd = std::move(top.fd);
        const bool targetIsDirectory = top.isDirectory;
        const std::string targetPath = target.getAbsolutePath();

        struct Level {
            Fd fd;
            std::string path;
            std::optional<mode_t> narrowTo;  // the received mode, for a folder made here
        };
        std::vector<Level> levels;
        bool topDone = false;
        std::array<std::string, 3> fields;

        writeAck();
        for (;;) {
            if (endOfStream()) {
                if (levels.empty() && topDone)
                    return;
                if (!levels.empty()) {
                    throw EOFException("The remote scp ended inside the directory " +
                                       levels.back().path);
                }
                throw EOFException(std::string("SCP returned unexpected EOF"));
            }
            const std::string line = readString();
            if (Log::isInfoEnabled())
                Log::info("SCP returned {}", printable(line));
            const char kind = line[0];
            if (kind == 'E' && line.size() == 1) {
                if (levels.empty())
                    throw IOException(std::string("SCP received 'E' outside a directory"));
                leaveDirectory(levels.back().fd.get(), levels.back().narrowTo, levels.back().path);
                levels.pop_back();
                writeAck();
                topDone = levels.empty();
                continue;
            }
            if (kind == 'T') {
                checkTimes(line);
                writeAck();
                continue;
            }
            if (kind != 'C' && kind != 'D') {
                if (Log::isErrorEnabled())
                    Log::error("Unexpected command {}", printable(line));
                writeError("Unexpected cmd: " + line);
                throw IOException("SCP unexpected cmd: " + printable(line));
            }
            parseCommand(line, fields);
            const std::string& name = fields[2];
            checkReceivedName(name);
            if (levels.empty()) {
                if (topDone && !expected.several()) {
                    throw IOException("The remote scp sent more than the one entry asked for: " +
                                      printable(name));
                }
                if (topDone && !targetIsDirectory) {
                    throw IOException("The remote scp sent more than one entry for " + targetPath +
                                      ", which is no directory: " + printable(name));
                }
                expected.check(name);
            }
            // Where the entry lands: inside the current directory, inside an existing target
            // directory, or as the target itself.
            int dirFd;
            std::string entryName;
            std::string display;
            if (!levels.empty()) {
                dirFd = levels.back().fd.get();
                entryName = name;
                display = levels.back().path + "/" + name;
            } else if (targetIsDirectory) {
                dirFd = topFd.get();
                entryName = name;
                display = (targetPath == "/" ? "" : targetPath) + "/" + name;
            } else {
                dirFd = topFd.get();
                entryName = target.getName();
                display = targetPath;
            }
            if (kind == 'D') {
                if (!allowDirectories) {
                    throw IOException(std::string(
                        "Unexpected 'D' directive received from remote during file request"));
                }
                if (static_cast<int>(levels.size()) >= maxDepth_) {
                    throw IOException("The remote tree is deeper than " +
                                      std::to_string(maxDepth_) + " directory levels");
                }
                const mode_t mode = parseMode(fields[0]);
                std::optional<mode_t> narrowTo;
                Fd entered = enterDirectory(dirFd, entryName, display, mode, narrowTo);
                levels.push_back({std::move(entered), display, narrowTo});
                writeAck();
                continue;
            }
            const mode_t mode = parseMode(fields[0]);
            receiveFile(dirFd, entryName, display, parseLength(fields[1]), mode);
            if (levels.empty())
                topDone = true;
        }
    }

  private:
    bool endOfStream() { return !hasInput(); }

    // Opens the received directory, made with the received mode when missing. Its owner may
    // write it until its end: a mode without those bits is applied then (narrowTo).
    Fd enterDirectory(int dirFd, const std::string& name, const std::string& display, mode_t mode,
                      std::optional<mode_t>& narrowTo) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            refuseForeignLink(st, display);
            if (!S_ISDIR(st.st_mode)) {
                writeError("Invalid target " + name + ", must be a directory");
                throw IOException("Invalid target " + display + ", must be a directory");
            }
        } else if (errno != ENOENT || ::mkdirat(dirFd, name.c_str(), mode | S_IRWXU) != 0) {
            writeError("Could not create directory: " + name);
            throw IOException("Could not create directory: " + display + ": " +
                              std::strerror(errno));
        } else if ((mode & S_IRWXU) != S_IRWXU) {
            narrowTo = mode;
        }
        const int fd = ::openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            throwErrno(display, errno);
        return Fd(fd);
    }

    // The owner's bits the received mode lacks come off once the directory is complete; what the
    // umask took stays off.
    static void leaveDirectory(int fd, std::optional<mode_t> narrowTo, const std::string& display) {
        if (!narrowTo)
            return;
        struct stat st {};
        if (::fstat(fd, &st) != 0 ||
            changeMode(fd, (st.st_mode & 0777) & ~(S_IRWXU & ~*narrowTo)) != 0) {
            throwErrno(display, errno);
        }
    }

    // The file arrives in a temporary file made with the received mode, less the umask, that
    // replaces the target once complete: a file replaced ends with that mode, never wider, whatever
    // the one it replaced had.
    void receiveFile(int dirFd, const std::string& name, const std::string& display,
                     std::int64_t length, mode_t mode) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            refuseForeignLink(st, display);
            if (S_ISDIR(st.st_mode))
                throw IOException(display + " is a directory");
            if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
                throw IOException(display + " is not a regular file");
            }
        } else if (errno != ENOENT) {
            throwErrno(display, errno);
        }
        auto [fd, temporary] = createTemporary(dirFd, display, mode);
        try {
            writeAck();
            RandomAccessOutputStream out(fd.release());
            readCompleteFile(out, length);
            waitForResponse();
            if (::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) {
                throwErrno(display, errno);
            }
        } catch (...) {
            ::unlinkat(dirFd, temporary.c_str(), 0);
            throw;
        }
        writeAck();
    }

    void sendFile(LocalEntry& entry) {
        const auto length = static_cast<std::int64_t>(entry.opened.st.st_size);
        FileInputStream in(entry.opened.fd.release());
        writeLine("C" + modeText(entry.opened.st.st_mode) + " " + std::to_string(length) + " " +
                  entry.name);
        waitForResponse();
        writeCompleteFile(in, length);
        writeAck();
        waitForResponse();
    }

    const int maxDepth_;
};

}  // namespace

ScpClient::ScpClient(ScpChannelOpener opener) : ScpClient(std::move(opener), Settings{}) {}

ScpClient::ScpClient(ScpChannelOpener opener, Settings settings)
    : opener_(std::move(opener)), settings_(std::move(settings)) {
    if (!settings_.files)
        settings_.files = NioFileFactoryBuilder::create().build();
    home_ = settings_.files->getNioFile("");
}

std::vector<std::string> ScpClient::matchFileNamesWithPattern(
    const std::vector<std::shared_ptr<AbstractFile>>& entries, const std::string& pattern) {
    // POSIX names are case-sensitive, and so is the match.
    const GlobMatcher matcher(pattern, true);
    std::vector<std::string> matches;
    for (const auto& entry : entries) {
        if (matcher.matches(entry->getName()))
            matches.push_back(entry->getAbsolutePath());
    }
    return matches;
}

void ScpClient::put(const std::string& localPathOrPattern, const std::string& remotePath,
                    bool recursive) {
    // An entry that exists as written is itself, whatever characters its name holds.
    if (home_->resolveFile(localPathOrPattern)->exists()) {
        putFile(localPathOrPattern, remotePath, recursive);
        return;
    }
    const auto slash = localPathOrPattern.rfind('/');
    const std::string directory =
        slash == std::string::npos ? std::string() : localPathOrPattern.substr(0, slash + 1);
    const std::string namePattern =
        slash == std::string::npos ? localPathOrPattern : localPathOrPattern.substr(slash + 1);
    if (!GlobMatcher::hasWildcards(namePattern)) {
        putFile(localPathOrPattern, remotePath, recursive);
        return;
    }
    auto matches = matchFileNamesWithPattern(
        home_->resolveFile(directory)->getChildren(ALL_ENTRIES), namePattern);
    if (matches.empty()) {
        throw SshException("No local file matches " + localPathOrPattern,
                           SshException::UNEXPECTED_TERMINATION);
    }
    put(matches, remotePath, recursive, matches.size() > 1);
}

namespace {

// What is done on the local side before a copy starts; its I/O errors (another user's link, a
// name that cannot be sent) fail the copy as the copy's own do.
template <class Body>
auto beforeCopy(Body&& body) {
    try {
        return body();
    } catch (const SshException&) {
        throw;
    } catch (const IOException& e) {
        throw SshException(e.what(), SshException::UNEXPECTED_TERMINATION,
                           std::current_exception());
    }
}

// The local path of an upload, opened, and all that it would send checked; nothing is read yet.
LocalEntry openUpload(const NioFile& home, const std::string& localPath, bool recursive,
                      int maxDepth) {
    return beforeCopy([&] {
        auto file = std::dynamic_pointer_cast<NioFile>(home.resolveFile(localPath));
        auto refuse = [&](const char* why) {
            throw SshException(localPath + why, SshException::UNEXPECTED_TERMINATION);
        };
        auto opened = PathWalk::openToRead(file->path());
        if (!opened)
            refuse(" does not exist");
        const mode_t mode = opened->st.st_mode;
        if (!S_ISDIR(mode) && !S_ISREG(mode))
            refuse(" is not a regular file or directory");
        if (S_ISDIR(mode) && !recursive)
            refuse(" is a directory, use recursive mode");
        LocalEntry entry{std::move(*opened), file->getName(), file->getAbsolutePath()};
        ScpEngine::walkUpload(nullptr, entry, 0, maxDepth);
        return entry;
    });
}

}  // namespace

void ScpClient::put(const std::vector<std::string>& localPaths, const std::string& remotePath,
                    bool recursive, bool targetMustBeDirectory) {
    // Every path checked before the first is sent.
    for (const auto& path : localPaths)
        openUpload(*home_, path, recursive, settings_.maxDepth);
    for (const auto& path : localPaths) {
        putFile(path, remotePath, recursive, targetMustBeDirectory);
    }
}

namespace {

// Starts the remote command on a channel of its own. A channel the server closes before it
// answers the exec request has run nothing (dropbear does this to a fresh session when an
// earlier child of the same connection exits), so that start is tried once more on a new one.
ScpEngine& startEngine(std::optional<ScpEngine>& engine, const ScpChannelOpener& open,
                       const ScpClient::Settings& settings, const std::string& command) {
    for (int attempt = 1;; ++attempt) {
        auto channel = open(settings.openTimeoutMs);
        try {
            return engine.emplace(std::move(channel), command, settings);
        } catch (const SshException& e) {
            if (attempt >= 2 || e.getReason() != SshException::UNEXPECTED_TERMINATION)
                throw;
            Log::debug("Retrying {} on a new channel", command);
        }
    }
}

}  // namespace

void ScpClient::putFile(const std::string& localPath, const std::string& remotePath, bool recursive,
                        bool targetMustBeDirectory) {
    LocalEntry entry = openUpload(*home_, localPath, recursive, settings_.maxDepth);
    const std::string remote = remotePath.empty() ? std::string(".") : remotePath;
    std::optional<ScpEngine> started;
    ScpEngine& engine =
        startEngine(started, opener_, settings_,
                    ScpEngineIO::uploadCommand(remote, recursive, targetMustBeDirectory));
    try {
        engine.waitForResponse();
    } catch (const IOException& e) {
        throw copyFailure(e, "localfile=" + localPath + " remotefile=" + remote + ": ", engine);
    }
    finish(engine, [&] {
        engine.writeFileToRemote(entry);
        // Every answer came, yet not all was sent: never report that as a copy.
        if (engine.writeFailure())
            std::rethrow_exception(engine.writeFailure());
    });
}

void ScpClient::get(const std::string& localPath, const std::string& remotePath, bool recursive) {
    const std::string local = localPath.empty() ? std::string(".") : localPath;
    const TopNames expected(remotePath);
    std::shared_ptr<NioFile> target;
    DownloadTarget top = beforeCopy([&] {
        target = std::dynamic_pointer_cast<NioFile>(home_->resolveFile(local));
        if (target->exists() && !target->isFile() && !target->isDirectory()) {
            throw SshException(local + " is not a regular file or directory",
                               SshException::UNEXPECTED_TERMINATION);
        }
        return openDownloadTarget(*target);
    });
    std::optional<ScpEngine> started;
    ScpEngine& engine = startEngine(started, opener_, settings_,
                                    ScpEngineIO::downloadCommand(remotePath, recursive));
    finish(engine, [&] { engine.readFromRemote(*target, std::move(top), recursive, expected); });
}

}  // namespace tarnwell::ssh
