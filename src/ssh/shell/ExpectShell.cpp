#include "ssh/shell/ExpectShell.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "ssh/common/EncodingUtils.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/Properties.h"
#include "ssh/common/SecretSendScope.h"
#include "ssh/common/SshException.h"
#include "ssh/shell/ShellText.h"

namespace tarnwell::ssh {

namespace {

using Clock = ChannelSource::Clock;
using std::chrono::milliseconds;

struct Family {
    ExpectShell::OS os;
    std::string_view name;
    int code;
    std::string_view description;
    std::string_view eol;
    std::string_view echo;
    std::string_view exitCode;
    std::string_view pipe;
};

constexpr std::array<Family, 13> FAMILIES{{
    {ExpectShell::OS::WINDOWS, "WINDOWS", 1, "Windows", "\r\n", "echo", "%errorlevel%", ""},
    {ExpectShell::OS::LINUX, "LINUX", 2, "Linux", "\r", "echo", "$?", ""},
    {ExpectShell::OS::SOLARIS, "SOLARIS", 3, "Solaris", "\r", "echo", "$?", ""},
    {ExpectShell::OS::AIX, "AIX", 4, "AIX", "\r", "echo", "$?", ""},
    {ExpectShell::OS::DARWIN, "DARWIN", 5, "Darwin", "\r", "echo", "$?", ""},
    {ExpectShell::OS::FREEBSD, "FREEBSD", 6, "FreeBSD", "\r", "echo", "$?", ""},
    {ExpectShell::OS::OPENBSD, "OPENBSD", 7, "OpenBSD", "\r", "echo", "$?", ""},
    {ExpectShell::OS::NETBSD, "NETBSD", 8, "NetBSD", "\r", "echo", "$?", ""},
    {ExpectShell::OS::HPUX, "HPUX", 9, "HP-UX", "\r", "echo", "$?", ""},
    {ExpectShell::OS::UNIX, "UNIX", 20, "UNIX", "\r", "echo", "$?", ""},
    {ExpectShell::OS::OPENVMS, "OPENVMS", 21, "OpenVMS", "\r", "WRITE SYS$OUTPUT", "$SEVERITY",
     "PIPE"},
    {ExpectShell::OS::POWERSHELL, "POWERSHELL", 22, "Windows PowerShell", "\r", "echo", "$?", ""},
    {ExpectShell::OS::UNKNOWN, "UNKNOWN", 99, "Unknown", "\r", "echo", "$?", ""},
}};

const Family& family(ExpectShell::OS os) {
    return FAMILIES[static_cast<std::size_t>(os)];
}

constexpr std::array<ExpectShell::OS, 13> ALL{
    ExpectShell::OS::WINDOWS, ExpectShell::OS::LINUX,   ExpectShell::OS::SOLARIS,
    ExpectShell::OS::AIX,     ExpectShell::OS::DARWIN,  ExpectShell::OS::FREEBSD,
    ExpectShell::OS::OPENBSD, ExpectShell::OS::NETBSD,  ExpectShell::OS::HPUX,
    ExpectShell::OS::UNIX,    ExpectShell::OS::OPENVMS, ExpectShell::OS::POWERSHELL,
    ExpectShell::OS::UNKNOWN};

bool isPosix(ExpectShell::OS os) {
    return os != ExpectShell::OS::WINDOWS && os != ExpectShell::OS::OPENVMS &&
           os != ExpectShell::OS::POWERSHELL;
}

// The text as one single-quoted word of a POSIX shell.
std::string singleQuoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out += '\'';
    return out;
}

// Markers as the shell prints them, typed in two pieces so that the echo of the typed line never
// holds one whole: a line editor that wraps the echo must not make it look like a marker line.
std::string beginPieces(ExpectShell::OS os, const std::string& tag) {
    switch (os) {
        case ExpectShell::OS::WINDOWS:
            return "---BEG^IN---" + tag;
        case ExpectShell::OS::OPENVMS:
            return "\"---BEG\",\"IN---" + tag + "\"";
        case ExpectShell::OS::POWERSHELL:
            return "(\"---BEG\"+\"IN---" + tag + "\")";
        default:
            return "\"---BEG\"\"IN---" + tag + "\"";
    }
}

std::string endPieces(ExpectShell::OS os, const std::string& tag, std::string_view status) {
    std::string tail = tag + std::string(ExpectShell::END_SUFFIX);
    switch (os) {
        case ExpectShell::OS::WINDOWS:
            return "---END---;PROC^ESS=" + tail + std::string(status);
        case ExpectShell::OS::OPENVMS:
            return "\"---END---;PROC\",\"ESS=" + tail + std::string(status) + "\"";
        case ExpectShell::OS::POWERSHELL:
            return "(\"---END---;PROC\"+\"ESS=" + tail + "\"+" + std::string(status) + ")";
        default:
            return "\"---END---;PROC\"\"ESS=" + tail + std::string(status) + "\"";
    }
}

std::string tagOf(const std::string& endMarker) {
    return endMarker.substr(ExpectShell::END_PREFIX.size(), 32);
}

bool isTimeout(const SshIOException& e) {
    return e.getRealException().getReason() == SshException::CHANNEL_READ_TIMEOUT;
}

// "tarnwell.shell.verbose", read once per process: the start-up search then logs the line so
// far after every byte.
bool verbose() {
    static const bool on = Properties::isTrue("tarnwell.shell.verbose");
    return on;
}

std::string_view withoutTrailingBlanks(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// An unfinished line that asks for a password or passphrase ("[sudo] password for x:",
// "Passwort:", "Enter passphrase:").
bool asksForPassword(std::string_view line) {
    if (line.empty() || line.back() != ':') {
        return false;
    }
    std::string lower(line);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("pass") != std::string::npos;
}

// Longer texts are cut to this many bytes where they are kept only to be searched or logged.
constexpr std::size_t MAX_KEPT_LINE = 4096;

void appendCapped(std::string& text, int b) {
    if (text.size() < MAX_KEPT_LINE) {
        text.push_back(static_cast<char>(b));
    }
}

// For a line whose end alone matters: a longer one keeps its last MAX_KEPT_LINE bytes.
void appendTail(std::string& text, int b) {
    text.push_back(static_cast<char>(b));
    if (text.size() > 2 * MAX_KEPT_LINE) {
        text.erase(0, text.size() - MAX_KEPT_LINE);
    }
}

}  // namespace

// --- secrets ------------------------------------------------------------------------------

void ShellSecrets::add(std::span<const std::uint8_t> secret) {
    if (secret.empty()) {
        return;
    }
    platform::SecureString kept(
        std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
    std::lock_guard lock(mutex_);
    for (const auto& s : secrets_) {
        if (s == kept) {
            return;
        }
    }
    secrets_.push_back(std::move(kept));
}

void ShellSecrets::mask(std::string& text, bool tail) const {
    static constexpr std::string_view MASK = "********";
    std::lock_guard lock(mutex_);
    for (const auto& secret : secrets_) {
        const std::string_view s = secret.view();
        for (std::size_t at = text.find(s); at != std::string::npos;
             at = text.find(s, at + MASK.size())) {
            text.replace(at, s.size(), MASK);
        }
        if (tail) {
            for (std::size_t n = std::min(s.size() - 1, text.size()); n > 0; --n) {
                if (std::string_view(text).substr(text.size() - n) == s.substr(0, n)) {
                    text.replace(text.size() - n, n, MASK);
                    break;
                }
            }
        }
    }
}

// --- families -----------------------------------------------------------------------------

std::span<const ExpectShell::OS> ExpectShell::values() {
    return ALL;
}
int ExpectShell::code(OS os) {
    return family(os).code;
}
std::string_view ExpectShell::description(OS os) {
    return family(os).description;
}
std::string_view ExpectShell::name(OS os) {
    return family(os).name;
}
std::string_view ExpectShell::eol(OS os) {
    return family(os).eol;
}
std::string_view ExpectShell::echoCommand(OS os) {
    return family(os).echo;
}
std::string_view ExpectShell::exitCodeVariable(OS os) {
    return family(os).exitCode;
}
std::string_view ExpectShell::pipeCommand(OS os) {
    return family(os).pipe;
}
std::optional<ExpectShell::OS> ExpectShell::fromName(std::string_view name) {
    for (const auto& f : FAMILIES) {
        if (f.name == name) {
            return f.os;
        }
    }
    return std::nullopt;
}
ExpectShell::OS ExpectShell::determineServerType(std::string_view identification) {
    auto at = [&](std::string_view word) {
        auto i = identification.find(word);
        return i != std::string_view::npos && i > 0;
    };
    if (at("OpenVMS")) {
        return OS::OPENVMS;
    }
    if (at("Windows")) {
        return OS::WINDOWS;
    }
    return OS::UNKNOWN;
}

// --- matcher and controller ---------------------------------------------------------------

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
        if (w.endsLine) {
            return text.size() >= w.pattern.size() &&
                   matcher_.matches(text.substr(text.size() - w.pattern.size()), w.pattern) ==
                       ShellMatcher::Continue::CONTENT_MATCHES;
        }
        return !cut && matcher_.matches(text, w.pattern) == ShellMatcher::Continue::CONTENT_MATCHES;
    };
    for (;;) {
        if (w.maxBytes != 0 && bytes >= w.maxBytes) {
            return Seen::BYTES;
        }
        const bool pauseMatters = !line.empty() && !judged && (w.atPause || w.stopAtPause);
        shell.setDeadline(pauseMatters ? std::min(w.until, Clock::now() + w.pause) : w.until);
        int b;
        try {
            b = process_.bufferedInput().read();
        } catch (const SshIOException& e) {
            if (!isTimeout(e)) {
                throw;
            }
            if (!pauseMatters || Clock::now() >= w.until) {
                return Seen::TIMEOUT;
            }
            judged = true;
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

void ShellProcessController::typeAndReturn(std::string_view text) {
    std::lock_guard lock(mutex_);
    SecretSendScope secret;
    process_.shell().typeAndReturn(text);
}

// --- command output -----------------------------------------------------------------------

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
        currentLine_.clear();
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
                ended_ = true;
                shell_.inputEnded(true);
                return -1;
            }
            if (line->size() >= beginMarker_.size() &&
                line->compare(line->size() - beginMarker_.size(), beginMarker_.size(),
                              beginMarker_) == 0) {
                break;
            }
        }
        currentLine_.clear();
        expectingBegin_ = false;
        Log::debug("Found begin marker");
    }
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
    if (b == '\r') {
        in_.mark(1);
        if (in_.read() != '\n') {
            in_.reset();
        }
    }
    std::string_view trimmed = shelltext::trimControl(text);
    if (b < 0 && trimmed.empty()) {
        return std::nullopt;
    }
    shell_.logOutput(b < 0 ? text : text + static_cast<char>(b));
    return std::string(trimmed);
}

void ShellInputStream::cleanup(bool collect, std::string_view reason) {
    Log::debug("Found " + std::string(reason) + " marker");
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
    shell_.secrets().mask(t);
    return EncodingUtils::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()), charset_);
}

// --- process ------------------------------------------------------------------------------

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

// --- the shell ----------------------------------------------------------------------------

ExpectShell::Builder& ExpectShell::Builder::withStreams(std::shared_ptr<ShellStreams> streams) {
    streams_ = std::move(streams);
    return *this;
}
ExpectShell::Builder& ExpectShell::Builder::withIdentification(std::string identification) {
    identification_ = std::move(identification);
    return *this;
}
ExpectShell::Builder& ExpectShell::Builder::withOS(OS os) {
    os_ = os;
    return *this;
}
ExpectShell::Builder& ExpectShell::Builder::withEncoding(std::string_view name) {
    encoding_ = shelltext::canonicalCharset(name);
    return *this;
}
ExpectShell::Builder& ExpectShell::Builder::withPasswordPrompt(std::string prompt) {
    passwordPrompt_ = std::move(prompt);
    return *this;
}
ExpectShell::Builder& ExpectShell::Builder::withPasswordErrorText(std::string text) {
    passwordErrorText_ = std::move(text);
    return *this;
}
ExpectShell::Builder& ExpectShell::Builder::withStartupTimeout(milliseconds timeout) {
    startupTimeout_ = timeout;
    return *this;
}
ExpectShell::Builder& ExpectShell::Builder::withDetectSettings(bool detect) {
    detect_ = detect;
    return *this;
}
ExpectShell::Builder& ExpectShell::Builder::withCommandTimeout(milliseconds timeout) {
    commandTimeout_ = timeout;
    return *this;
}
std::shared_ptr<ExpectShell> ExpectShell::Builder::build() const {
    std::shared_ptr<ExpectShell> shell(new ExpectShell(*this));
    shell->startMarkerTest();
    return shell;
}

ExpectShell::ExpectShell() = default;
ExpectShell::~ExpectShell() = default;

ExpectShell::ExpectShell(const Builder& b)
    : encoding_(b.encoding_),
      passwordPrompt_(b.passwordPrompt_),
      passwordErrorText_(b.passwordErrorText_),
      startupTimeout_(b.startupTimeout_),
      commandTimeout_(b.commandTimeout_) {
    if (b.os_) {
        os_ = *b.os_;
    } else if (b.identification_) {
        os_ = determineServerType(*b.identification_);
    }
    if (!b.streams_) {
        throw IllegalStateException(std::string("InputStream could not be determined."));
    }
    streams_ = b.streams_;
    channel_ = std::make_unique<ChannelSource>(streams_);
    root_ = channel_.get();
    bufferedInput_ = std::make_unique<ShellInput>(*channel_);
    detectSettings_ = b.detect_;
    startTime_ = Clock::now();
    verbose();
}

ExpectShell::ExpectShell(std::shared_ptr<ShellProcess> parentProcess, OS os,
                         const ExpectShell& parent)
    : childShell_(true),
      os_(os),
      encoding_(parent.encoding_),
      passwordPrompt_(parent.passwordPrompt_),
      passwordErrorText_(parent.passwordErrorText_),
      startupTimeout_(parent.startupTimeout_),
      commandTimeout_(parent.commandTimeout_),
      secrets_(parent.secrets_),
      streams_(parent.streams_),
      root_(parent.root_),
      parentProcess_(std::move(parentProcess)) {
    bufferedInput_ = std::make_unique<ShellInput>(parentProcess_->bufferedInput());
    detectSettings_ = true;
    startTime_ = Clock::now();
}

void ExpectShell::startMarkerTest() {
    if (!detectSettings_) {
        return;
    }
    std::string line;
    switch (os_) {
        case OS::WINDOWS:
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

void ExpectShell::internalClose() {
    state_ = 3;
}

void ExpectShell::inputEnded(bool beforeBegin) {
    if (childShell_) {
        // The child's input is its parent's su command: that command has ended, and with it the
        // su shell. Whatever is typed from now on would reach the parent.
        Log::debug("The su shell has ended");
        ended_ = true;
        internalClose();
    } else if (beforeBegin) {
        internalClose();
    }
}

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

void ExpectShell::logOutput(std::string_view text, bool tail) const {
    if (!Log::isDebugEnabled()) {
        return;
    }
    std::string shown(text);
    secrets_->mask(shown, tail);
    Log::debug("{}", shown);
}

void ExpectShell::addSecret(const platform::SecureString& password) {
    std::vector<std::uint8_t> bytes = EncodingUtils::encode(password.view(), encoding());
    secrets_->add(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool ExpectShell::isClosed() const {
    return state_.load() == 3;
}

void ExpectShell::setReady() {
    int expected = 2;
    state_.compare_exchange_strong(expected, 1);
}

void ExpectShell::setDeadline(Clock::time_point deadline) {
    if (root_ != nullptr) {
        root_->setDeadline(deadline);
    }
}

void ExpectShell::write(std::span<const std::uint8_t> bytes) {
    if (!streams_) {
        throw IllegalStateException(std::string("InputStream could not be determined."));
    }
    streams_->write(bytes);
}

void ExpectShell::typeAndReturn(std::string_view text) {
    std::string line(text);
    line += eol(os_.load());
    std::vector<std::uint8_t> bytes = EncodingUtils::encode(line, encoding());
    write(bytes);
    OPENSSL_cleanse(line.data(), line.size());
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::string ExpectShell::encoding() const {
    std::lock_guard lock(encodingMutex_);
    return encoding_;
}

std::string ExpectShell::getCharacterEncoding() const {
    return encoding();
}

void ExpectShell::setCharacterEncoding(std::string_view name) {
    std::string canonical = shelltext::canonicalCharset(name);
    std::lock_guard lock(encodingMutex_);
    encoding_ = std::move(canonical);
}

std::string ExpectShell::nextEndMarker() {
    std::lock_guard lock(mutex_);
    return std::string(END_PREFIX) + shelltext::randomTag() + std::string(END_SUFFIX);
}

// --- start-up -----------------------------------------------------------------------------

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
        if (matched_ < marker.size()) {
            b = internalRead();
        }
    }
    if (matched_ == marker.size()) {
        logOutput("Potentially found test marker [" + currentLine_ + attempt + "]");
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
        setDeadline(startTime_ + startupTimeout_);
        while (startupRead() >= 0) {
        }
    }
    Log::debug("Shell is ready for command");
}

void ExpectShell::detect() {
    inStartup_ = false;
    if (!detectSettings_) {
        return;
    }
    // Bounded by the start-up time-out; once begun, the probes finish even for a cancelled
    // call, or their commands would keep the shell busy.
    ShellCancellation::Ignore ignore;
    Log::debug("Detecting shell settings");
    std::string status = internalReadLine();
    logOutput("Shell startup (detect): " + status);
    // Probe commands are bounded by the start-up time-out, counted afresh.
    auto probeDeadline = [this] { setDeadline(Clock::now() + startupTimeout_); };
    if (os_ == OS::UNKNOWN) {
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
                if (t.size() >= BEGIN_MARKER.size() &&
                    t.substr(t.size() - BEGIN_MARKER.size()) == BEGIN_MARKER) {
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
                if (ended) {
                    break;
                }
            }
        }
    }
    if (isPosix(os_)) {
        Log::debug("Setting default sudo prompt");
        // A child also learns its shell's process id: its commands then run only in that shell,
        // never in its parent should the su shell be gone (an exec keeps the id).
        auto p = startCommand(
            childShell_ ? "export SUDO_PROMPT=Password:; echo $$" : "export SUDO_PROMPT=Password:",
            false, std::nullopt);
        probeDeadline();
        while (p->isActive() && !isClosed() && p->bufferedInput().read() >= 0) {
        }
        if (childShell_ && p->getExitCode() == 0) {
            std::string pid = p->getCommandOutput();
            if (!pid.empty() && pid.size() <= 10 &&
                std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                guardPid_ = pid;
            }
        }
    }
    Log::debug("Shell initialized");
}

// --- commands -----------------------------------------------------------------------------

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

// --- su, sudo, exit -----------------------------------------------------------------------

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

}  // namespace

void ExpectShell::refuseIfBusy(std::unique_lock<std::recursive_mutex>& lock) {
    if (!lock.owns_lock()) {
        throw SshException(std::string("Command still active"), SshException::BAD_API_USAGE);
    }
}

std::shared_ptr<ExpectShell> ExpectShell::su(const std::string& command) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    refuseIfBusy(lock);
    auto process = executeCommand(command, false, false, std::nullopt);
    return startChild(process);
}

std::shared_ptr<ExpectShell> ExpectShell::su(const std::string& command,
                                             const platform::SecureString& password,
                                             const std::string& prompt,
                                             const ShellMatcher& matcher) {
    static constexpr std::size_t LIMIT = 1024;
    // Held throughout, though the command runs on: what the watch reads must not meet another
    // command's reads.
    std::unique_lock lock(mutex_, std::try_to_lock);
    refuseIfBusy(lock);
    addSecret(password);
    auto process = executeCommand(command, false, false, std::nullopt);
    ShellProcessController controller(*process, matcher);
    std::string line;
    try {
        process->mark(static_cast<int>(LIMIT));
        Watch search;
        search.pattern = prompt;
        // An unfinished line that pauses and asks for nothing is the new shell's prompt.
        search.stopAtPause = true;
        search.maxLines = 10;
        search.maxBytes = LIMIT;
        search.until = Clock::now() + startupTimeout_;
        const Seen seen = controller.watch(search, line);
        if (seen == Seen::OTHER_PROMPT) {
            failInterrupted(*process, std::make_exception_ptr(promptNotFound(*this, line, prompt)));
        }
        if (seen != Seen::MATCH) {
            Log::debug("su password expression not matched");
            resetIfMarked(*process);
            return startChild(process);
        }
        Log::debug("su password expression matched");
        process->mark(-1);
        controller.typeAndReturn(password.view());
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
    std::string expected;
    std::string typed = command;
    const bool own = !prompt && isPosix(os_);
    if (prompt) {
        expected = *prompt;
    } else if (own) {
        // A prompt of our own, so that output that merely looks like a prompt never gets the
        // password. Given as an assignment before "command eval", it reaches what the command
        // runs and is gone afterwards, even when the line is abandoned.
        expected = "[sudo:" + shelltext::randomTag().substr(0, 16) + "] Password:";
        typed = "SUDO_PROMPT=" + singleQuoted(expected) + " command eval " + singleQuoted(command);
    } else {
        expected = passwordPrompt_;
    }
    std::unique_lock lock(mutex_, std::try_to_lock);
    refuseIfBusy(lock);
    addSecret(password);
    auto process = executeCommand(typed, false, false, std::nullopt);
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
        controller.typeAndReturn(password.view());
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
    }
    return process;
}

std::string ExpectShell::ownShellGuard() const {
    return "[ \"$$\" = " + guardPid_ + " ] && ";
}

void ExpectShell::exit() {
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
