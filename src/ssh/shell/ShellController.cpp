/*
 * Reads a running command's output one byte at a time and judges the unfinished line with the
 * matcher. Each reader holds the same mutex for its whole call and sets eof_ when the input ends.
 * The watching and secret-typing calls set the shell's deadline themselves, while the other two
 * wait under whatever deadline is in force.
 */
#include "ssh/shell/ShellController.h"

#include "ssh/common/SecretSendScope.h"
#include "ssh/shell/ExpectShell.h"
#include "ssh/shell/ShellDetail.h"

namespace tarnwell::ssh {

using namespace shelldetail;

// Compares the shorter length of the two. For the pattern "abc", "ab" needs more, "abx" fails and
// "abc" matches; an empty side never matches.
ShellMatcher::Continue ShellDefaultMatcher::matches(std::string_view line,
                                                    std::string_view pattern) const {
    std::size_t n = std::min(line.size(), pattern.size());
    if (n == 0 || line.substr(0, n) != pattern.substr(0, n)) {
        return Continue::CONTENT_DOES_NOT_MATCH;
    }
    return line.size() == pattern.size() ? Continue::CONTENT_MATCHES
                                         : Continue::MORE_CONTENT_NEEDED;
}

bool ShellProcessController::expect(std::string_view pattern) {
    std::lock_guard lock(mutex_);
    ExpectShell& shell = process_.shell();
    std::string line;
    for (;;) {
        int b = process_.bufferedInput().read();
        if (b < 0) {
            eof_ = true;
            shell.logOutput("Expect encountered EOF " + line);
            return false;
        }
        if (b != '\r' && b != '\n' && line.size() < MAX_LINE) {
            line.push_back(static_cast<char>(b));
        }
        // Judged before the line end is looked at, so a match leaves the rest of the line, its CR
        // and LF included, for the next reader.
        if (matcher_.matches(line, pattern) == ShellMatcher::Continue::CONTENT_MATCHES) {
            shell.logOutput("Matched: [" + std::string(pattern) + "] " + line);
            return true;
        }
        if (b == '\n') {
            shell.logOutput("Shell output: " + line);
            return false;
        }
    }
}

ShellProcessController::Seen ShellProcessController::watch(const Watch& w, std::string& line) {
    std::lock_guard lock(mutex_);
    ExpectShell& shell = process_.shell();
    line.clear();
    bool cut = false;     // the line has lost its start
    bool judged = false;  // the unfinished line was judged at a pause and has not grown since
    int lines = 0;
    std::size_t bytes = 0;
    auto isPattern = [&](std::string_view text) {
        if (w.pattern.empty()) {
            return false;
        }
        // Only the tail is compared: with a pattern of 4 characters and a text of 10, the matcher
        // sees the text from offset 6.
        if (w.endsLine) {
            return text.size() >= w.pattern.size() &&
                   matcher_.matches(text.substr(text.size() - w.pattern.size()), w.pattern) ==
                       ShellMatcher::Continue::CONTENT_MATCHES;
        }
        return !cut && matcher_.matches(text, w.pattern) == ShellMatcher::Continue::CONTENT_MATCHES;
    };
    for (;;) {
        // Checked before reading, so a match or line limit reached on the last allowed byte is
        // reported first.
        if (w.maxBytes != 0 && bytes >= w.maxBytes) {
            return Seen::BYTES;
        }
        const bool pauseMatters = !line.empty() && !judged && (w.atPause || w.stopAtPause);
        // The short deadline applies only while an unjudged unfinished line could decide
        // something; otherwise the read may wait until w.until.
        shell.setDeadline(pauseMatters ? std::min(w.until, Clock::now() + w.pause) : w.until);
        int b;
        try {
            b = process_.bufferedInput().read();
        } catch (const SshIOException& e) {
            if (!isTimeout(e)) {
                throw;
            }
            // Both deadlines raise the same timeout, so the clock tells a mere pause from the end
            // of the watch.
            if (!pauseMatters || Clock::now() >= w.until) {
                return Seen::TIMEOUT;
            }
            // Without this, the same unchanged line would be judged again after every further
            // pause.
            judged = true;
            // "Password: " is judged as "Password:", so a pattern used at a pause must not end in
            // blanks itself.
            const std::string_view text = withoutTrailingBlanks(line);
            if (w.atPause && isPattern(text)) {
                return Seen::MATCH;
            }
            if (w.atPause && asksForPassword(text)) {
                return Seen::OTHER_PROMPT;
            }
            if (w.stopAtPause) {
                return Seen::PAUSED;
            }
            continue;
        }
        if (b < 0) {
            eof_ = true;
            return Seen::END;
        }
        ++bytes;
        if (b == '\n') {
            line.clear();
            cut = false;
            judged = false;
            if (w.maxLines != 0 && ++lines >= w.maxLines) {
                return Seen::LINES;
            }
            continue;
        }
        if (b == '\r') {
            continue;
        }
        judged = false;
        line.push_back(static_cast<char>(b));
        // Trimming waits for 2049 characters and then drops 1025, so the erase does not run for
        // every byte of a long line.
        if (line.size() > 2 * MAX_LINE) {
            line.erase(0, line.size() - MAX_LINE);
            cut = true;
        }
        if (!w.atPause && isPattern(line)) {
            return Seen::MATCH;
        }
    }
}

std::optional<std::string> ShellProcessController::readLine() {
    std::lock_guard lock(mutex_);
    if (!process_.isActive()) {
        return std::nullopt;
    }
    std::string line;
    for (;;) {
        int b = process_.bufferedInput().read();
        if (b < 0) {
            eof_ = true;
            // Text cut off by the end of output still counts as a line, while an empty line gives
            // an empty string, not nullopt.
            if (line.empty()) {
                return std::nullopt;
            }
            return line;
        }
        if (b == '\n') {
            return line;
        }
        if (b != '\r' && line.size() < MAX_LINE) {
            line.push_back(static_cast<char>(b));
        }
    }
}

bool ShellProcessController::enterSecret(std::string_view text, std::chrono::milliseconds quiet) {
    std::lock_guard lock(mutex_);
    ExpectShell& shell = process_.shell();
    {
        SecretSendScope secret;
        shell.type(text);
    }
    auto erase = [&] {
        const std::uint8_t kill = 0x15;
        shell.write(std::span(&kill, 1));
    };
    bool answered = false;
    try {
        // Set once for the whole loop, so arriving '*'s do not prolong the wait.
        shell.setDeadline(Clock::now() + quiet);
        for (;;) {
            const int b = process_.bufferedInput().read();
            if (b < 0) {
                eof_ = true;
            }
            // The end of input, -1, also differs from '*' and so counts as an answer.
            if (b != '*') {
                answered = true;
                break;
            }
        }
    } catch (const SshIOException& e) {
        if (!isTimeout(e)) {
            // Text left in the terminal's input line would be submitted by the next line end
            // typed. A timeout skips this, because silence is the successful outcome.
            erase();
            throw;
        }
    } catch (const Exception&) {
        erase();
        throw;
    }
    if (answered) {
        erase();
        return false;
    }
    shell.type(shell.getNewline());
    return true;
}

}  // namespace tarnwell::ssh
