#include "ssh/shell/ExpectShell.h"

#include "ssh/common/EncodingUtils.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/shell/ShellDetail.h"
#include "ssh/shell/ShellText.h"

namespace tarnwell::ssh {

using namespace shelldetail;

std::string ExpectShell::wrap(const std::string& command, const std::string& tag,
                              const std::string& endMarker) const {
    (void)endMarker;
    const std::string L(eol(os_));
    const std::string W(echoCommand(os_));
    switch (os_) {
        case OS::WINDOWS:
            return W + " " + beginPieces(os_, tag) + " && " + command + " && " + W + " " +
                   endPieces(os_, tag, "0") + " || " + W + " " + endPieces(os_, tag, "1") + L;
        case OS::OPENVMS:
            return "PIPE " + W + " " + beginPieces(os_, tag) + " && " + command + " && " + W + " " +
                   endPieces(os_, tag, "0") + " || " + W + endPieces(os_, tag, "1") + L;
        case OS::POWERSHELL:
            return "echo " + beginPieces(os_, tag) + "; " + command + "; echo " +
                   endPieces(os_, tag, "$?") + L;
        default: {
            // "command eval" keeps '#', open quotes and a trailing '&' of the command away from the
            // trailer; the status is taken before the trap is removed.
            std::string line = "trap 'echo " + endPieces(os_, tag, "$?") +
                               "; trap - INT' INT; echo " + beginPieces(os_, tag) +
                               "; command eval " + singleQuoted(command) +
                               "; __tw_s=$?; trap - INT; echo " + endPieces(os_, tag, "$__tw_s");
            if (!guardPid_.empty()) {
                // Typed into the parent after the su shell has gone, it does nothing.
                return ownShellGuard() + "{ " + line + "; }" + L;
            }
            return line + L;
        }
    }
}

std::shared_ptr<ShellProcess> ExpectShell::startCommand(const std::string& command,
                                                        bool matchPrompt,
                                                        const std::optional<std::string>& charset) {
    std::lock_guard lock(mutex_);
    std::string cs = charset ? shelltext::canonicalCharset(*charset) : encoding();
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
    if (state_.load() == 3) {
        throw SshException(std::string("Shell is closed!"), SshException::BAD_API_USAGE);
    }
    state_ = 2;
    try {
        bool prompt =
            matchPrompt ||
            (os_ == OS::HPUX && (command.rfind(".", 0) == 0 || command.rfind("source", 0) == 0));
        std::string promptText;
        if (prompt) {
            setDeadline(Clock::now() + startupTimeout_);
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
        Log::debug("Executing command: " + command);
        std::string endMarker = nextEndMarker();
        std::string tag = tagOf(endMarker);
        std::string typed = wrap(command, tag, endMarker);
        Log::debug("Executing raw command: {}", typed);
        write(EncodingUtils::encode(typed, cs));
        ++numCommands_;
        auto output = std::make_unique<ShellInputStream>(*bufferedInput_, *this,
                                                         std::string(BEGIN_MARKER) + tag, endMarker,
                                                         command, prompt, promptText);
        output->setCharset(cs);
        return std::make_shared<ShellProcess>(shared_from_this(), std::move(output), endMarker);
    } catch (const IOException& e) {
        internalClose();
        throw failed(e);
    }
}

std::shared_ptr<ShellProcess> ExpectShell::executeCommand(
    const std::string& command, bool matchPrompt, bool consume,
    const std::optional<std::string>& charset) {
    // One command at a time: a caller that finds another command running or starting is
    // refused at once rather than queued behind it.
    std::unique_lock lock(mutex_, std::try_to_lock);
    refuseIfBusy(lock);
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
        if (ended_) {
            failEnded();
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

void ExpectShell::refuseIfBusy(std::unique_lock<std::recursive_mutex>& lock) {
    if (!lock.owns_lock()) {
        throw SshException(std::string("Command still active"), SshException::BAD_API_USAGE);
    }
}

}  // namespace tarnwell::ssh
