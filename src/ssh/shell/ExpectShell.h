#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SecureString.h"
#include "ssh/common/Exceptions.h"
#include "ssh/shell/ShellInput.h"

namespace tarnwell::ssh {

// An optional value asked for where none is present.
class NoSuchElementException : public Exception {
  public:
    using Exception::Exception;
    const char* kindName() const noexcept override { return "NoSuchElementException"; }
};

class ExpectShell;
class ShellProcess;

// The passwords typed into one chain of shells (a shell and the children su made in it), as the
// bytes typed, so that an echo of one never reaches a log line or a result. Any thread.
class ShellSecrets {
  public:
    void add(std::span<const std::uint8_t> secret);
    // Replaces each whole occurrence with "********"; with `tail`, also a start of one that ends
    // the text (a line logged while it is still being read).
    void mask(std::string& text, bool tail = false) const;

  private:
    mutable std::mutex mutex_;
    std::vector<platform::SecureString> secrets_;
};

// How a reader of shell output goes on after one more character of a line.
class ShellMatcher {
  public:
    enum class Continue { MORE_CONTENT_NEEDED, CONTENT_MATCHES, CONTENT_DOES_NOT_MATCH };
    virtual ~ShellMatcher() = default;
    virtual Continue matches(std::string_view line, std::string_view pattern) const = 0;
};

// Plain text compared from the start of the line, no wildcards.
class ShellDefaultMatcher final : public ShellMatcher {
  public:
    Continue matches(std::string_view line, std::string_view pattern) const override;
};

// The output of one command: everything between its begin marker line and its end marker (or
// the prompt, when asked), byte by byte, with the exit status read after the end marker.
class ShellInputStream final : public ByteSource {
  public:
    static constexpr std::int32_t EXIT_CODE_PROCESS_ACTIVE = INT32_MIN;
    static constexpr std::int32_t EXIT_CODE_UNKNOWN = INT32_MIN + 1;
    // Output kept for the result; the rest is read and counted, not kept.
    static constexpr std::size_t MAX_KEPT_OUTPUT = 4u * 1024 * 1024;

    ShellInputStream(ShellInput& in, ExpectShell& shell, std::string beginMarker,
                     std::string endMarker, std::string command, bool matchPrompt,
                     std::string prompt);

    // One byte of the command's output, or -1 at its end.
    int read();
    long readSome(std::span<std::uint8_t> buffer) override;
    // After the end: whether the typed line's own closing end marker (its last statement, after
    // the one an interrupt's trap prints) arrives by `deadline`, that is, whether the shell has
    // finished the line. Reads past the command's end.
    bool lineFinished(ChannelSource::Clock::time_point deadline);
    // After the end: skips what the shell prints until it stays silent for `pause`.
    void skipUntilQuiet(std::chrono::milliseconds pause, ChannelSource::Clock::time_point deadline);

    // The kept output, trimmed, decoded in the command's character set, typed passwords masked.
    std::string getCommandOutput() const;
    // Drops the output kept so far; what was dropped no longer counts towards the limit.
    void clearOutput() {
        output_.clear();
        truncated_ = false;
    }
    bool outputTruncated() const noexcept { return truncated_; }
    bool isActive() const noexcept { return active_; }
    bool expectingBegin() const noexcept { return expectingBegin_; }
    std::int32_t exitCode() const noexcept { return exitCode_; }
    const std::string& command() const noexcept { return command_; }
    void setCharset(std::string charset) { charset_ = std::move(charset); }

  private:
    std::optional<std::string> readLine();
    void cleanup(bool collect, std::string_view reason);
    std::int32_t collectExitCode();
    void keep(std::uint8_t b);

    ShellInput& in_;
    ExpectShell& shell_;
    std::string beginMarker_;
    std::string endMarker_;
    std::string prompt_;
    bool matchPrompt_;
    std::string command_;
    std::string charset_ = "UTF-8";
    std::string output_;
    std::string currentLine_;
    std::size_t matched_ = 0;
    std::int32_t exitCode_ = EXIT_CODE_PROCESS_ACTIVE;
    bool expectingBegin_ = true;
    bool active_ = true;
    bool ended_ = false;
    bool truncated_ = false;
};

// One command run in an expect shell.
class ShellProcess {
  public:
    ShellProcess(std::shared_ptr<ExpectShell> shell, std::unique_ptr<ShellInputStream> output,
                 std::string endMarker);

    // Reads the output to its end, or until the shell is closed. Bounded by the shell's
    // command time-out, counted from the command's start: when it passes the command is
    // interrupted (Ctrl-C), read to its end and the wait fails with SshException reason 21. A
    // cancelled call interrupts it the same way and fails with InterruptedException.
    ShellProcess& waitFor();
    std::int32_t getExitCode() const noexcept { return output_->exitCode(); }
    bool isActive() const noexcept { return output_->isActive(); }
    bool hasSucceeded() const noexcept { return getExitCode() == 0; }
    std::string getCommandOutput() const { return output_->getCommandOutput(); }
    bool outputTruncated() const noexcept { return output_->outputTruncated(); }
    void mark(int readLimit) { bufferedInput_.mark(readLimit); }
    void reset() { bufferedInput_.reset(); }
    void clearOutput() { output_->clearOutput(); }

    ShellInput& bufferedInput() noexcept { return bufferedInput_; }
    ExpectShell& shell() noexcept { return *shell_; }
    const std::shared_ptr<ExpectShell>& shellPtr() const noexcept { return shell_; }
    const std::string& endMarker() const noexcept { return endMarker_; }
    const std::string& command() const noexcept { return output_->command(); }
    // When the command was typed; its time-out counts from here.
    ChannelSource::Clock::time_point started() const noexcept { return started_; }

    // Interrupts the command (Ctrl-C; then, if its end marker does not follow, a line that
    // prints it) and reads its output to the end within `bound`, whether or not the call was
    // cancelled. The shell is closed when the end does not come; true when the command ended.
    bool interrupt(std::chrono::milliseconds bound);
    // Interrupts the command and throws what its time-out throws.
    [[noreturn]] void failTimedOut();

  private:
    std::shared_ptr<ExpectShell> shell_;
    std::unique_ptr<ShellInputStream> output_;
    ShellInput bufferedInput_;
    std::string endMarker_;
    ChannelSource::Clock::time_point started_;
};

// An expect-style reader of one running command: line by line, with a matcher after every byte.
// Lines are kept up to MAX_LINE characters; a longer line keeps its last MAX_LINE.
class ShellProcessController {
  public:
    static constexpr std::size_t MAX_LINE = 1024;

    ShellProcessController(ShellProcess& process, const ShellMatcher& matcher)
        : process_(process), matcher_(matcher) {}

    // True when the current line came to match the pattern; false after one complete line
    // without a match, or at the end of the output.
    bool expect(std::string_view pattern);

    // What watch() looks for, and for how long.
    struct Watch {
        std::string_view pattern;
        // The pattern may end a longer line (a prompt of our own, which no output fakes);
        // otherwise the line must be the pattern, compared from its start.
        bool endsLine = false;
        // The pattern counts only as the unfinished last line of output once output has paused
        // for `pause` (where a password may be typed), blanks after it allowed; otherwise as
        // soon as the line matches.
        bool atPause = true;
        // Whether an unfinished line other than the pattern that pauses ends the watch.
        bool stopAtPause = false;
        int maxLines = 0;          // complete lines read, 0 for no limit
        std::size_t maxBytes = 0;  // bytes read, 0 for no limit
        std::chrono::milliseconds pause{500};
        ChannelSource::Clock::time_point until;
    };
    enum class Seen {
        MATCH,         // the pattern, as asked
        OTHER_PROMPT,  // a paused unfinished line that asks for a password, not the pattern
        PAUSED,        // another paused unfinished line (with stopAtPause)
        LINES,         // maxLines complete lines without the pattern
        BYTES,         // maxBytes read without the pattern
        END,           // the command's output ended
        TIMEOUT        // `until` passed
    };
    // Reads the command's output until one of the above; `line` is then the current line
    // (without CR and LF). Cancellation and read failures pass to the caller.
    Seen watch(const Watch& w, std::string& line);

    // The next line without its line end; none when the command has ended or the output ended
    // before any character.
    std::optional<std::string> readLine();
    bool isEOF() const noexcept { return eof_; }
    // Types a line into the shell, as a secret: neither logged nor dumped with the channel data.
    void typeAndReturn(std::string_view text);

  private:
    ShellProcess& process_;
    const ShellMatcher& matcher_;
    std::mutex mutex_;
    bool eof_ = false;
};

// A shell session driven as a person would type into it: each command runs inside marker lines
// so that its output and exit status can be told apart from everything else the shell prints.
// Works on the caller's thread; commands of one shell run one at a time under its lock.
//
// The handle registry's tests derive fakes from it: the default constructor makes a detached
// shell without streams, and internalClose()/isClosed() are virtual.
class ExpectShell : public std::enable_shared_from_this<ExpectShell> {
  public:
    enum class OS {
        WINDOWS,
        LINUX,
        SOLARIS,
        AIX,
        DARWIN,
        FREEBSD,
        OPENBSD,
        NETBSD,
        HPUX,
        UNIX,
        OPENVMS,
        POWERSHELL,
        UNKNOWN
    };
    static std::span<const OS> values();
    static int code(OS os);
    static std::string_view description(OS os);
    static std::string_view name(OS os);
    static std::string_view eol(OS os);
    static std::string_view echoCommand(OS os);
    static std::string_view exitCodeVariable(OS os);
    static std::string_view pipeCommand(OS os);
    // The family whose constant name equals the text; none otherwise.
    static std::optional<OS> fromName(std::string_view name);
    // OPENVMS or WINDOWS when the identification names them after its first character.
    static OS determineServerType(std::string_view identification);

    static constexpr std::string_view BEGIN_MARKER = "---BEGIN---";
    static constexpr std::string_view END_PREFIX = "---END---;PROCESS=";
    static constexpr std::string_view END_SUFFIX = ";EXITCODE=";

    class Builder {
      public:
        Builder& withStreams(std::shared_ptr<ShellStreams> streams);
        // The server's identification line, for the guess of the family when none is given.
        Builder& withIdentification(std::string identification);
        Builder& withOS(OS os);
        // A character-set name or alias (IllegalArgumentException when unsupported).
        Builder& withEncoding(std::string_view name);
        Builder& withPasswordPrompt(std::string prompt);
        Builder& withPasswordErrorText(std::string text);
        Builder& withStartupTimeout(std::chrono::milliseconds timeout);
        Builder& withDetectSettings(bool detect);
        // How long one command may run before it is interrupted.
        Builder& withCommandTimeout(std::chrono::milliseconds timeout);
        // Types the marker test when detection is on; fails with the streams' I/O error.
        std::shared_ptr<ExpectShell> build() const;

      private:
        friend class ExpectShell;
        std::shared_ptr<ShellStreams> streams_;
        std::optional<std::string> identification_;
        std::optional<OS> os_;
        std::string encoding_ = "UTF-8";
        std::string passwordPrompt_ = "Password:";
        std::string passwordErrorText_ = "Sorry, try again.";
        std::chrono::milliseconds startupTimeout_{30000};
        std::chrono::milliseconds commandTimeout_{300000};
        bool detect_ = true;
    };

    virtual ~ExpectShell();
    ExpectShell(const ExpectShell&) = delete;
    ExpectShell& operator=(const ExpectShell&) = delete;

    // Marks the shell closed. Does not close the session channel underneath: its owning
    // `shell` handle does that.
    virtual void internalClose();
    // True once the shell is in its closed state, the last of ready, command active and closed.
    virtual bool isClosed() const;

    // Runs one command. Refuses CR or LF in the command (IllegalArgumentException), a command
    // while another runs or waits to start, at once ("Command still active"), and a closed
    // shell ("Shell is closed!"), both SshException reason 4. With consume, reads the output to
    // its end first. A child shell whose su shell has ended fails with SshException "The su
    // shell has ended" (reason 15), closed, and its commands never run in the parent.
    std::shared_ptr<ShellProcess> executeCommand(const std::string& command, bool matchPrompt,
                                                 bool consume,
                                                 const std::optional<std::string>& charset);
    std::shared_ptr<ShellProcess> executeCommand(const std::string& command) {
        return executeCommand(command, false, true, std::nullopt);
    }
    void execute(const std::string& command) { executeCommand(command); }
    std::int32_t executeWithExitCode(const std::string& command);
    std::string executeWithOutput(const std::string& command);

    // A child shell running inside the command (su and the like); no prompt is answered.
    std::shared_ptr<ExpectShell> su(const std::string& command);
    // As above, typing the password once, only where the prompt is the unfinished last line of
    // output once output has paused (a line that goes on after the prompt's text is output);
    // up to ten lines and 1024 bytes are searched. The child counts as started only when its
    // own start-up marker arrives before the command ends; otherwise SshException "The command
    // failed: <command>" (reason 15). A rejected password: IOException "Incorrect password!";
    // the command waiting at another password prompt: IOException "The password prompt was not
    // found: ..." with nothing typed. Either way the command is interrupted and the shell ready.
    std::shared_ptr<ExpectShell> su(const std::string& command,
                                    const platform::SecureString& password,
                                    const std::string& prompt, const ShellMatcher& matcher);
    // The stored password form: no operation stores one, so NoSuchElement "No value present".
    std::shared_ptr<ShellProcess> sudo(const std::string& command);
    // Runs the command with a random password prompt of its own (given to sudo through
    // SUDO_PROMPT) unless a prompt is given, types the password once where that prompt ends the
    // unfinished last line of output after a pause, and returns the running command. Its own
    // prompt is watched for over the whole output (within the command time-out), a given one
    // over ten lines. A rejected password: IOException "Incorrect password!"; the command
    // waiting at another password prompt: IOException "The password prompt was not found:
    // ..." with nothing typed; either way the command is interrupted and the shell ready.
    std::shared_ptr<ShellProcess> sudo(const std::string& command,
                                       const platform::SecureString& password,
                                       const std::optional<std::string>& prompt,
                                       const ShellMatcher& matcher);
    // Types "exit"; a child shell then reads its parent's su command to its end (bounded).
    void exit();

    void write(std::span<const std::uint8_t> bytes);
    void typeAndReturn(std::string_view text);
    void checkStartupFinished();

    // The properties answer at once, also while a command runs.
    std::string getCharacterEncoding() const;
    void setCharacterEncoding(std::string_view name);
    std::string_view getNewline() const { return eol(os_.load()); }
    int getOsType() const { return code(os_.load()); }
    std::string_view getOsDescription() const { return description(os_.load()); }
    OS getOS() const noexcept { return os_.load(); }
    bool inStartup() const noexcept { return inStartup_; }
    int getNumCommandsExecuted() const noexcept { return numCommands_.load(); }
    bool isChildShell() const noexcept { return childShell_; }
    const std::string& passwordPrompt() const noexcept { return passwordPrompt_; }
    std::chrono::milliseconds startupTimeout() const noexcept { return startupTimeout_; }
    std::chrono::milliseconds commandTimeout() const noexcept { return commandTimeout_; }

    // A child made by su whose su shell has ended (the child is then closed).
    bool hasEnded() const noexcept { return ended_.load(); }
    // The input of a command ended: for a child shell its su shell is gone, and it is closed.
    void inputEnded(bool beforeBegin);

    // 1 ready, 2 command active, 3 closed.
    int state() const noexcept { return state_.load(); }
    void setReady();

    // Logs shell output at DEBUG with the typed passwords masked (`tail`: see ShellSecrets).
    void logOutput(std::string_view text, bool tail = false) const;
    const ShellSecrets& secrets() const noexcept { return *secrets_; }

    // Sets the deadline of every read underneath this shell.
    void setDeadline(ChannelSource::Clock::time_point deadline);
    std::string nextEndMarker();

  protected:
    ExpectShell();

  private:
    friend class ShellProcess;
    explicit ExpectShell(const Builder& builder);
    ExpectShell(std::shared_ptr<ShellProcess> parentProcess, OS os, const ExpectShell& parent);
    void startMarkerTest();

    int startupRead();
    int internalRead();
    std::string internalReadLine();
    void detect();
    std::string wrap(const std::string& command, const std::string& tag,
                     const std::string& endMarker) const;
    std::shared_ptr<ShellProcess> startCommand(const std::string& command, bool matchPrompt,
                                               const std::optional<std::string>& charset);
    std::shared_ptr<ExpectShell> startChild(std::shared_ptr<ShellProcess> process);
    [[noreturn]] void failInterrupted(ShellProcess& process, std::exception_ptr failure);
    // Keeps the password, as typed, among the chain's secrets.
    void addSecret(const platform::SecureString& password);
    // For a child shell: takes what its parent's command has printed meanwhile and, when that
    // command has ended (the su shell is gone), closes the child.
    void checkParentAlive();
    [[noreturn]] void failEnded();
    // What goes before a child's statement so that only its own shell (guardPid_) runs it: typed
    // into the parent after the su shell has gone, it does nothing there.
    std::string ownShellGuard() const;
    // "Command still active" unless the lock was taken.
    static void refuseIfBusy(std::unique_lock<std::recursive_mutex>& lock);
    std::string encoding() const;

    // Held by a command from its start until it returns, and while a command's output is read
    // (waitFor, an interrupt, the watch of su and sudo); a second command is refused, not queued.
    mutable std::recursive_mutex mutex_;
    // Guards encoding_ alone, so that the properties never wait for a command.
    mutable std::mutex encodingMutex_;
    std::atomic<int> state_{1};
    std::atomic<int> numCommands_{0};
    bool childShell_ = false;
    std::atomic<bool> ended_{false};
    std::atomic<OS> os_{OS::UNKNOWN};
    // A child's own shell process id: its commands run only in that shell.
    std::string guardPid_;
    std::string encoding_ = "UTF-8";
    std::string passwordPrompt_ = "Password:";
    std::string passwordErrorText_ = "Sorry, try again.";
    std::chrono::milliseconds startupTimeout_{30000};
    std::chrono::milliseconds commandTimeout_{300000};
    // Shared by a shell and the children su made in it.
    std::shared_ptr<ShellSecrets> secrets_ = std::make_shared<ShellSecrets>();

    // Streams: the top-level shell owns the channel source; a child reads its parent's command.
    std::shared_ptr<ShellStreams> streams_;
    std::unique_ptr<ChannelSource> channel_;
    ChannelSource* root_ = nullptr;
    std::shared_ptr<ShellProcess> parentProcess_;
    std::unique_ptr<ShellInput> bufferedInput_;

    // Start-up marker search.
    bool detectSettings_ = false;
    std::atomic<bool> inStartup_{false};
    ChannelSource::Clock::time_point startTime_;
    std::size_t matched_ = 0;
    std::string currentLine_;
};

}  // namespace tarnwell::ssh
