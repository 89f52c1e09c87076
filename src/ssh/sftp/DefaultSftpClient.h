#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/sftp/AbstractFile.h"
#include "ssh/sftp/SftpChannel.h"
#include "ssh/sftp/SftpClient.h"
#include "ssh/sftp/SftpFileHandle.h"

namespace tarnwell::ssh {

class Connection;
class SshClient;
class SftpClientBuilder;

// The stack's SFTP client: one SftpChannel, a remote working directory and the resolution rule
// that every path argument passes before anything is sent:
//   - a path starting with "/", with the working directory (as whole path segments), with a
//     custom root, or (only on a server whose paths are Windows-style, as its REALPATH of "."
//     shows) with "X:/" or "??\" is taken as it is; any other is appended to the working
//     directory with one "/" between;
//   - one trailing "/" is then removed, never from "/" itself, unless the property
//     "tarnwell.disableSlashRemoval" is true. Nothing else is normalised.
// With an empty working directory relative paths go as they are and the server resolves them.
//
// Each operation is one call for the channel's response time-out (SftpCallScope): all its replies
// come within it, however many requests it makes.
//
// Threads: any operation from any thread at once; the working directory and the closed flag are
// guarded, requests are matched by the channel. Listings and removals hold no lock while they
// wait for the server.
class DefaultSftpClient final : public SftpClient {
  public:
    using Builder = SftpClientBuilder;

    // The rename that replaces an existing target.
    static constexpr std::string_view POSIX_RENAME = "posix-rename@openssh.com";

    // A listing holds at most this many entries; more fails and suggests a filter.
    static constexpr std::size_t MAX_LISTING_ENTRIES = 100000;
    // READDIR replies without an entry in a row before a listing is given up.
    static constexpr int MAX_EMPTY_PAGES = 1000;
    // Directory levels a recursive removal descends.
    static constexpr std::size_t MAX_REMOVE_DEPTH = 1000;
    // Age up to which a long name shows the time of day instead of the year (180 days).
    static constexpr std::int64_t RECENT_MILLIS = 15552000000LL;

    // A client over an open channel (pipes to a local server in tests); the builder is the way
    // onto an SSH connection. Without a local file factory: local files relative to the
    // "user.home" property, no sandbox.
    static std::shared_ptr<DefaultSftpClient> over(
        std::shared_ptr<SftpChannel> channel, std::string remotePath = "",
        std::vector<std::string> customRoots = {},
        std::shared_ptr<AbstractFileFactory> localFiles = nullptr);
    ~DefaultSftpClient() override;

    // ---- SftpClient ----
    void close() override;
    std::string pwd() override;
    void cd(const std::string& dir) override;
    std::string getAbsolutePath(const std::string& path) override;
    std::vector<SftpFile> ls() override;
    std::vector<SftpFile> ls(const std::string& path) override;
    std::vector<SftpFile> ls(const std::string& path, const std::string& filter, bool regexFilter,
                             std::int32_t maximumFiles) override;
    void list(const EntrySink& take) override;
    void list(const std::string& path, const EntrySink& take) override;
    void list(const std::string& path, const std::string& filter, bool regexFilter,
              std::int32_t maximumFiles, const EntrySink& take) override;
    SftpFileAttributes stat(const std::string& path) override;
    SftpFileAttributes statLink(const std::string& path) override;
    void mkdir(const std::string& dir) override;
    void mkdirs(const std::string& path) override;
    void rm(const std::string& path, bool force, bool recurse) override;
    void rmdir(const std::string& path) override;
    void rename(const std::string& oldPath, const std::string& newPath, bool posix) override;
    void symlink(const std::string& target, const std::string& linkPath) override;
    void chmod(const PosixPermissions& permissions, const std::string& path) override;
    void chown(const std::string& owner, const std::string& path) override;
    void chown(const std::string& owner, const std::string& group,
               const std::string& path) override;
    std::shared_ptr<SftpHandle> openFile(const std::string& path, std::int32_t flags) override;

    // ---- The rest of the client ----
    // Plain rename with the client's target rules (an existing directory receives the entry).
    void rename(const std::string& oldPath, const std::string& newPath);
    // A link at linkPath whose target is stored exactly as given.
    void relativeSymlink(const std::string& target, const std::string& linkPath);
    void quit() { close(); }

    // The path as the rule above resolves it; SshException "The SFTP connection has been
    // closed" (reason 2) once the channel is closing.
    std::string resolveRemotePath(const std::string& path);
    bool isWindowsRoot(const std::string& path);
    bool startsWithCustomRoot(const std::string& path) const;
    void verifyConnection() const;
    std::string currentDirectory() const;

    const std::shared_ptr<SftpChannel>& getSubsystemChannel() const noexcept { return channel_; }
    // The local side: the factory of local files and the local working directory, its home
    // (fixed at construction; nothing here reads or changes it).
    const std::shared_ptr<AbstractFileFactory>& getLocalFileFactory() const noexcept {
        return localFiles_;
    }
    const std::shared_ptr<AbstractFile>& lcwd() const noexcept { return lcwd_; }

    // The ls -l style line "%9s %d %-9s %-9s %10d %12s %s" of the attributes and name.
    static std::string formatLongname(const SftpFileAttributes& attributes,
                                      const std::string& name);
    // "MMM dd HH:mm" within RECENT_MILLIS of now (and in the future), else "MMM dd  yyyy", in
    // the local time zone; "" without a time.
    static std::string getModTimeString(const std::optional<SftpTime>& time);

  private:
    friend class SftpClientBuilder;
    DefaultSftpClient(std::shared_ptr<SftpChannel> channel, std::string remotePath,
                      std::vector<std::string> customRoots,
                      std::shared_ptr<AbstractFileFactory> localFiles);

    // Every entry of the resolved directory, bounded as the constants say.
    std::vector<SftpFile> listResolved(const std::string& resolved);
    void listResolved(const std::string& resolved, const EntrySink& take);
    // Hands the entries of the open handle's pages that accept keeps to take, until the end,
    // until at least `maximum` were kept after a page (0: no maximum), or until take says stop.
    template <class Accept>
    void readPages(SftpFileHandle& handle, const std::string& path, std::int32_t maximum,
                   Accept&& accept, const EntrySink& take);
    void removeTree(const std::string& resolved, bool recurse);
    void chownResolved(const std::string& owner, const std::optional<std::string>& group,
                       const std::string& path);
    bool windowsServer();
    // The permission word of a STAT, file-type, set-id and sticky bits included (the attribute
    // reader keeps only the nine access bits).
    std::optional<uint32_t> modeWord(const std::string& resolved);

    std::shared_ptr<SftpChannel> channel_;
    std::shared_ptr<AbstractFileFactory> localFiles_;
    std::shared_ptr<AbstractFile> lcwd_;
    const std::vector<std::string> customRoots_;
    const std::int32_t transferMode_ = 1;
    mutable std::mutex lock_;  // cwd_, windowsServer_
    std::string cwd_;
    std::optional<bool> windowsServer_;
};

// Builds a DefaultSftpClient on an authenticated connection. Every setter returns the builder.
class SftpClientBuilder {
  public:
    static SftpClientBuilder create() { return SftpClientBuilder(); }

    // IllegalStateException "Not connected." when the connection is closed or closing.
    SftpClientBuilder& withConnection(std::shared_ptr<Connection> connection);
    // The connection of a client of this stack (IllegalStateException "Not connected." too).
    SftpClientBuilder& withClient(SshClient& client);
    // The initial working directory, exactly as given.
    SftpClientBuilder& withRemotePath(std::string path);
    SftpClientBuilder& withCharset(std::string charset);
    SftpClientBuilder& withCustomRoots(std::vector<std::string> roots);
    // The local side: a factory of its own, or (without one) a plain local factory whose home
    // is this folder rather than the "user.home" property.
    SftpClientBuilder& withLocalFileFactory(std::shared_ptr<AbstractFileFactory> factory);
    SftpClientBuilder& withLocalHome(std::filesystem::path home);

    // Makes the local file factory, then opens the channel (session, subsystem, negotiation)
    // and makes the client, its local working directory the factory's home. Any failure
    // leaves no channel open: IllegalStateException "Either an existing connection or an
    // existing client must be provided." without a connection, else the channel's failure, or
    // the local home's (a sandbox refusal, an unreadable folder).
    std::shared_ptr<DefaultSftpClient> build();

  private:
    std::shared_ptr<Connection> connection_;
    std::optional<std::string> remotePath_;
    std::optional<std::string> charset_;
    std::vector<std::string> customRoots_;
    std::shared_ptr<AbstractFileFactory> localFiles_;
    std::optional<std::filesystem::path> localHome_;
};

}  // namespace tarnwell::ssh
