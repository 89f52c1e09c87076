#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ssh/common/RandomAccessOutputStream.h"
#include "ssh/sftp/AbstractFile.h"
#include "ssh/sftp/ScpChannel.h"

namespace tarnwell::ssh {

// The SCP protocol as the client speaks it with a remote scp program over one channel: the
// command lines that start it, acknowledgements, warning lines, directive lines and raw file
// data. One engine serves one transfer, driven by one thread; it owns its channel.
//
// Failures are IOException (the peer's warning and fatal texts, malformed lines), EOFException
// (the stream ended where more was due) or SshException. An inactivity watchdog closes the
// channel when no byte has moved either way for the engine's time-out; the blocked call then
// fails with IOException "No data moved for <n> s; the remote scp stopped responding".
class ScpEngineIO {
  public:
    // Longest received line without its LF.
    static constexpr std::size_t BUFFER_SIZE = 32768;
    // File data moves in chunks up to this size: a channel write returns only once the
    // transport has written it, so larger chunks keep the window full on a fast link.
    static constexpr std::size_t DATA_CHUNK = 256 * 1024;
    static constexpr int EXEC_TIMEOUT_MS = 10000;
    // How long a closing engine waits for the remote program's exit status and close.
    static constexpr int CLOSE_WAIT_MS = 10000;

    // Starts the remote program: the exec request, answered within 10 s, else the channel is
    // closed and SshException reason 6 "Failed to execute the command <command>".
    ScpEngineIO(std::unique_ptr<ScpChannel> channel, std::string command,
                std::chrono::milliseconds inactivityTimeout);
    virtual ~ScpEngineIO();
    ScpEngineIO(const ScpEngineIO&) = delete;
    ScpEngineIO& operator=(const ScpEngineIO&) = delete;

    // One acknowledgement: returns on byte 0; EOFException "SCP returned unexpected EOF" at
    // the end; IOException with the peer's text for byte 2, "SCP returned an unexpected error: "
    // and the text for any other byte.
    void waitForResponse();
    // One line without its LF, at most BUFFER_SIZE bytes. EOFException "Unexpected EOF" when the
    // stream ends first; IOException "Unexpected <NL>" for an empty line, the text after byte 2,
    // "SCP returned an unexpected error: " and the text after byte 1.
    std::string readString();
    // Splits a C or D line into mode, length and name (the rest of the line). Fewer than two
    // spaces: sends the warning "Syntax error in cmd" and fails with it.
    void parseCommand(std::string_view line, std::array<std::string, 3>& fields);
    // Copies exactly length bytes from the channel into out, then closes out (also on failure).
    // EOFException "SCP received an unexpected EOF" when the stream ends first.
    void readCompleteFile(RandomAccessOutputStream& out, std::int64_t length);
    // Copies exactly length bytes of in to the channel, then closes in (also on failure).
    // EOFException "SCP received an unexpected EOF" when the file ends first.
    void writeCompleteFile(FileInputStream& in, std::int64_t length);
    // The warning line: byte 1, the text, LF.
    void writeError(std::string_view text);
    // Writes that fail because the peer has gone are remembered (writeFailure) rather than
    // thrown, so that what the peer sent before it went is still read and reported.
    // A directive line: the text and LF.
    void writeLine(std::string_view text);
    // One acknowledgement byte 0.
    void writeAck();

    // Ends the remote program's input, waits (bounded) for its exit status when awaitExit is
    // set and closes the channel. Later calls do nothing; never throws.
    void close(bool awaitExit = true) noexcept;

    // The remote program's exit status, ScpChannel::NO_EXIT_STATUS while none arrived.
    std::int32_t exitStatus();
    // What the remote program told about its end, for error messages: "" or
    // " (remote scp exit status N: <last lines of its standard error>)". Waits at most waitMs
    // for the exit status.
    std::string remoteDiagnosis(int waitMs);
    // The last lines of the remote program's standard error, joined by "; "; "" when none.
    std::string stderrLines();
    bool timedOut() const noexcept { return timedOut_.load(); }
    // The first failed write, once the peer has gone; later writes are skipped. Null before.
    const std::exception_ptr& writeFailure() const noexcept { return writeFailure_; }
    const std::string& command() const noexcept { return command_; }

    // The command lines. The path is single-quoted for the remote shell (a "'" becomes "'\''")
    // but for the glob characters of its last element ("*", "?" and bracket expressions, whose
    // members are quoted), which the remote shell expands; "~" and a leading "~/" stand for the
    // home directory the command starts in, and "./" goes before a leading "-". An empty upload
    // path is ".".
    static std::string uploadCommand(std::string_view remotePath, bool recursive,
                                     bool targetMustBeDirectory);
    static std::string downloadCommand(std::string_view remotePath, bool recursive);
    static std::string quoteRemotePath(std::string_view remotePath);
    // The path the remote program is given, before quoting.
    static std::string remoteArgument(std::string_view remotePath);
    // The last element of that path (trailing slashes dropped), and, when it holds glob
    // characters, the same as a GlobMatcher pattern matching what the remote shell may expand it
    // to (a set led by "^" negates, as "!" does).
    static std::string remoteName(std::string_view remotePath);
    static std::optional<std::string> remoteNamePattern(std::string_view remotePath);

  protected:
    // Whether another received byte is there (waiting for it); false at the end of the stream.
    bool hasInput() { return fill(); }

  private:
    // Refills in_ when empty; false at the end of the stream.
    bool fill();
    void touch() noexcept;
    void drainStderr(int waitMs);
    [[noreturn]] void throwTimedOut();
    void send(std::span<const std::uint8_t> data);
    void watch(std::stop_token stop);

    std::unique_ptr<ScpChannel> channel_;
    std::string command_;
    const std::chrono::milliseconds inactivity_;
    std::vector<std::uint8_t> buffer_;  // file data in both directions
    std::vector<std::uint8_t> in_;      // received bytes not yet taken
    std::size_t inPos_ = 0;
    std::size_t inEnd_ = 0;
    std::string stderrTail_;
    bool closed_ = false;
    std::exception_ptr writeFailure_;

    std::atomic<std::int64_t> lastActivity_;  // steady clock, nanoseconds
    std::atomic<bool> timedOut_{false};
    std::mutex watchMutex_;
    std::condition_variable_any watchCv_;
    std::jthread watchdog_;  // last: stops before the members it reads go
};

}  // namespace tarnwell::ssh
