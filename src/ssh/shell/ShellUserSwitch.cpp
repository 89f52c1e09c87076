#include "ssh/shell/ExpectShell.h"

#include "ssh/common/EncodingUtils.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/shell/ShellDetail.h"
#include "ssh/shell/ShellText.h"

namespace tarnwell::ssh {

using namespace shelldetail;

void ExpectShell::failEnded() {
    throw SshException(std::string("The su shell has ended"), SshException::SHELL_COMMAND_FAILED);
}

void ExpectShell::checkParentAlive() {
    if (!parentProcess_->isActive()) {
        inputEnded(false);
        failEnded();
    }
    // Takes only what has arrived: the parent's end marker when the su shell has gone.
    setDeadline(Clock::now());
    try {
        while (bufferedInput_->read() >= 0) {
        }
        inputEnded(false);
        failEnded();
    } catch (const SshIOException& e) {
        if (!isTimeout(e)) {
            throw;
        }
    }
}

void ExpectShell::failInterrupted(ShellProcess& process, std::exception_ptr failure) {
    process.interrupt(milliseconds(5000));
    std::rethrow_exception(failure);
}

std::shared_ptr<ExpectShell> ExpectShell::startChild(std::shared_ptr<ShellProcess> process) {
    const std::string command = process->command();
    auto refused = [&] {
        return SshException("The command failed: " + command, SshException::SHELL_COMMAND_FAILED);
    };
    if (!process->isActive()) {
        throw refused();
    }
    std::shared_ptr<ExpectShell> child(new ExpectShell(process, os_, *this));
    try {
        child->startMarkerTest();
        // The new shell counts as started only once it answers its own marker test; the
        // command's end coming first means it never started.
        child->checkStartupFinished();
    } catch (const InterruptedException&) {
        failInterrupted(*process, std::current_exception());
    } catch (const Exception&) {
        if (process->isActive()) {
            process->interrupt(milliseconds(5000));
        }
        throw refused();
    }
    if (child->inStartup() || !process->isActive()) {
        if (process->isActive()) {
            process->interrupt(milliseconds(5000));
        }
        throw refused();
    }
    return child;
}

namespace {

using Seen = ShellProcessController::Seen;
using Watch = ShellProcessController::Watch;

// The command waits at a prompt that asks for a password, but not at the one expected.
IOException promptNotFound(const ExpectShell& shell, std::string_view line,
                           std::optional<std::string_view> expected) {
    std::string shown(withoutTrailingBlanks(line));
    if (shown.size() > 200) {
        shown.erase(0, shown.size() - 200);
    }
    shell.secrets().mask(shown);
    return IOException("The password prompt " +
                       (expected ? "\"" + std::string(*expected) + "\" " : std::string()) +
                       "was not found: the command waits at \"" + shown + "\"; nothing was typed");
}

// The rest of the line at whose end a password was typed (the line end echoed after it).
Watch restOfLine(std::size_t maxBytes, Clock::time_point until) {
    Watch w;
    w.atPause = false;
    w.maxLines = 1;
    w.maxBytes = maxBytes;
    w.until = until;
    return w;
}

// The line after a typed password, checked for the text of a refusal; with stopAtPause, an
// unfinished line that pauses (a new shell's prompt) ends the check.
Watch refusal(std::string_view errorText, std::size_t maxBytes, Clock::time_point until,
              bool stopAtPause) {
    Watch w;
    w.pattern = errorText;
    w.atPause = false;
    w.stopAtPause = stopAtPause;
    w.maxLines = 1;
    w.maxBytes = maxBytes;
    w.until = until;
    return w;
}

void resetIfMarked(ShellProcess& process) {
    if (process.bufferedInput().hasMark()) {
        process.reset();
    }
    process.mark(-1);
}

// A line end would enter the password where it stands, and the terminal's other control
// characters (end of file, interrupt, kill, ...) act on the line: a password is typed only when
// it has none.
void refuseUnsafePassword(const platform::SecureString& password) {
    for (char c : password.view()) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '\r' || b == '\n') {
            throw IllegalArgumentException(
                std::string("A password may not contain a carriage return or a line feed"));
        }
        if ((b < 0x20 && b != '\t') || b == 0x7F) {
            throw IllegalArgumentException(
                std::string("A password may not contain a control character"));
        }
    }
}

// How long an echo of the typed password may take to come back: a few times what the command's
// begin marker took, which spans at least one round trip to the shell.
milliseconds echoWait(const ShellProcess& process) {
    const auto took = std::chrono::duration_cast<milliseconds>(process.began() - process.started());
    return std::clamp(took * 4, milliseconds(500), milliseconds(5000));
}

IOException echoed(std::string_view prompt) {
    return IOException("The prompt \"" + std::string(prompt) +
                       "\" echoed what was typed, so it is not a password prompt; the password "
                       "was erased and not entered");
}

}  // namespace

std::shared_ptr<ExpectShell> ExpectShell::su(const std::string& command) {
    auto turn = waitTurn();
    return startChild(startCommand(command, false, std::nullopt, true));
}

std::shared_ptr<ExpectShell> ExpectShell::su(const std::string& command,
                                             const platform::SecureString& password,
                                             const std::string& prompt,
                                             const ShellMatcher& matcher) {
    static constexpr std::size_t LIMIT = 1024;
    refuseUnsafePassword(password);
    // The line's trailing blanks are left out of the comparison, so the prompt's are too.
    const std::string expected(withoutTrailingBlanks(prompt));
    // Held throughout, though the command runs on: what the watch reads must not meet another
    // command's reads.
    auto turn = waitTurn();
    addSecret(password);
    auto process = startCommand(command, false, std::nullopt, true);
    ShellProcessController controller(*process, matcher);
    std::string line;
    try {
        process->mark(static_cast<int>(LIMIT));
        Watch search;
        search.pattern = expected;
        // An unfinished line that pauses and asks for nothing is the new shell's prompt.
        search.stopAtPause = true;
        search.maxLines = 10;
        search.maxBytes = LIMIT;
        search.until = Clock::now() + startupTimeout_;
        const Seen seen = controller.watch(search, line);
        if (seen == Seen::OTHER_PROMPT) {
            failInterrupted(*process,
                            std::make_exception_ptr(promptNotFound(*this, line, expected)));
        }
        if (seen != Seen::MATCH) {
            Log::debug("su password expression not matched");
            resetIfMarked(*process);
            return startChild(process);
        }
        Log::debug("su password expression matched");
        process->mark(-1);
        if (!controller.enterSecret(password.view(), echoWait(*process))) {
            failInterrupted(*process, std::make_exception_ptr(echoed(expected)));
        }
        controller.watch(restOfLine(LIMIT, Clock::now() + startupTimeout_), line);
        process->mark(static_cast<int>(LIMIT));
        // A new shell sits at its prompt: an unfinished line that pauses is no refusal.
        if (process->isActive() && controller.watch(refusal(passwordErrorText_, LIMIT,
                                                            Clock::now() + startupTimeout_, true),
                                                    line) == Seen::MATCH) {
            failInterrupted(
                *process, std::make_exception_ptr(IOException(std::string("Incorrect password!"))));
        }
        resetIfMarked(*process);
    } catch (const InterruptedException&) {
        failInterrupted(*process, std::current_exception());
    }
    return startChild(process);
}

std::shared_ptr<ShellProcess> ExpectShell::sudo(const std::string&) {
    throw NoSuchElementException(std::string("No value present"));
}

std::shared_ptr<ShellProcess> ExpectShell::sudo(const std::string& command,
                                                const platform::SecureString& password,
                                                const std::optional<std::string>& prompt,
                                                const ShellMatcher& matcher) {
    static constexpr std::size_t LIMIT = 4096;
    refuseUnsafePassword(password);
    std::string expected;
    std::string typed = command;
    const bool own = !prompt && isPosix(os_);
    if (prompt) {
        // The line's trailing blanks are left out of the comparison, so the prompt's are too.
        expected = withoutTrailingBlanks(*prompt);
    } else if (own) {
        // A prompt of our own, so that output that merely looks like a prompt never gets the
        // password. Given as an assignment before "command eval", it reaches what the command
        // runs and is gone afterwards, even when the line is abandoned.
        expected = "[sudo:" + shelltext::randomTag().substr(0, 16) + "] Password:";
        typed = "SUDO_PROMPT=" + singleQuoted(expected) + " command eval " + singleQuoted(command);
    } else {
        expected = withoutTrailingBlanks(passwordPrompt_);
    }
    auto turn = waitTurn();
    addSecret(password);
    auto process = startCommand(typed, false, std::nullopt);
    const auto bound = process->started() + commandTimeout_;
    auto within = [&](milliseconds wait) { return std::min(bound, Clock::now() + wait); };
    ShellProcessController controller(*process, matcher);
    std::string line;
    try {
        process->mark(static_cast<int>(LIMIT));
        Watch search;
        search.pattern = expected;
        // Our own prompt cannot be faked by output: it is looked for over the whole output, at
        // the end of a line too. A given one, over ten lines as long as the start-up time-out.
        search.endsLine = own;
        search.maxLines = own ? 0 : 10;
        search.until = own ? bound : within(startupTimeout_);
        const Seen seen = controller.watch(search, line);
        if (seen == Seen::OTHER_PROMPT) {
            failInterrupted(
                *process,
                std::make_exception_ptr(promptNotFound(
                    *this, line, own ? std::nullopt : std::optional<std::string_view>(expected))));
        }
        if (seen == Seen::TIMEOUT && own) {
            process->failTimedOut();
        }
        if (seen != Seen::MATCH) {
            Log::debug("sudo password expression not matched");
            resetIfMarked(*process);
            return process;
        }
        Log::debug("sudo password expression matched");
        process->mark(-1);
        if (!controller.enterSecret(password.view(), echoWait(*process))) {
            failInterrupted(*process, std::make_exception_ptr(echoed(expected)));
        }
        if (own) {
            // sudo prints its prompt once per password it wants.
            process->failOnPrompt(expected);
        }
        controller.watch(restOfLine(LIMIT, within(startupTimeout_)), line);
        process->clearOutput();
        process->mark(static_cast<int>(LIMIT));
        if (process->isActive() &&
            controller.watch(refusal(passwordErrorText_, LIMIT, within(startupTimeout_), false),
                             line) == Seen::MATCH) {
            // sudo asks again: interrupt it at that prompt, where it takes Ctrl-C as giving up.
            Watch again;
            again.pattern = expected;
            again.endsLine = own;
            again.maxBytes = LIMIT;
            again.until = within(milliseconds(3000));
            try {
                controller.watch(again, line);
            } catch (const IOException&) {
                // Interrupted below all the same.
            }
            failInterrupted(
                *process, std::make_exception_ptr(IOException(std::string("Incorrect password!"))));
        }
        resetIfMarked(*process);
    } catch (const InterruptedException&) {
        failInterrupted(*process, std::current_exception());
    } catch (const PromptAgainException&) {
        failInterrupted(*process, std::current_exception());
    }
    return process;
}

std::string ExpectShell::ownShellGuard() const {
    return "[ \"$$\" = " + guardPid_ + " ] && ";
}

void ExpectShell::exit() {
    // Never waits: "exit" typed now would go to the running program.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || state_.load() == 2) {
        throw SshException(std::string("Command still active"), SshException::BAD_API_USAGE);
    }
    if (ended_) {
        internalClose();
        return;
    }
    std::string line = "exit" + std::string(eol(os_));
    if (childShell_) {
        try {
            checkParentAlive();
        } catch (const Exception&) {
            // The su shell is gone: an exit now would end the parent's shell.
            internalClose();
            return;
        }
        if (!guardPid_.empty()) {
            line = ownShellGuard() + "exit" + std::string(eol(os_));
        }
    }
    write(EncodingUtils::getUTF8Bytes(std::string_view(line)));
    if (childShell_) {
        // The parent's su command ends with the child shell; bounded, the channel may be gone.
        setDeadline(Clock::now() + std::min(startupTimeout_, milliseconds(10000)));
        try {
            while (bufferedInput_->read() >= 0) {
            }
        } catch (const Exception&) {
        }
    }
    internalClose();
}

}  // namespace tarnwell::ssh
