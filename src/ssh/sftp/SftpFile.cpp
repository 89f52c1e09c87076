/*
 * Splits a remote path into the absolute path and file name that a listing entry exposes, and
 * computes a hash from that path alone, in keeping with equality.
 */
#include "ssh/sftp/SftpFile.h"

#include "ssh/common/Properties.h"

namespace tarnwell::ssh {

SftpFile::SftpFile(const std::string& path, SftpFileAttributes attributes,
                   std::optional<std::string> longName)
    : longName_(std::move(longName)), attributes_(std::move(attributes)) {
    // Handled first, because removing the trailing slash would leave an empty path.
    if (path == "/") {
        filename_ = absolutePath_ = "/";
        return;
    }
    std::string p = path;
    // "/home/a/" becomes "/home/a" with file name "a". With the property set, the slash stays and
    // the file name is empty.
    if (!p.empty() && p.back() == '/' && !Properties::isTrue("tarnwell.disableSlashRemoval")) {
        p.pop_back();
    }
    const auto slash = p.rfind('/');
    filename_ = slash == std::string::npos ? p : p.substr(slash + 1);
    // Moved last, since the file name is cut from p.
    absolutePath_ = std::move(p);
}

int32_t SftpFile::hashCode() const noexcept {
    // The 31-polynomial over UTF-16 code units, so equal paths hash alike across programs.
    uint32_t h = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(absolutePath_.data());
    const size_t n = absolutePath_.size();
    for (size_t i = 0; i < n;) {
        uint32_t cp = s[i];
        size_t len = 1;
        // The bounds tests keep a truncated sequence from reading past the end.
        if (cp >= 0xF0 && i + 3 < n) {
            cp = ((cp & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
                 (s[i + 3] & 0x3F);
            len = 4;
        } else if (cp >= 0xE0 && i + 2 < n) {
            cp = ((cp & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            len = 3;
        } else if (cp >= 0xC0 && i + 1 < n) {
            cp = ((cp & 0x1F) << 6) | (s[i + 1] & 0x3F);
            len = 2;
        }
        i += len;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 and is hashed as the surrogates 0xD83D and 0xDE00.
            cp -= 0x10000;
            h = 31 * h + (0xD800 + (cp >> 10));
            h = 31 * h + (0xDC00 + (cp & 0x3FF));
        } else {
            h = 31 * h + cp;
        }
    }
    return static_cast<int32_t>(31u + h);
}

}  // namespace tarnwell::ssh
