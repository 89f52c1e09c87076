#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "ssh/sftp/SftpFile.h"
#include "ssh/sftp/SftpHandle.h"

namespace tarnwell::ssh {

class SftpChannel;

// One open remote file or directory: the server's opaque handle, the channel that received it
// (kept alive by this handle) and the SftpFile it was opened for. Made by the channel's opens.
//
// Transfers pipeline: read and write keep up to the channel's requests-in-flight bound
// outstanding, each READ no longer than the channel's getMaxReadLength() (so the reply fits the
// frame limit) and each WRITE at most getMaxWriteLength() (32 KiB); DATA payloads are copied
// once, from the channel straight to their offset in the caller's buffer. Each read, write or
// listChildren is one call for the response time-out (SftpCallScope): its replies come within
// it in all. read/write/close on one handle may come from several threads; the closed flag is
// atomic.
//
// Failures: SftpStatusException with code 100 "The handle is not an open file handle!" once
// closed; the server's SftpStatusException; SshException as the channel raises them (reason 6
// for a reply of the wrong type, which also closes this handle).
class SftpFileHandle : public SftpHandle {
  public:
    SftpFileHandle(std::vector<uint8_t> handle, std::shared_ptr<SftpChannel> channel,
                   SftpFile file);
    ~SftpFileHandle() override;

    const std::vector<uint8_t>& getHandle() const noexcept { return handle_; }
    const std::shared_ptr<SftpChannel>& getSftpChannel() const noexcept { return channel_; }
    const SftpFile& getFile() const noexcept { return file_; }
    bool isClosed() const noexcept { return closed_.load(std::memory_order_acquire); }
    void checkValidHandle() const;

    // One READ of min(dest.size(), getMaxReadLength()) bytes at position: the count the server
    // returned (possibly fewer), or -1 at end of file.
    int64_t readOnce(uint64_t position, std::span<uint8_t> dest);
    // Fills buffer from offset with pipelined READs until it is full or the file ends: the count
    // stored (short only at end of file), or -1 when offset is at or past the end.
    long read(uint64_t offset, std::span<uint8_t> buffer) override;
    // Writes all of data at offset as pipelined WRITEs, waiting for every status; the first
    // error status is thrown after the rest have been answered.
    void write(uint64_t offset, std::span<const uint8_t> data) override;
    // Sends one WRITE (at most getMaxWriteLength() bytes, IllegalArgumentException beyond) and
    // returns its request id without waiting.
    uint32_t postWriteRequest(uint64_t position, std::span<const uint8_t> data);

    // One READDIR: each entry (path = directory + "/" + name) to the consumer, in order; returns
    // the entry count of the reply (0 is possible), or -1 at the end of the listing.
    int listChildren(const std::function<void(SftpFile&&)>& consumer);
    int listChildren(std::vector<SftpFile>& out);

    // Sends CLOSE once and fires the file-closed event; the handle counts as closed from the
    // start, also when this fails (IOException "Failed to close handle." with the cause). On a
    // channel that has closed it fails at once, without waiting.
    void close() override;

    // Equal when the handle bytes are.
    bool operator==(const SftpFileHandle& other) const noexcept { return handle_ == other.handle_; }
    int32_t hashCode() const noexcept;

  private:
    void writeHandleRequest(int type, uint32_t id, class Packet& packet) const;

    std::vector<uint8_t> handle_;
    std::shared_ptr<SftpChannel> channel_;
    SftpFile file_;
    std::atomic<bool> closed_{false};
};

}  // namespace tarnwell::ssh
