#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

namespace tarnwell::ssh {

class SessionChannelNG;

// The byte stream an SFTP client speaks over: normally an "sftp" subsystem session channel,
// in tests also the pipes of a local server process. The framing on top never sees which.
class SftpTransport {
  public:
    virtual ~SftpTransport() = default;

    // Up to dest.size() bytes, at least one; blocks until some arrive; -1 at the end of the
    // stream (the peer closed, or close() was called, also while blocked). I/O failures throw
    // IOException.
    virtual int read(std::span<uint8_t> dest) = 0;
    // The same, but 0 (nothing consumed) when nothing arrived within timeout.
    virtual int read(std::span<uint8_t> dest, std::chrono::milliseconds timeout) = 0;
    // All of data, blocking while the peer's window is full; IOException once closed.
    virtual void write(std::span<const uint8_t> data) = 0;
    // Ends the stream both ways and wakes a blocked read; later calls do nothing.
    virtual void close() = 0;
    // True once the close has begun on either side.
    virtual bool isClosed() const = 0;
    // The session channel underneath, or null.
    virtual std::shared_ptr<SessionChannelNG> getSession() const { return nullptr; }
};

// The transport over a session channel on which the "sftp" subsystem has been started. Reads
// its input stream, sends channel data (slices of at most 32768), and closes the channel.
class SessionChannelSftpTransport : public SftpTransport {
  public:
    explicit SessionChannelSftpTransport(std::shared_ptr<SessionChannelNG> session);

    int read(std::span<uint8_t> dest) override;
    int read(std::span<uint8_t> dest, std::chrono::milliseconds timeout) override;
    void write(std::span<const uint8_t> data) override;
    void close() override;
    bool isClosed() const override;
    std::shared_ptr<SessionChannelNG> getSession() const override { return session_; }

  private:
    std::shared_ptr<SessionChannelNG> session_;
};

}  // namespace tarnwell::ssh
