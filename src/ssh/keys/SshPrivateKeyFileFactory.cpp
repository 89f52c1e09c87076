/*
 * Loads private-key text from a path, a stream or memory, and picks the reader whose markers
 * match. The path and stream forms only gather bytes under the size limit, then hand them to the
 * span form, which does the detection. Readers are tried in a fixed order and the first match
 * wins. Bytes gathered here sit in buffers that are wiped on every way out, exceptions included.
 * Failures to open, read or recognise a file are reported as IOException.
 */
#include "ssh/keys/SshPrivateKeyFileFactory.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "ssh/common/Exceptions.h"
#include "ssh/common/FileDescriptor.h"
#include "ssh/common/Log.h"
#include "ssh/common/Properties.h"
#include "ssh/components/JCEProvider.h"
#include "ssh/keys/LorvexPrivateKeyFile.h"
#include "ssh/keys/OpenSSHPrivateKeyFile.h"
#include "ssh/keys/SSHCOMPrivateKeyFile.h"

namespace tarnwell::ssh {

namespace {

// Shared by the early size check and the running one, so both give the same message. The limit is
// spelled out in the text and must change together with MAX_FILE_SIZE.
[[noreturn]] void tooLarge(std::string_view what) {
    throw IOException("The " + std::string(what) + " is larger than 1 MiB");
}

// A growable buffer of file bytes that wipes every buffer it lets go of: the file may hold a
// plain private key.
class SecretBuffer {
  public:
    explicit SecretBuffer(std::string_view what = "private key file") : what_(what) {
        bytes_.reserve(32);
    }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    void append(const char* data, size_t n) {
        // Written as a subtraction so that a huge n cannot overflow a sum. The held size never
        // exceeds the limit, so the difference cannot wrap: with 1048000 bytes held, 576 more fit
        // and 577 throw.
        if (n > SshPrivateKeyFileFactory::MAX_FILE_SIZE - bytes_.size()) {
            tooLarge(what_);
        }
        bytes_.insert(bytes_.end(), data, data + n);
    }
    std::span<const uint8_t> view() const { return bytes_; }
    // Moves the storage out without another copy of the secret; the buffer is not meant to be used
    // afterwards.
    platform::SecureBytes take() { return std::move(bytes_); }

  private:
    // Only a view, so the caller's text must outlive this buffer.
    std::string_view what_;
    platform::SecureBytes bytes_;  // wiped as it grows and when freed
};

// The read chunk held file bytes too.
struct Chunk {
    char bytes[8192];
    // A plain memset just before the object dies could be optimised away; OPENSSL_cleanse is not.
    ~Chunk() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

std::string openError(const std::filesystem::path& path, int error) {
    // ENOTDIR means that a directory part of the path is really a file, so the key file cannot
    // exist there either.
    if (error == ENOENT || error == ENOTDIR) {
        return path.string() + " (No such file or directory)";
    }
    if (error == EACCES || error == EPERM) {
        return path.string() + " (Permission denied)";
    }
    return path.string() + " (" + std::strerror(error) + ")";
}

}  // namespace

std::unique_ptr<SshPrivateKeyFile> SshPrivateKeyFileFactory::parse(
    const std::filesystem::path& path) {
    // These bytes are wiped when this call returns, so the reader must not keep the span it was
    // built from.
    const platform::SecureBytes bytes = readKeyFile(path);
    return parse(std::span<const uint8_t>(bytes));
}

platform::SecureBytes SshPrivateKeyFileFactory::readKeyFile(const std::filesystem::path& path,
                                                            std::string_view what) {
    // Paths come from tool calls: devices, pipes and huge files must not be read. The checks are
    // made on the opened file itself, and opening does not wait for a FIFO's writer.
    const FileDescriptor opened(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!opened) {
        throw IOException(openError(path, errno));
    }
    const int fd = opened.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw IOException(openError(path, errno));
    }
    if (!S_ISREG(st.st_mode)) {
        throw IOException(path.string() + " is not a regular file");
    }
    // Refuses a large file before reading any of it. The file can still grow after this check,
    // which is why append counts the bytes again.
    if (static_cast<std::uintmax_t>(st.st_size) > MAX_FILE_SIZE) {
        tooLarge(what);
    }
    SecretBuffer bytes(what);
    Chunk chunk;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.bytes, sizeof(chunk.bytes));
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so the same read is tried
            // again.
            if (errno == EINTR) {
                continue;
            }
            throw IOException("Failed to read the " + std::string(what) + ": " +
                              std::string(std::strerror(errno)));
        }
        // Zero is the end of the file; a short read is not, so the loop goes on after one.
        if (n == 0) {
            break;
        }
        bytes.append(chunk.bytes, static_cast<size_t>(n));
    }
    return bytes.take();
}

std::unique_ptr<SshPrivateKeyFile> SshPrivateKeyFileFactory::parse(std::istream& in) {
    SecretBuffer bytes;
    Chunk chunk;
    while (in) {
        in.read(chunk.bytes, sizeof(chunk.bytes));
        // The last read usually comes up short and sets the fail bit, yet its bytes count. A
        // stream of 10000 bytes gives 8192, then 1808 together with the fail bit, so appending
        // must come before the loop test.
        bytes.append(chunk.bytes, static_cast<size_t>(in.gcount()));
    }
    // Only the bad bit signals an error here, since a normal end also sets the eof and fail bits.
    if (in.bad()) {
        throw IOException("Failed to read the private key file");
    }
    return parse(bytes.view());
}

std::unique_ptr<SshPrivateKeyFile> SshPrivateKeyFileFactory::parse(
    std::span<const uint8_t> formattedKey) {
    // No alternative reader exists for the extra provider; only its diagnostic remains.
    if (JCEProvider::hasBCProvider() && Properties::isTrue("tarnwell.verbose")) {
        Log::warn(
            "Bouncycastle PKIX not in classpath so falling back to older implementation of "
            "OpenSSHPrivateKeyFile.");
    }
    try {
        if (OpenSSHPrivateKeyFile::isFormatted(formattedKey)) {
            return std::make_unique<OpenSSHPrivateKeyFile>(
                std::vector<uint8_t>(formattedKey.begin(), formattedKey.end()));
        }
        if (Base64EncodedFileFormat::isFormatted(formattedKey, LorvexPrivateKeyFile::BEGIN,
                                                 LorvexPrivateKeyFile::END)) {
            return std::make_unique<LorvexPrivateKeyFile>(formattedKey);
        }
        if (Base64EncodedFileFormat::isFormatted(formattedKey, SSHCOMPrivateKeyFile::BEGIN,
                                                 SSHCOMPrivateKeyFile::END)) {
            return std::make_unique<SSHCOMPrivateKeyFile>(
                std::vector<uint8_t>(formattedKey.begin(), formattedKey.end()));
        }
    } catch (const std::bad_alloc&) {
        // Running out of memory while a reader is built becomes an IOException; other exceptions
        // from the readers pass through unchanged.
        throw IOException("An error occurred parsing a private key file! Is the file corrupt?");
    }
    throw IOException("A suitable key format could not be found!");
}

}  // namespace tarnwell::ssh
