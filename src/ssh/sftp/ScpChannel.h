#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>

namespace tarnwell::ssh {

// The session channel one SCP transfer runs on, opened for it and closed with it. The SCP
// client speaks only through this, so the transfers run over the stack's channels and over the
// tool layer's SSH operations alike.
//
// One thread drives the transfer; close() may also come from its inactivity watchdog, at any
// time, and must then wake a blocked read or write, which fail (or read the end).
class ScpChannel {
  public:
    static constexpr std::int32_t NO_EXIT_STATUS = std::numeric_limits<std::int32_t>::min();
    // The sizes a copy's channel is opened with: a receive window twice OpenSSH's session window
    // (2 MiB), re-opened once half of it is used, so the window never throttles the copy below
    // what OpenSSH's scp gets.
    static constexpr std::int32_t MAX_PACKET = 65536;
    static constexpr std::uint32_t WINDOW = 4u * 1024 * 1024;
    static constexpr std::uint32_t MIN_WINDOW = WINDOW / 2;

    virtual ~ScpChannel() = default;

    // Sends the exec request; true when the server agreed within timeoutMs.
    virtual bool execute(const std::string& command, int timeoutMs) = 0;
    // Reads the remote program's standard output (error when stderr is set): up to
    // buffer.size() bytes, waiting at most waitMs for the first; the count, 0 when the wait ran
    // out, -1 at the end of the stream.
    virtual long read(std::span<std::uint8_t> buffer, int waitMs, bool stderr = false) = 0;
    // Bytes of standard error received and not yet read.
    virtual std::size_t stderrAvailable() = 0;
    // Sends all the bytes to the remote program's standard input; IOException once closed.
    virtual void write(std::span<const std::uint8_t> data) = 0;
    // Ends the remote program's standard input.
    virtual void sendEof() = 0;
    // The remote program's exit status, NO_EXIT_STATUS while none arrived.
    virtual std::int32_t exitStatus() = 0;
    // Waits at most waitMs for an exit status or the peer's close.
    virtual void waitForExitStatus(int waitMs) = 0;
    // Ends a remote program that is still running (a stopped one does not notice a closed
    // channel): the signal TERM, then KILL when it has not ended within graceMs. Never throws.
    virtual void end(int graceMs) = 0;
    // Closes the channel (not forced); later calls do nothing.
    virtual void close() = 0;
};

// Opens a fresh channel for one transfer, waiting at most timeoutMs for the server's
// confirmation; failures are the SSH stack's (SshException reason 19 on a time-out).
using ScpChannelOpener = std::function<std::unique_ptr<ScpChannel>(int timeoutMs)>;

}  // namespace tarnwell::ssh
