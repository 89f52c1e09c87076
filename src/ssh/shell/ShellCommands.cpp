/*
 * Turns a command into marked lines for the shell's family, types them and hands the output to a
 * ShellProcess. executeCommand() takes the turn, lets startCommand() check the state, finish
 * start-up, wrap and write, and then, if asked, waits for the end. The checks come before the
 * state becomes active, so a refused command leaves the shell usable. On POSIX shells a long
 * command is first gathered in a shell variable over several lines; on the other families its
 * length is limited by one typed line.
 */
#include "ssh/shell/ExpectShell.h"

#include "ssh/common/EncodingUtils.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/shell/ShellDetail.h"
#include "ssh/shell/ShellText.h"

namespace tarnwell::ssh {

using namespace shelldetail;

namespace {

// A typed line the shortest line editor still takes whole (busybox's ends near 1000 bytes, a
// terminal's at 4095), and the pieces a longer POSIX command is typed in.
constexpr std::size_t ONE_LINE = 960;
// Counts both quotes but not the assignment before them: "__tw_c=$__tw_c" adds 14 bytes, and the
// guard and line end come on top, which leaves room below ONE_LINE.
constexpr std::size_t PIECE = 480;

// The command in pieces of at most PIECE bytes once single-quoted, cut between characters.
std::vector<std::string> quotedPieces(std::string_view command) {
    // An empty command still gives one piece, ''. A plain ASCII command of 1000 bytes gives three,
    // holding 478, 478 and 44 bytes between their quotes.
    std::vector<std::string> pieces;
    std::string piece = "'";
    for (std::size_t i = 0; i < command.size();) {
        std::size_t n = 1;
        // Takes UTF-8 continuation bytes (10xxxxxx) along with their lead byte: C3 A9 gives n = 2,
        // so a cut never falls inside that character.
        while (i + n < command.size() &&
               (static_cast<unsigned char>(command[i + n]) & 0xC0) == 0x80) {
            ++n;
        }
        const std::string_view c = command.substr(i, n);
        // A single quote cannot stand inside single quotes, so it becomes four bytes that close
        // the string, add an escaped quote and open it again. They are added as one unit and are
        // never split between pieces.
        const std::string quoted = c == "'" ? std::string("'\\''") : std::string(c);
        // The 1 keeps room for the closing quote: at 478 bytes one more ASCII character still fits
        // (480), at 479 it starts a new piece.
        if (piece.size() + quoted.size() + 1 > PIECE) {
            pieces.push_back(piece + "'");
            piece = "'";
        }
        piece += quoted;
        i += n;
    }
    pieces.push_back(piece + "'");
    return pieces;
}

}  // namespace

std::string ExpectShell::wrap(const std::string& command, const std::string& tag,
                              bool restoreTerminal) const {
    const std::string L(eol(os_));
    const std::string W(echoCommand(os_));
    switch (os_) {
        // The && and || chain picks the trailer, so the status can only be 0 or 1: a command that
        // exits with 5 is reported as 1. restoreTerminal has no effect on this family or the next
        // two.
        case OS::WINDOWS:
            return W + " " + beginPieces(os_, tag) + " && " + command + " && " + W + " " +
                   endPieces(os_, tag, "0") + " || " + W + " " + endPieces(os_, tag, "1") + L;
        case OS::OPENVMS:
            return "PIPE " + W + " " + beginPieces(os_, tag) + " && " + command + " && " + W + " " +
                   endPieces(os_, tag, "0") + " || " + W + endPieces(os_, tag, "1") + L;
        // Semicolons, not &&, so the trailer is printed after a failed command too.
        case OS::POWERSHELL:
            return "echo " + beginPieces(os_, tag) + "; " + command + "; echo " +
                   endPieces(os_, tag, "$?") + L;
        default:
            break;
    }
    // Typed into the parent after the su shell has gone, a child's line does nothing.
    const std::string guard = guardPid_.empty() ? std::string() : ownShellGuard();
    auto line = [&](const std::string& body) {
        // "command eval" keeps '#', open quotes and a trailing '&' of the command away from the
        // trailer; the status is taken before the trap is removed. A command that leaves the
        // terminal to another program (su) gets the terminal's settings back however that
        // program ends, before its end marker, so that nothing typed next meets them.
        const std::string restore =
            restoreTerminal ? "[ -z \"$__tw_t\" ] || stty \"$__tw_t\" 2>/dev/null; " : "";
        // An interrupt skips the rest of the line, so the trap prints the end marker in its place
        // and the reader still finds an end. With restoreTerminal it saves $? first, since stty
        // would overwrite it. The settings are read before the command starts; if stty -g prints
        // nothing, the restore is skipped. The trap's text stands in single quotes, so restore
        // must not contain one.
        const std::string trap =
            restoreTerminal
                ? "trap '__tw_s=$?; " + restore + "echo " + endPieces(os_, tag, "$__tw_s") +
                      "; trap - INT' INT; " + "__tw_t=$(stty -g 2>/dev/null); "
                : "trap 'echo " + endPieces(os_, tag, "$?") + "; trap - INT' INT; ";
        std::string text = trap + "echo " + beginPieces(os_, tag) + "; command eval " + body +
                           "; __tw_s=$?; " + restore + "trap - INT; echo " +
                           endPieces(os_, tag, "$__tw_s");
        // The braces put the whole line under the guard; without them it would cover only the
        // first statement.
        return guard.empty() ? text + L : guard + "{ " + text + "; }" + L;
    };
    // Measured as typed, with guard, trap, markers and line end, so the command itself must be
    // well below ONE_LINE to go in one line.
    std::string typed = line(singleQuoted(command));
    if (typed.size() <= ONE_LINE) {
        return typed;
    }
    // Too long for one line: lines that gather the command in a variable, then the wrapper.
    std::string lines;
    const auto pieces = quotedPieces(command);
    // The first line assigns, which drops what an earlier command left in the variable; the later
    // ones append. Each line carries the guard because the shell runs each by itself.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        lines += guard + (i == 0 ? "__tw_c=" : "__tw_c=$__tw_c") + pieces[i] + L;
    }
    // The double quotes pass the gathered text to eval as one word, with its blanks and wildcards
    // untouched.
    return lines + line("\"$__tw_c\"");
}

// Types the command and returns without reading its output. On success state_ is still 2, and
// setReady() takes it back to 1.
std::shared_ptr<ShellProcess> ExpectShell::startCommand(const std::string& command,
                                                        bool matchPrompt,
                                                        const std::optional<std::string>& charset,
                                                        bool restoreTerminal) {
    std::lock_guard lock(mutex_);
    // A charset given for one command leaves the shell's own encoding alone, and an unsupported
    // one fails before anything is typed.
    std::string cs = charset ? shelltext::canonicalCharset(*charset) : encoding();
    // A line break would end the typed line inside the wrapper, and the shell would run the rest
    // as a line of its own.
    if (command.find_first_of("\r\n") != std::string::npos) {
        throw IllegalArgumentException(
            std::string("A command may not contain a carriage return or a line feed"));
    }
    if (!streams_) {
        throw IllegalStateException(std::string("InputStream could not be determined."));
    }
    int s = state_.load();
    if (s == 2) {
        throw SshException(std::string("Command still active"), SshException::BAD_API_USAGE);
    }
    if (s == 3) {
        if (ended_) {
            failEnded();
        }
        throw SshException(std::string("Shell is closed!"), SshException::BAD_API_USAGE);
    }
    if (childShell_ && !inStartup_) {
        checkParentAlive();
    }
    // An SshIOException carries an SshException, which is passed on with its own reason; other I/O
    // errors become UNEXPECTED_TERMINATION.
    auto failed = [](const IOException& e) -> SshException {
        if (auto* carried = dynamic_cast<const SshIOException*>(&e)) {
            return carried->getRealException();
        }
        return SshException(
            "Failed to execute command: " + (e.hasMessage() ? *e.message() : std::string("null")),
            SshException::UNEXPECTED_TERMINATION);
    };
    try {
        checkStartupFinished();
    } catch (const IOException& e) {
        throw failed(e);
    }
    // The state is read again because the shell may have been closed since the first look.
    if (state_.load() == 3) {
        throw SshException(std::string("Shell is closed!"), SshException::BAD_API_USAGE);
    }
    // Must come before state_ becomes 2, or a refused command would leave the shell active with
    // nothing running.
    refuseTooLong(command);
    state_ = 2;
    try {
        // rfind(x, 0) == 0 tests for a prefix, so on HPUX "./run" asks for the prompt as well as
        // ". ./env".
        bool prompt =
            matchPrompt ||
            (os_ == OS::HPUX && (command.rfind(".", 0) == 0 || command.rfind("source", 0) == 0));
        std::string promptText;
        if (prompt) {
            setDeadline(Clock::now() + startupTimeout_);
            // The first line end finishes the line the cursor is on, which the first loop skips;
            // the second completes a line holding just the prompt, which the next loop collects.
            // If the input ends early, promptText may be empty.
            std::string twice = std::string(eol(os_)) + std::string(eol(os_));
            write(EncodingUtils::getUTF8Bytes(std::string_view(twice)));
            try {
                int b;
                while ((b = bufferedInput_->read()) >= 0 && b != '\n') {
                }
                std::string raw;
                while ((b = bufferedInput_->read()) >= 0 && b != '\n') {
                    appendCapped(raw, b);
                }
                promptText = std::string(shelltext::trimControl(raw));
            } catch (const InterruptedException&) {
                // Only line ends were typed: the shell is ready as it was.
                state_ = 1;
                throw;
            }
            logOutput("Prompt is " + promptText);
        }
        logOutput("Executing command: " + command);
        std::string endMarker = nextEndMarker();
        // Begin and end marker share one random tag, which ties both to this command and not to
        // similar text in its output.
        std::string tag = tagOf(endMarker);
        std::string typed = wrap(command, tag, restoreTerminal);
        logOutput("Executing raw command: " + typed);
        write(EncodingUtils::encode(typed, cs));
        // Counted after the write, so a command whose write failed is not included.
        ++numCommands_;
        auto output = std::make_unique<ShellInputStream>(*bufferedInput_, *this,
                                                         std::string(BEGIN_MARKER) + tag, endMarker,
                                                         command, prompt, promptText);
        output->setCharset(cs);
        return std::make_shared<ShellProcess>(shared_from_this(), std::move(output), endMarker);
    } catch (const IOException& e) {
        // The line may be half typed, so the shell is closed and not made ready again.
        internalClose();
        throw failed(e);
    }
}

std::shared_ptr<ShellProcess> ExpectShell::executeCommand(
    const std::string& command, bool matchPrompt, bool consume,
    const std::optional<std::string>& charset) {
    // Held until return, so with consume no other thread's command can start before this one has
    // been read to its end.
    auto turn = waitTurn();
    auto process = startCommand(command, matchPrompt, charset);
    if (consume) {
        try {
            process->waitFor();
        } catch (const SshIOException& e) {
            throw e.getRealException();
        } catch (const IOException& e) {
            throw SshException("Failed to execute command: " +
                                   (e.hasMessage() ? *e.message() : std::string("null")),
                               SshException::UNEXPECTED_TERMINATION);
        }
    }
    return process;
}

std::int32_t ExpectShell::executeWithExitCode(const std::string& command) {
    return executeCommand(command)->getExitCode();
}

std::string ExpectShell::executeWithOutput(const std::string& command) {
    return executeCommand(command)->getCommandOutput();
}

void ExpectShell::refuseTooLong(const std::string& command) const {
    // POSIX counts the command's own bytes, since it can be typed in pieces: 262144 pass, 262145
    // are refused. The other families count the whole wrapped line.
    if (isPosix(os_)) {
        if (command.size() > MAX_COMMAND) {
            throw IllegalArgumentException("The command is " + std::to_string(command.size()) +
                                           " bytes long; a command may have at most " +
                                           std::to_string(MAX_COMMAND));
        }
        return;
    }
    // Only the length matters here, so 32 zeros serve as the tag.
    const std::size_t typed = wrap(command, std::string(32, '0'), false).size();
    if (typed > MAX_TYPED_LINE) {
        throw IllegalArgumentException(
            "The command is too long: its typed line of " + std::to_string(typed) +
            " bytes exceeds the " + std::to_string(MAX_TYPED_LINE) + " bytes of a terminal line");
    }
}

ExpectShell::Turn::Turn(const ExpectShell& shell) : lock_(shell.waitTurn()) {}

std::unique_lock<ShellTurn> ExpectShell::waitTurn() const {
    std::unique_lock lock(mutex_, std::defer_lock);
    // With a time-out of 250 ms the waits are 100, 100 and 50 ms, then the call fails. The lock is
    // tried before cancellation is checked, so a free turn is taken even by a cancelled call; when
    // both apply after a failed try, cancellation is reported, not the time-out.
    const auto until = Clock::now() + commandTimeout_;
    // In slices, so that a cancelled call stops waiting.
    while (!lock.try_lock_for(std::min<Clock::duration>(milliseconds(100), until - Clock::now()))) {
        if (ShellCancellation::requested()) {
            throw InterruptedException(std::string("The call was cancelled"));
        }
        if (Clock::now() >= until) {
            throw SshException("Another command of this shell did not end within " +
                                   std::to_string(commandTimeout_.count()) + " ms",
                               SshException::CHANNEL_READ_TIMEOUT);
        }
    }
    return lock;
}

}  // namespace tarnwell::ssh
