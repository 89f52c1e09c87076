#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ssh/shell/ShellInput.h"

namespace tarnwell::ssh {

class ShellProcess;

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
    // Types a password where the command waits for one: as a secret (neither logged nor dumped
    // with the channel data) and without its line end, then reads what comes back for `quiet`.
    // A prompt that reads a password has turned the terminal's echo off, so nothing comes but
    // the '*'s some prompts show per character. Anything else, or the command's end, means the
    // text would be read as a line: it is erased with the terminal's kill character (Ctrl-U)
    // and false returned. Only otherwise is the line end typed.
    bool enterSecret(std::string_view text, std::chrono::milliseconds quiet);

  private:
    ShellProcess& process_;
    const ShellMatcher& matcher_;
    std::mutex mutex_;
    bool eof_ = false;
};

}  // namespace tarnwell::ssh
