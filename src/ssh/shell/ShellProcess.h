#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ssh/shell/ShellInput.h"
#include "ssh/shell/ShellOutput.h"

namespace tarnwell::ssh {

class ExpectShell;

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
    void failOnPrompt(std::string prompt) { output_->failOnPrompt(std::move(prompt)); }

    ShellInput& bufferedInput() noexcept { return bufferedInput_; }
    ExpectShell& shell() noexcept { return *shell_; }
    const std::shared_ptr<ExpectShell>& shellPtr() const noexcept { return shell_; }
    const std::string& endMarker() const noexcept { return endMarker_; }
    const std::string& command() const noexcept { return output_->command(); }
    // When the command was typed; its time-out counts from here.
    ChannelSource::Clock::time_point started() const noexcept { return started_; }
    // When its begin marker line was read; before that, the default time point.
    ChannelSource::Clock::time_point began() const noexcept { return output_->began(); }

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

}  // namespace tarnwell::ssh
