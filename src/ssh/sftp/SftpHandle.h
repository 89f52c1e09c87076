#pragma once

#include <cstdint>
#include <span>

namespace tarnwell::ssh {

// An open remote file or directory of an SFTP session, as the handle registry and the file
// tools use it. The stack's handle implements it; tests give fakes.
//
// A handle keeps using the channel of the session that opened it, also after that session's
// client was closed by its owner; once the channel itself has closed every operation fails fast.
class SftpHandle {
  public:
    virtual ~SftpHandle() = default;

    // Sends the close request, waits for the status OK and fires the file-closed event.
    // A status or SSH failure surfaces as an error. On a closed channel it fails at once.
    virtual void close() = 0;

    // Reads at most buffer.size() bytes at offset into the buffer: the count (fewer than asked
    // only at the end of the file), or -1 when offset is at or past the end. Large buffers are
    // read with several requests in flight.
    virtual long read(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;

    // Writes every byte at offset, in requests the server accepts, and waits for each status.
    virtual void write(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
};

}  // namespace tarnwell::ssh
