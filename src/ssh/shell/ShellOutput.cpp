/*
 * Cuts one command's output out of the input its shell reads. The first read passes over lines
 * until one ends with the begin marker; after that each read checks whether the end marker, or the
 * prompt when asked, starts at the current position, and otherwise hands out one byte. A marker
 * leads to cleanup, which settles the exit code and marks the shell ready. The helpers that read
 * on past the end take bytes straight from the shared input, so calling them earlier would swallow
 * output.
 */
#include "ssh/shell/ShellOutput.h"

#include <array>
#include <charconv>

#include "ssh/common/EncodingUtils.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/Properties.h"
#include "ssh/shell/ExpectShell.h"
#include "ssh/shell/ShellDetail.h"
#include "ssh/shell/ShellText.h"

namespace tarnwell::ssh {

using namespace shelldetail;

// Holds the input and the shell by reference, so both must outlive the stream.
ShellInputStream::ShellInputStream(ShellInput& in, ExpectShell& shell, std::string beginMarker,
                                   std::string endMarker, std::string command, bool matchPrompt,
                                   std::string prompt)
    : in_(in),
      shell_(shell),
      beginMarker_(std::move(beginMarker)),
      endMarker_(std::move(endMarker)),
      prompt_(std::move(prompt)),
      matchPrompt_(matchPrompt),
      command_(std::move(command)) {}

void ShellInputStream::keep(std::uint8_t b) {
    if (output_.size() < MAX_KEPT_OUTPUT) {
        output_.push_back(static_cast<char>(b));
    } else {
        truncated_ = true;
    }
    currentLine_.push_back(static_cast<char>(b));
    if (b == '\n') {
        shell_.logOutput(currentLine_);
        currentLine_.clear();
    } else if (currentLine_.size() > MAX_KEPT_LINE) {
        // A line that grows too long without a line feed is dropped from the log, which bounds
        // memory; output_ still takes its bytes up to its own cap.
        currentLine_.clear();
    }
    if (!again_.empty()) {
        recent_.push_back(static_cast<char>(b));
        // recent_ slides along the output and holds its last again_.size() bytes, so the prompt is
        // found wherever it stands. With a prompt of 9 bytes, the tenth byte pushes out the first.
        if (recent_.size() > again_.size()) {
            recent_.erase(0, recent_.size() - again_.size());
        }
        if (recent_ == again_) {
            // Cleared before the throw, so the reads that drain the interrupted command do not
            // raise it again.
            again_.clear();
            throw PromptAgainException(std::string(
                "The command asked for the password again; it was typed once, and the command "
                "was interrupted"));
        }
    }
}

int ShellInputStream::read() {
    // Bytes after the end belong to whatever the shell prints next, never to this command.
    if (ended_) {
        return -1;
    }
    if (expectingBegin_) {
        Log::debug("Expecting begin marker");
        for (;;) {
            auto line = readLine();
            if (!line) {
                Log::debug("Failed to read from shell whilst waiting for begin marker");
                // active_ stays true and the exit code stays EXIT_CODE_PROCESS_ACTIVE: the command
                // was never seen to begin.
                ended_ = true;
                shell_.inputEnded(true);
                return -1;
            }
            // Only the end of the line is compared, as other text, such as a prompt, may stand
            // before the marker.
            if (line->size() >= beginMarker_.size() &&
                line->compare(line->size() - beginMarker_.size(), beginMarker_.size(),
                              beginMarker_) == 0) {
                break;
            }
        }
        currentLine_.clear();
        began_ = ChannelSource::Clock::now();
        expectingBegin_ = false;
        Log::debug("Found begin marker");
    }
    // A failed match is undone by the reset below, so the mark must cover the longer of the two.
    const std::size_t limit = std::max(endMarker_.size(), prompt_.size());
    in_.mark(static_cast<int>(limit));
    int b = in_.read();
    const std::string* marker = nullptr;
    if (b >= 0 && matched_ < endMarker_.size() &&
        static_cast<unsigned char>(endMarker_[matched_]) == b) {
        marker = &endMarker_;
    } else if (b >= 0 && matchPrompt_ && matched_ < prompt_.size() &&
               static_cast<unsigned char>(prompt_[matched_]) == b) {
        marker = &prompt_;
    }
    // With an end marker of ##E and input ###E, the first two bytes match and the third does not.
    // The reset goes back to the first #, which is returned as output, and the next call matches
    // ##E from the second one. Giving up all the bytes read so far would miss that marker.
    if (marker != nullptr) {
        ++matched_;
        while (matched_ < marker->size()) {
            int next = in_.read();
            if (next < 0 || static_cast<unsigned char>((*marker)[matched_]) != next) {
                break;
            }
            ++matched_;
        }
        if (matched_ == marker->size()) {
            shell_.logOutput(*marker);
            byMarker_ = true;
            // A status follows the end marker only; after a prompt, waiting for one could last
            // until the deadline.
            if (marker == &endMarker_) {
                cleanup(true, "end");
            } else {
                cleanup(false, "prompt");
            }
            if (Properties::isTrue("tarnwell.discardShellInputBeforeEOF")) {
                std::array<std::uint8_t, 255> discard{};
                long n = in_.readSome(discard);
                shell_.logOutput("Discarded " +
                                 (n > 0 ? EncodingUtils::getUTF8String(
                                              std::span(discard).first(static_cast<std::size_t>(n)))
                                        : std::string()));
            }
            return -1;
        }
    }
    in_.reset();
    b = in_.read();
    if (b < 0) {
        Log::debug("Stream ended before we could read an exit code");
        cleanup(false, "EOF");
        shell_.inputEnded(false);
        return -1;
    }
    matched_ = 0;
    keep(static_cast<std::uint8_t>(b));
    in_.mark(-1);
    return b;
}

// Slides a window as long as the end marker over the input. A time-out or the end of the input
// gives false; other errors reach the caller.
bool ShellInputStream::lineFinished(ChannelSource::Clock::time_point deadline) {
    shell_.setDeadline(deadline);
    std::string window;
    try {
        for (int b; (b = in_.read()) >= 0;) {
            window.push_back(static_cast<char>(b));
            if (window.size() > endMarker_.size()) {
                window.erase(0, 1);
            }
            if (window == endMarker_) {
                return true;
            }
        }
    } catch (const SshIOException& e) {
        if (!isTimeout(e)) {
            throw;
        }
    }
    return false;
}

void ShellInputStream::skipUntilQuiet(milliseconds pause,
                                      ChannelSource::Clock::time_point deadline) {
    try {
        for (;;) {
            // Each byte renews the pause, but never beyond the deadline: with 200 ms and 1000 ms,
            // a shell that keeps printing is left after 1000 ms.
            shell_.setDeadline(std::min(deadline, Clock::now() + pause));
            if (in_.read() < 0) {
                return;
            }
        }
    } catch (const SshIOException& e) {
        if (!isTimeout(e)) {
            throw;
        }
    }
}

// Gives at most one byte per call, because each must pass the marker check in read() and waiting
// for more could hold back one already there.
long ShellInputStream::readSome(std::span<std::uint8_t> buffer) {
    if (buffer.empty()) {
        return 0;
    }
    int b = read();
    if (b < 0) {
        return -1;
    }
    buffer[0] = static_cast<std::uint8_t>(b);
    return 1;
}

std::optional<std::string> ShellInputStream::readLine() {
    in_.mark(-1);
    if (!active_) {
        throw EOFException();
    }
    // Only the line's end is compared with the marker.
    std::string text;
    int b;
    for (;;) {
        b = in_.read();
        if (b < 0 || b == '\n' || b == '\r') {
            break;
        }
        text.push_back(static_cast<char>(b));
        if (text.size() > 2 * MAX_KEPT_LINE) {
            text.erase(0, text.size() - MAX_KEPT_LINE);
        }
    }
    // CR, LF and CRLF each end one line: a byte after CR that is not LF is put back for the next
    // line.
    if (b == '\r') {
        in_.mark(1);
        if (in_.read() != '\n') {
            in_.reset();
        }
    }
    std::string_view trimmed = shelltext::trimControl(text);
    // Text cut off by the end of the input still counts as a line; the call after it returns
    // nullopt. A blank line gives an empty string instead.
    if (b < 0 && trimmed.empty()) {
        return std::nullopt;
    }
    shell_.logOutput(b < 0 ? text : text + static_cast<char>(b));
    return std::string(trimmed);
}

void ShellInputStream::cleanup(bool collect, std::string_view reason) {
    Log::debug("Found " + std::string(reason) + " marker");
    // The status comes from the same input, so it is read before the shell is marked ready for
    // another command.
    exitCode_ = collect ? collectExitCode() : EXIT_CODE_UNKNOWN;
    active_ = false;
    ended_ = true;
    shell_.setReady();
}

std::int32_t ShellInputStream::collectExitCode() {
    Log::debug("Looking for exit code");
    std::string text;
    for (;;) {
        int b = in_.read();
        if (b < 0) {
            break;
        }
        text.push_back(static_cast<char>(b));
        if (b == '\n' || text.size() > 64) {
            break;
        }
    }
    std::string_view t = shelltext::trimControl(text);
    if (t == "True") {
        return 0;
    }
    if (t == "False") {
        return 1;
    }
    // from_chars takes no plus sign, so one is removed by hand. "+5" gives 5, while "++5" and
    // "+-5" are refused, and 4294967295 does not fit an int32 and becomes EXIT_CODE_UNKNOWN.
    std::string_view digits = t;
    if (!digits.empty() && digits[0] == '+') {
        digits.remove_prefix(1);
    }
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (!digits.empty() && digits[0] != '+' && ec == std::errc() &&
        end == digits.data() + digits.size() &&
        !(t.size() > 0 && t[0] == '+' && digits[0] == '-')) {
        Log::debug("Exit code is " + std::to_string(value));
        return value;
    }
    Log::debug("Failed to get exit code: " + std::string(t));
    return EXIT_CODE_UNKNOWN;
}

std::string ShellInputStream::getCommandOutput() const {
    std::string t(shelltext::trimControl(output_));
    // Masked before decoding, since the secrets are kept as the bytes typed.
    shell_.secrets().mask(t);
    return EncodingUtils::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()), charset_);
}

}  // namespace tarnwell::ssh
