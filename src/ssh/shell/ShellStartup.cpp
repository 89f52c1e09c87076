/*
 * Brings a new shell from its login output to a known state. A typed test line echoes a marker and
 * then a status; start-up output is read until that marker stands at the end of a line, and the
 * status then tells detect which probes to try. The probes settle the system type, set the sudo
 * prompt and, for a child shell, learn its process id. inStartup_ ties the steps together: typing
 * the test line sets it, and detection clears it before any probe runs.
 */
#include "ssh/shell/ExpectShell.h"

#include "ssh/common/EncodingUtils.h"
#include "ssh/common/Log.h"
#include "ssh/shell/ShellDetail.h"
#include "ssh/shell/ShellText.h"

namespace tarnwell::ssh {

using namespace shelldetail;

void ExpectShell::startMarkerTest() {
    if (!detectSettings_) {
        return;
    }
    std::string line;
    switch (os_) {
        case OS::WINDOWS:
            // No space before &&: cmd's echo would print it after the marker, and startupRead
            // wants the line end right there.
            line = "echo " + beginPieces(os_, "") + "&& echo %errorlevel%";
            break;
        case OS::OPENVMS:
            line = "PIPE WRITE SYS$OUTPUT " + beginPieces(os_, "") + " && WRITE SYS$OUTPUT $?";
            break;
        case OS::POWERSHELL:
            line = "echo " + beginPieces(os_, "") + "; ; echo \"$?\"";
            break;
        default:
            line = "echo " + beginPieces(os_, "") + "; echo \"$?\"";
            break;
    }
    line += eol(os_);
    Log::debug("Performing marker test: " + line);
    streams_->write(EncodingUtils::getUTF8Bytes(std::string_view(line)));
    inStartup_ = true;
}

// A read time-out is final only when the start-up time, counted from startTime_, has run out;
// until then the read is tried again. Other errors pass straight through.
int ExpectShell::internalRead() {
    for (;;) {
        try {
            return bufferedInput_->read();
        } catch (const SshIOException& e) {
            if (!isTimeout(e)) {
                throw;
            }
            if (Clock::now() - startTime_ > startupTimeout_) {
                throw SshIOException(
                    SshException("The shell did not answer its start-up marker within " +
                                     std::to_string(startupTimeout_.count()) + " ms",
                                 SshException::SHELL_ERROR));
            }
        }
    }
}

// An empty result can mean a blank line or the end of the input; callers cannot tell them apart.
std::string ExpectShell::internalReadLine() {
    std::string text;
    for (;;) {
        int b = internalRead();
        if (b < 0) {
            break;
        }
        appendCapped(text, b);
        if (b == '\n') {
            break;
        }
    }
    return std::string(shelltext::trimControl(text));
}

// Returns the next byte of start-up output, or -1 once the marker line has been handled or the
// input has ended. Detection runs inside this call, so the -1 for a found marker comes after the
// probes are done.
int ExpectShell::startupRead() {
    if (!inStartup_) {
        return -1;
    }
    const std::string_view marker = BEGIN_MARKER;
    bufferedInput_->mark(static_cast<int>(marker.size()) + 1);
    int b = internalRead();
    std::string attempt;
    while (b >= 0 && matched_ < marker.size() &&
           static_cast<unsigned char>(marker[matched_]) == b) {
        attempt.push_back(static_cast<char>(b));
        ++matched_;
        // Reads on only while the marker is incomplete, so the byte after it is left for the
        // line-end check below.
        if (matched_ < marker.size()) {
            b = internalRead();
        }
    }
    if (matched_ == marker.size()) {
        logOutput("Potentially found test marker [" + currentLine_ + attempt + "]");
        // The marker counts only with LF or CRLF right behind it. In the shell's echo of the typed
        // line the rest of the command follows instead, so that match is rejected.
        b = internalRead();
        if (b == '\r') {
            Log::debug("Looking good, found CR");
            b = internalRead();
        }
        if (b == '\n') {
            Log::debug("Found test marker");
            matched_ = 0;
            detect();
            return -1;
        }
        logOutput(
            "Detected echo of test marker command since we did not find LF at end of "
            "marker ch=" +
            std::to_string(b) + " currentLine=" + currentLine_ + attempt);
    }
    // Goes back to the first byte tried and gives out just that one, so a marker starting inside
    // the failed attempt is still found.
    bufferedInput_->reset();
    b = internalRead();
    matched_ = 0;
    if (b < 0) {
        return -1;
    }
    currentLine_.push_back(static_cast<char>(b));
    if (b == '\n') {
        logOutput("Shell startup (read): " + currentLine_);
        currentLine_.clear();
    } else if (currentLine_.size() > MAX_KEPT_LINE) {
        currentLine_.clear();
    }
    if (verbose()) {
        logOutput("Shell startup (read): " + currentLine_, true);
    }
    bufferedInput_->mark(-1);
    return b;
}

void ExpectShell::checkStartupFinished() {
    Log::debug("Checking state of startup controller");
    if (inStartup_) {
        Log::debug("Shell still in startup mode, draining startup output");
        // One deadline covers the whole drain, so a shell that prints without pause gets no extra
        // time.
        setDeadline(startTime_ + startupTimeout_);
        while (startupRead() >= 0) {
        }
    }
    Log::debug("Shell is ready for command");
}

void ExpectShell::detect() {
    // Cleared first, so that startupRead returns -1 at once if it is called while the probes run.
    inStartup_ = false;
    if (!detectSettings_) {
        return;
    }
    // Bounded by the start-up time-out; once begun, the probes finish even for a cancelled
    // call, or their commands would keep the shell busy.
    ShellCancellation::Ignore ignore;
    Log::debug("Detecting shell settings");
    // The status is the line right after the marker and must be taken before a probe adds its own
    // output.
    std::string status = internalReadLine();
    logOutput("Shell startup (detect): " + status);
    // Probe commands are bounded by the start-up time-out, counted afresh.
    auto probeDeadline = [this] { setDeadline(Clock::now() + startupTimeout_); };
    if (os_ == OS::UNKNOWN) {
        // A 0 here means the shell understood $?, so uname is worth trying. Any other answer leads
        // to the cmd test below.
        if (status == "0") {
            Log::debug(
                "This looks like a *nix type machine, setting EOL to CR only and exit code "
                "variable to $?");
            auto p = startCommand("uname", false, std::nullopt);
            probeDeadline();
            std::string joined;
            std::string line;
            for (;;) {
                int b = p->bufferedInput().read();
                if (b < 0) {
                    break;
                }
                // Line ends are dropped and the lines joined, up to MAX_KEPT_LINE bytes; the rest
                // is still read, because the exit code is set only once the output has ended.
                if (b == '\r' || b == '\n') {
                    joined += line;
                    line.clear();
                } else if (joined.size() + line.size() < MAX_KEPT_LINE) {
                    line.push_back(static_cast<char>(b));
                }
            }
            joined += line;
            int code = p->getExitCode();
            if (code == 0) {
                Log::debug("Remote side reported it is " +
                           std::string(shelltext::trimControl(joined)));
                std::string lower = joined;
                std::transform(lower.begin(), lower.end(), lower.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                static const std::pair<std::string_view, OS> PREFIXES[] = {
                    {"sun", OS::SOLARIS},     {"aix", OS::AIX},         {"darwin", OS::DARWIN},
                    {"freebsd", OS::FREEBSD}, {"openbsd", OS::OPENBSD}, {"netbsd", OS::NETBSD},
                    {"linux", OS::LINUX},     {"hp-ux", OS::HPUX},
                };
                for (const auto& [prefix, os] : PREFIXES) {
                    // A starts-with test on the lower-cased name: SunOS becomes sunos, matches sun
                    // and sets SOLARIS. A name that fits no prefix leaves os_ at UNKNOWN.
                    if (lower.rfind(prefix, 0) == 0) {
                        os_ = os;
                        break;
                    }
                }
            } else if (code == 127) {
                Log::debug("Remote side does not support uname");
            } else {
                Log::debug("uname returned error code " + std::to_string(code));
            }
        } else {
            write(EncodingUtils::getUTF8Bytes(
                std::string_view("echo ---BEGIN--- && echo %errorlevel%\r\n")));
            probeDeadline();
            // The wait ends at the marker line or at the end of the output.
            for (;;) {
                std::string line;
                bool ended = false;
                for (;;) {
                    int b = internalRead();
                    if (b < 0) {
                        ended = true;
                        break;
                    }
                    appendTail(line, b);
                    if (b == '\n') {
                        break;
                    }
                }
                std::string_view t = shelltext::trimControl(line);
                // The echo of the typed line contains the marker too but ends in %errorlevel%, so
                // comparing only the end of the line passes over it.
                if (t.size() >= BEGIN_MARKER.size() &&
                    t.substr(t.size() - BEGIN_MARKER.size()) == BEGIN_MARKER) {
                    // Only cmd replaces %errorlevel% with a number, so a 0 on the next line
                    // identifies Windows; anything else leaves os_ at UNKNOWN.
                    if (internalReadLine() == "0") {
                        Log::debug(
                            "This looks like a Windows machine, setting EOL to CRLF and "
                            "exit code variable to %errorlevel%");
                        os_ = OS::WINDOWS;
                    }
                    break;
                }
                if (!t.empty()) {
                    logOutput("Shell startup: " + std::string(t));
                }
                // Checked after the comparison, so a marker line cut off by the end of the input
                // still counts.
                if (ended) {
                    break;
                }
            }
        }
    }
    // sudo takes its prompt text from SUDO_PROMPT, which makes the password prompt the same
    // whatever the host's language or settings.
    if (isPosix(os_)) {
        Log::debug("Setting default sudo prompt");
        // A child also learns its shell's process id: its commands then run only in that shell,
        // never in its parent should the su shell be gone (an exec keeps the id).
        auto p = startCommand(
            childShell_ ? "export SUDO_PROMPT=Password:; echo $$" : "export SUDO_PROMPT=Password:",
            false, std::nullopt);
        probeDeadline();
        // Read to the end even though the bytes are not used here: the exit code tested next
        // exists only after the end marker.
        while (p->isActive() && !isClosed() && p->bufferedInput().read() >= 0) {
        }
        if (childShell_ && p->getExitCode() == 0) {
            std::string pid = p->getCommandOutput();
            // Accepts one to ten digits, enough for 2147483647. Output with a warning mixed in
            // fails the test and leaves guardPid_ as it was.
            if (!pid.empty() && pid.size() <= 10 &&
                std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                guardPid_ = pid;
            }
        }
    }
    Log::debug("Shell initialized");
}

}  // namespace tarnwell::ssh
