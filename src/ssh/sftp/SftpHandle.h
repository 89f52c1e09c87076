#pragma once

namespace tarnwell::ssh {

// An open remote file or directory of an SFTP session.
//
// Only the part that the handle registry relies on is declared so far; the file-transfer layer
// completes the class in place.
class SftpHandle {
  public:
    virtual ~SftpHandle() = default;

    // Sends the close request, waits for the status OK and fires the file-closed event.
    // A status or SSH failure surfaces as an error.
    virtual void close() = 0;
};

}  // namespace tarnwell::ssh
