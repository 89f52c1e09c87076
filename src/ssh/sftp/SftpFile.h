#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ssh/sftp/SftpFileAttributes.h"

namespace tarnwell::ssh {

// One remote path with its attributes: a directory entry, an opened file or directory, or a
// listed directory. Holds no handle; stays valid after its session closes. Equal (and hashed)
// by absolute path alone.
class SftpFile {
  public:
    // One trailing "/" is removed (unless the property "tarnwell.disableSlashRemoval" is true);
    // "/" stays "/". The file name is the text after the last "/".
    SftpFile(const std::string& path, SftpFileAttributes attributes,
             std::optional<std::string> longName = std::nullopt);

    const std::string& getFilename() const noexcept { return filename_; }
    const std::string& getAbsolutePath() const noexcept { return absolutePath_; }
    // The server's "ls -l" line (version 3 listings only).
    const std::optional<std::string>& getLongname() const noexcept { return longName_; }
    const SftpFileAttributes& attributes() const noexcept { return attributes_; }
    const SftpFileAttributes& getAttributes() const noexcept { return attributes_; }

    bool operator==(const SftpFile& other) const noexcept {
        return absolutePath_ == other.absolutePath_;
    }
    // 31 + the 31-polynomial hash of the path's UTF-16 code units.
    int32_t hashCode() const noexcept;
    const std::string& toString() const noexcept { return absolutePath_; }

  private:
    std::string filename_;
    std::string absolutePath_;
    std::optional<std::string> longName_;
    SftpFileAttributes attributes_;
};

}  // namespace tarnwell::ssh
