#pragma once

namespace tarnwell::ssh {

// An SFTP session over one session channel.
//
// Only the part that the handle registry relies on is declared so far; the file-transfer layer
// completes the class in place.
class SftpClient {
  public:
    virtual ~SftpClient() = default;

    // Closes the SFTP subsystem channel. An SSH failure surfaces as an I/O error.
    virtual void close() = 0;
};

}  // namespace tarnwell::ssh
