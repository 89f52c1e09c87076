#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ssh/sftp/NioFile.h"
#include "ssh/sftp/ScpChannel.h"

namespace tarnwell::ssh {

// Copies files and directory trees between this machine and the remote host by running the
// remote scp program on an exec channel: put uploads (remote sink), get downloads (remote
// source). Every call opens its own channel, runs one engine on it and closes it before it
// returns; the client keeps nothing between calls, so calls may run on several threads at once.
//
// Local paths that are not absolute are taken relative to the file factory's home directory
// (the user's home by default). Remote paths are passed to the remote program as one quoted
// argument (see ScpEngineIO) but for the glob characters of their last element, which the remote
// shell expands.
//
// Failures are SshException reason 6 (UNEXPECTED_TERMINATION) whose message is the failure's
// own text, with the remote program's exit status and last lines of standard error added where
// it ended early; the underlying IOException is the cause. Channel-open failures pass through
// unchanged, and so do I/O errors of the local side outside a transfer (listing the directory
// of a pattern).
//
// Safety of downloads: every name the source sends is checked (not empty, ".", "..", and without
// "/" or NUL); one entry comes, carrying the last element of the requested remote path, or,
// when that element holds glob characters, entries whose names match it as the remote shell
// matches (a leading dot only by a literal one; several only into an existing local directory);
// directories are opened from their parent's descriptor without following links and files are
// received into a temporary file in their directory that replaces the target only once its data
// and trailing acknowledgement arrived.
//
// Local paths, either way, are walked as PathWalk walks them: a symbolic link that another
// user made, on any element of the path, among the matches of a glob or in a tree, fails the copy
// before anything is read or written; our own links and root's are followed. Local files are
// opened without waiting and judged by the opened file: an upload sends only regular files and
// directories, whatever the path names by the time it is opened.
//
// Modes: an upload sends each file's and folder's permission bits; a download makes files and
// folders with the received bits less the umask, and a file it replaces ends with those too.
class ScpClient {
  public:
    struct Settings {
        // No byte moved either way for this long fails the copy and closes its channel.
        std::chrono::milliseconds inactivityTimeout{60000};
        int openTimeoutMs = 30000;
        // Directory levels below the copied entry, either way.
        int maxDepth = 100;
        // Null: the default factory (the "user.home" property, no sandbox).
        std::shared_ptr<NioFileFactory> files;
    };

    explicit ScpClient(ScpChannelOpener opener);
    ScpClient(ScpChannelOpener opener, Settings settings);

    // Uploads the local path, or when its last element holds wildcards and no such entry exists,
    // every entry of its directory whose name matches that glob (case-sensitive), each on its own
    // channel once all of them were checked; several matches need a directory as the remote
    // target. No match: "No local file matches <pattern>".
    void put(const std::string& localPathOrPattern, const std::string& remotePath, bool recursive);
    // Uploads each path in turn, stopping at the first failure.
    void put(const std::vector<std::string>& localPaths, const std::string& remotePath,
             bool recursive, bool targetMustBeDirectory);
    // Uploads one file, or one directory tree when recursive.
    void putFile(const std::string& localPath, const std::string& remotePath, bool recursive,
                 bool targetMustBeDirectory = false);
    // Downloads the remote path (a file, or a tree when recursive; every match of a glob in its
    // last element) into the local path: into it when it is an existing directory, else as it.
    void get(const std::string& localPath, const std::string& remotePath, bool recursive);

    // The absolute paths of the entries whose names match the glob, in the entries' order.
    static std::vector<std::string> matchFileNamesWithPattern(
        const std::vector<std::shared_ptr<AbstractFile>>& entries, const std::string& pattern);

    const Settings& settings() const noexcept { return settings_; }

  private:
    ScpChannelOpener opener_;
    Settings settings_;
    std::shared_ptr<NioFile> home_;
};

}  // namespace tarnwell::ssh
