#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/SecureBytes.h"
#include "ssh/keys/SshPrivateKeyFile.h"

namespace tarnwell::ssh {

// The one entry point for reading a private-key file: detects its format (PEM/OpenSSH,
// Lorvex, commercial SSH2) and returns the reader for it. Stateless; any thread.
class SshPrivateKeyFileFactory {
  public:
    // Files larger than this are refused before they are read.
    static constexpr std::uintmax_t MAX_FILE_SIZE = 1024 * 1024;

    // Reads only a regular file (or a link to one) of at most MAX_FILE_SIZE bytes;
    // IOException otherwise or when it cannot be opened.
    static std::unique_ptr<SshPrivateKeyFile> parse(const std::filesystem::path& path);
    // The bytes of a key file as parse(path) reads them (a private key, or the certificate
    // beside it): a regular file (or a link to one) of at most MAX_FILE_SIZE bytes, opened
    // without waiting for a FIFO's writer and checked on the descriptor, not the path.
    // IOException otherwise; `what` names the file in the errors. The buffer wipes itself.
    static platform::SecureBytes readKeyFile(const std::filesystem::path& path,
                                             std::string_view what = "private key file");
    // Reads the stream to its end (at most MAX_FILE_SIZE bytes).
    static std::unique_ptr<SshPrivateKeyFile> parse(std::istream& in);
    // IOException "A suitable key format could not be found!" when no format matches.
    static std::unique_ptr<SshPrivateKeyFile> parse(std::span<const uint8_t> formattedKey);
};

}  // namespace tarnwell::ssh
