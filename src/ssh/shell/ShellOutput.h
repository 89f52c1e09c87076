#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ssh/common/Exceptions.h"
#include "ssh/shell/ShellInput.h"

namespace tarnwell::ssh {

class ExpectShell;

// The command's output showed our own password prompt once more after the password was typed:
// the program asks again. Raised by the read that completes the prompt.
class PromptAgainException : public IOException {
  public:
    using IOException::IOException;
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
    // From now on, `prompt` ending a line of output raises PromptAgainException, once.
    void failOnPrompt(std::string prompt) {
        again_ = std::move(prompt);
        recent_.clear();
    }
    // Whether the output ended at its end marker or the prompt (not at the end of the input).
    bool endedByMarker() const noexcept { return byMarker_; }
    // When the begin marker line was read; the command's start until then.
    ChannelSource::Clock::time_point began() const noexcept { return began_; }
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
    bool byMarker_ = false;
    ChannelSource::Clock::time_point began_{};
    std::string again_;
    std::string recent_;
};

}  // namespace tarnwell::ssh
