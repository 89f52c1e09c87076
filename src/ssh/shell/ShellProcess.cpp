#include "ssh/shell/ShellProcess.h"

#include "ssh/common/Exceptions.h"
#include "ssh/shell/ExpectShell.h"
#include "ssh/shell/ShellDetail.h"

namespace tarnwell::ssh {

using namespace shelldetail;

ShellProcess::ShellProcess(std::shared_ptr<ExpectShell> shell,
                           std::unique_ptr<ShellInputStream> output, std::string endMarker)
    : shell_(std::move(shell)),
      output_(std::move(output)),
      bufferedInput_(*output_),
      endMarker_(std::move(endMarker)),
      started_(Clock::now()) {}

ShellProcess& ShellProcess::waitFor() {
    // The shell's lock while its input is read: what is read after the end (by an interrupt, or
    // discarded) must not meet the next command's reads.
    std::lock_guard lock(shell_->mutex_);
    shell_->setDeadline(started_ + shell_->commandTimeout());
    try {
        while (output_->isActive()) {
            if (bufferedInput_.read() < 0 || shell_->isClosed()) {
                break;
            }
        }
    } catch (const InterruptedException&) {
        interrupt(milliseconds(5000));
        throw InterruptedException(
            std::string("The call was cancelled; its command was interrupted"));
    } catch (const PromptAgainException&) {
        interrupt(milliseconds(5000));
        throw;
    } catch (const SshIOException& e) {
        if (!isTimeout(e)) {
            shell_->internalClose();
            throw;
        }
        failTimedOut();
    } catch (const IOException&) {
        shell_->internalClose();
        throw;
    }
    // Closed by another call, or the channel ended before the command began: no end of the
    // command was seen, whatever the output holds.
    if (shell_->hasEnded()) {
        shell_->failEnded();
    }
    if (shell_->isClosed() && !output_->endedByMarker()) {
        throw SshException(std::string("The shell was closed before the command ended"),
                           SshException::UNEXPECTED_TERMINATION);
    }
    return *this;
}

void ShellProcess::failTimedOut() {
    interrupt(milliseconds(5000));
    throw SshException("The command did not end within " +
                           std::to_string(shell_->commandTimeout().count()) +
                           " ms and was interrupted",
                       SshException::CHANNEL_READ_TIMEOUT);
}

bool ShellProcess::interrupt(milliseconds bound) {
    std::lock_guard lock(shell_->mutex_);
    ShellCancellation::Ignore ignore;
    auto until = Clock::now() + bound;
    auto drain = [&](Clock::time_point deadline) {
        shell_->setDeadline(deadline);
        try {
            while (output_->isActive() && !shell_->isClosed()) {
                if (bufferedInput_.read() < 0) {
                    break;
                }
            }
        } catch (const SshIOException& e) {
            if (!isTimeout(e)) {
                shell_->internalClose();
            }
        } catch (const Exception&) {
            shell_->internalClose();
        }
    };
    try {
        const std::uint8_t ctrlC = 0x03;
        shell_->write(std::span(&ctrlC, 1));
        // The wrapper's trap prints the end marker; some shells abandon the line instead.
        drain(std::min(until, Clock::now() + milliseconds(1500)));
        if (!output_->isActive() && !shell_->isClosed() && isPosix(shell_->getOS()) &&
            !output_->lineFinished(std::min(until, Clock::now() + milliseconds(300)))) {
            // The trap ran but the line goes on (bash restarts a read builtin after it): the
            // trap is gone now, so a second Ctrl-C abandons the line. What is typed next must
            // not reach the shell before it has taken that Ctrl-C, or the Ctrl-C takes it too.
            shell_->write(std::span(&ctrlC, 1));
            output_->skipUntilQuiet(milliseconds(200),
                                    std::min(until, Clock::now() + milliseconds(1000)));
        }
        if (output_->isActive() && !shell_->isClosed()) {
            shell_->write(std::span(&ctrlC, 1));
            drain(std::min(until, Clock::now() + milliseconds(300)));
        }
        if (output_->isActive() && !shell_->isClosed()) {
            std::string tag = tagOf(endMarker_);
            ExpectShell::OS os = shell_->getOS();
            std::string line;
            if (output_->expectingBegin() && isPosix(os)) {
                line = "echo " + beginPieces(os, tag) + "; ";
            }
            line += isPosix(os)
                        ? "echo " + endPieces(os, tag, "130")
                        : std::string(ExpectShell::echoCommand(os)) + " " + endPieces(os, tag, "1");
            shell_->typeAndReturn(line);
            drain(until);
        }
    } catch (const Exception&) {
        shell_->internalClose();
    }
    if (output_->isActive() && !shell_->isClosed()) {
        shell_->internalClose();
        return false;
    }
    return !output_->isActive();
}

}  // namespace tarnwell::ssh
