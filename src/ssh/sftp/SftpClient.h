#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ssh/sftp/PosixPermissions.h"
#include "ssh/sftp/SftpFile.h"
#include "ssh/sftp/SftpFileAttributes.h"
#include "ssh/sftp/SftpHandle.h"

namespace tarnwell::ssh {

// An SFTP session over one session channel, with a remote working directory against which
// every path argument is resolved before anything is sent. The stack's client
// (`DefaultSftpClient`) implements it; tests give fakes.
//
// Failures: `SftpStatusException` for a server's refusal and the client's own refusals in SFTP
// terms, `SshException` (reason 2 once the channel is closing, before anything is sent),
// I/O errors for malformed replies. Any thread may call any operation at once.
class SftpClient {
  public:
    virtual ~SftpClient() = default;

    // Closes the SFTP subsystem channel. An SSH failure surfaces as an I/O error.
    virtual void close() = 0;

    // The server's canonical form of the working directory.
    virtual std::string pwd() = 0;
    // Makes the canonical form of dir the working directory after checking it is a directory
    // (an empty dir: the server's default directory).
    virtual void cd(const std::string& dir) = 0;
    // The server's canonical form of the resolved path.
    virtual std::string getAbsolutePath(const std::string& path) = 0;

    // Every entry of the working directory, or of path, in the server's order.
    virtual std::vector<SftpFile> ls() = 0;
    virtual std::vector<SftpFile> ls(const std::string& path) = 0;
    // The entries whose names match a glob or (regexFilter) a regular expression, read one page
    // at a time until at least maximumFiles were collected (0: no limit).
    virtual std::vector<SftpFile> ls(const std::string& path, const std::string& filter,
                                     bool regexFilter, std::int32_t maximumFiles) = 0;

    // Takes one entry of a listing; false ends the listing there.
    using EntrySink = std::function<bool(SftpFile&&)>;
    // The three listings entry by entry instead of collected: each entry goes to `take` in
    // order as its reply arrives, and once `take` returns false nothing more is read and the
    // directory is closed. These forms over the collecting ones serve clients with nothing
    // better.
    virtual void list(const EntrySink& take) { feed(ls(), take); }
    virtual void list(const std::string& path, const EntrySink& take) { feed(ls(path), take); }
    virtual void list(const std::string& path, const std::string& filter, bool regexFilter,
                      std::int32_t maximumFiles, const EntrySink& take) {
        feed(ls(path, filter, regexFilter, maximumFiles), take);
    }

    // Attributes following symbolic links (stat) or of the final link itself (statLink).
    virtual SftpFileAttributes stat(const std::string& path) = 0;
    virtual SftpFileAttributes statLink(const std::string& path) = 0;

    virtual void mkdir(const std::string& dir) = 0;
    virtual void mkdirs(const std::string& path) = 0;
    virtual void rm(const std::string& path, bool force, bool recurse) = 0;
    virtual void rmdir(const std::string& path) = 0;
    virtual void rename(const std::string& oldPath, const std::string& newPath, bool posix) = 0;
    // A link at linkPath pointing to the resolved target.
    virtual void symlink(const std::string& target, const std::string& linkPath) = 0;
    virtual void chmod(const PosixPermissions& permissions, const std::string& path) = 0;
    virtual void chown(const std::string& owner, const std::string& path) = 0;
    virtual void chown(const std::string& owner, const std::string& group,
                       const std::string& path) = 0;

    // Opens the resolved path with version-3 open flags (read 0x01, write 0x02, append 0x04,
    // create 0x08, truncate 0x10, exclusive 0x20).
    virtual std::shared_ptr<SftpHandle> openFile(const std::string& path, std::int32_t flags) = 0;

  private:
    static void feed(std::vector<SftpFile>&& files, const EntrySink& take) {
        for (auto& file : files) {
            if (!take(std::move(file)))
                return;
        }
    }
};

}  // namespace tarnwell::ssh
