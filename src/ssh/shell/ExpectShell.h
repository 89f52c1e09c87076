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
#include "ssh/shell/ShellController.h"
#include "ssh/shell/ShellInput.h"
#include "ssh/shell/ShellOutput.h"
#include "ssh/shell/ShellProcess.h"
#include "ssh/shell/ShellSecrets.h"
#include "ssh/shell/ShellTurn.h"

namespace tarnwell::ssh {

// An optional value asked for where none is present.
class NoSuchElementException : public Exception {
  public:
    using Exception::Exception;
    const char* kindName() const noexcept override { return "NoSuchElementException"; }
};

// A shell session driven as a person would type into it: each command runs inside marker lines
// so that its output and exit status can be told apart from everything else the shell prints.
// Works on the caller's thread; commands of one shell run one at a time under its lock, a call
// that finds another command running waiting for its turn.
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

    // Holds the shell's turn for a caller that runs several steps as one command (sudo, then
    // the wait for its end): waits while another call's command runs, as a command does.
    class Turn {
      public:
        explicit Turn(const ExpectShell& shell);

      private:
        std::unique_lock<ShellTurn> lock_;
    };

    // Runs one command. Refuses CR or LF in the command (IllegalArgumentException) and a closed
    // shell ("Shell is closed!"). A command that another call runs is waited for, within the
    // command time-out (then SshException reason 21) and as long as the call is not cancelled
    // (InterruptedException); a command whose output nobody reads to its end (the su command
    // under a living child) refuses it at once: "Command still active", reason 4. With consume,
    // reads the output to its end first; a shell closed before the end fails the call with
    // SshException "The shell was closed before the command ended". A child shell whose su
    // shell has ended fails with SshException "The su shell has ended" (reason 15), closed, and
    // its commands never run in the parent. A POSIX command too long for one terminal line is
    // typed in pieces; one longer than MAX_COMMAND, or a line longer than MAX_TYPED_LINE on the
    // other families, is refused before anything is typed.
    std::shared_ptr<ShellProcess> executeCommand(const std::string& command, bool matchPrompt,
                                                 bool consume,
                                                 const std::optional<std::string>& charset);
    std::shared_ptr<ShellProcess> executeCommand(const std::string& command) {
        return executeCommand(command, false, true, std::nullopt);
    }
    void execute(const std::string& command) { executeCommand(command); }
    std::int32_t executeWithExitCode(const std::string& command);
    std::string executeWithOutput(const std::string& command);

    static constexpr std::size_t MAX_COMMAND = 256 * 1024;
    static constexpr std::size_t MAX_TYPED_LINE = 4095;

    // A child shell running inside the command (su and the like); no prompt is answered. The
    // parent's terminal settings are restored when the su command ends, however the child ends.
    std::shared_ptr<ExpectShell> su(const std::string& command);
    // As above, typing the password once, only where the prompt (its trailing blanks aside) is
    // the unfinished last line of output once output has paused (a line that goes on after the
    // prompt's text is output); up to ten lines and 1024 bytes are searched. The password goes
    // without its line end first: when anything of it comes back (the terminal echoes it, so
    // the prompt reads a line of text, not a password) it is erased with the kill character and
    // IOException "The prompt ... echoed what was typed ..." follows; the line end is typed only
    // when nothing came back. A password with a line end or another control character is
    // refused before anything is typed (IllegalArgumentException). The child counts as started
    // only when its own start-up marker arrives before the command ends; otherwise SshException
    // "The command failed: <command>" (reason 15). A rejected password: IOException "Incorrect
    // password!"; the command waiting at another password prompt: IOException "The password
    // prompt was not found: ..." with nothing typed. Either way the command is interrupted and
    // the shell ready.
    std::shared_ptr<ExpectShell> su(const std::string& command,
                                    const platform::SecureString& password,
                                    const std::string& prompt, const ShellMatcher& matcher);
    // The stored password form: no operation stores one, so NoSuchElement "No value present".
    std::shared_ptr<ShellProcess> sudo(const std::string& command);
    // Runs the command with a random password prompt of its own (given to sudo through
    // SUDO_PROMPT) unless a prompt is given, types the password once where that prompt ends the
    // unfinished last line of output after a pause, as su does, and returns the running
    // command. Its own prompt is watched for over the whole output (within the command
    // time-out), a given one over ten lines; its own prompt seen again later in the command's
    // output fails the reading of that output at once (sudo asks again). A rejected password:
    // IOException "Incorrect password!"; the command waiting at another password prompt:
    // IOException "The password prompt was not found: ..." with nothing typed; either way the
    // command is interrupted and the shell ready.
    std::shared_ptr<ShellProcess> sudo(const std::string& command,
                                       const platform::SecureString& password,
                                       const std::optional<std::string>& prompt,
                                       const ShellMatcher& matcher);
    // Types "exit"; a child shell then reads its parent's su command to its end (bounded). While
    // a command runs, or the su command of a living child, "Command still active" and nothing is
    // typed: "exit" would go to the running program.
    void exit();

    void write(std::span<const std::uint8_t> bytes);
    // The text in the shell's encoding, without a line end.
    void type(std::string_view text);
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
    // The typed lines of a command; `restoreTerminal` for a command that hands the terminal to
    // another program (su).
    std::string wrap(const std::string& command, const std::string& tag,
                     bool restoreTerminal) const;
    // A command too long to type (IllegalArgumentException naming the limit).
    void refuseTooLong(const std::string& command) const;
    std::shared_ptr<ShellProcess> startCommand(const std::string& command, bool matchPrompt,
                                               const std::optional<std::string>& charset,
                                               bool restoreTerminal = false);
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
    // The shell's turn (see Turn), or SshException reason 21 once the command time-out has
    // passed, or InterruptedException for a cancelled call.
    std::unique_lock<ShellTurn> waitTurn() const;
    std::string encoding() const;

    // Held by a command from its start until it returns, and while a command's output is read
    // (waitFor, an interrupt, the watch of su and sudo); a second command waits for it.
    mutable ShellTurn mutex_;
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
