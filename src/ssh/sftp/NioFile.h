#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ssh/sftp/AbstractFile.h"

namespace tarnwell::ssh {

class NioFileFactory;

// One path on this machine. Immutable: the path is made absolute and normalized at
// construction, when the sandbox check also runs once; any thread may use the object.
//
// The path is looked up as PathWalk walks it: a symbolic link on it is followed only when this
// process's user or root owns it, and another user's fails the operation.
//
// With the sandbox on, every operation but getName first checks that the path's canonical
// destination (symbolic links followed, also dangling ones, and for a path that does not exist
// yet, its nearest existing ancestor) lies inside the canonical home directory, compared element
// by element, and throws PermissionDeniedException otherwise. The file system is not locked: it
// may change between the check and the operation.
class NioFile final : public AbstractFile {
  public:
    // Dangling symbolic links followed at most, in a chain, when the destination is worked out.
    static constexpr int MAX_LINK_DEPTH = 32;

    // The text resolved against home.
    NioFile(const std::string& path, std::shared_ptr<const NioFileFactory> factory,
            const std::filesystem::path& home, bool sandbox);
    NioFile(const std::filesystem::path& path, std::shared_ptr<const NioFileFactory> factory,
            const std::filesystem::path& home, bool sandbox);

    bool exists() const override;
    bool isDirectory() const override;
    bool isFile() const override;
    std::int64_t length() const override;
    std::string getName() const override;
    std::string getAbsolutePath() const override;
    std::vector<std::shared_ptr<AbstractFile>> getChildren(std::int32_t max) const override;
    bool createFolder() const override;
    std::unique_ptr<FileInputStream> getInputStream() const override;
    std::unique_ptr<RandomAccessOutputStream> getOutputStream(bool append = false) const override;
    SftpFileAttributes getAttributes() const override;
    std::shared_ptr<AbstractFile> resolveFile(const std::string& child) const override;

    const std::filesystem::path& path() const noexcept { return path_; }
    const std::filesystem::path& home() const noexcept { return home_; }
    bool sandboxed() const noexcept { return sandbox_; }

    bool operator==(const NioFile& other) const noexcept { return path_ == other.path_; }
    std::size_t hashCode() const noexcept;
    std::string toString() const { return path_.string(); }

    // Absolute, "." and ".." removed, no trailing separator (but for the root).
    static std::filesystem::path normalize(const std::filesystem::path& path);

  private:
    void checkSandbox() const;
    std::filesystem::path canonicalHome() const;
    static std::filesystem::path canonicalDestination(const std::filesystem::path& path, int depth);

    std::filesystem::path path_;
    std::filesystem::path home_;
    std::shared_ptr<const NioFileFactory> factory_;
    bool sandbox_;
};

// Files relative to a home directory (the "user.home" property unless the builder names one),
// optionally confined to it.
class NioFileFactory final : public AbstractFileFactory,
                             public std::enable_shared_from_this<NioFileFactory> {
  public:
    class NioFileFactoryBuilder {
      public:
        static NioFileFactoryBuilder create() { return {}; }
        NioFileFactoryBuilder& withHome(std::filesystem::path home) {
            home_ = std::move(home);
            return *this;
        }
        NioFileFactoryBuilder& withSandbox(bool sandbox) {
            sandbox_ = sandbox;
            return *this;
        }
        std::shared_ptr<NioFileFactory> build() const;

      private:
        std::optional<std::filesystem::path> home_;
        bool sandbox_ = false;
    };

    std::shared_ptr<AbstractFile> getFile(const std::string& path) const override;
    std::shared_ptr<NioFile> getNioFile(const std::string& path) const;

    const std::filesystem::path& home() const noexcept { return home_; }
    bool sandbox() const noexcept { return sandbox_; }

  private:
    NioFileFactory(std::filesystem::path home, bool sandbox)
        : home_(NioFile::normalize(home)), sandbox_(sandbox) {}

    std::filesystem::path home_;
    bool sandbox_;
};

using NioFileFactoryBuilder = NioFileFactory::NioFileFactoryBuilder;

}  // namespace tarnwell::ssh
