#include "ssh/shell/ExpectShell.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "ssh/common/EncodingUtils.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/Properties.h"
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

}  // namespace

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

bool ShellProcessController::expect(std::string_view pattern, bool quiet) {
    std::lock_guard lock(mutex_);
    std::string line;
    int lines = 0;
    while (lines < 1) {
        int b = process_.bufferedInput().read();
        if (b < 0) {
            eof_ = true;
            if (!quiet) {
                Log::debug("Expect encountered EOF {}", line);
            }
            return false;
        }
        if (b != '\r' && b != '\n') {
            line.push_back(static_cast<char>(b));
        }
        if (matcher_.matches(line, pattern) == ShellMatcher::Continue::CONTENT_MATCHES) {
            if (!quiet) {
                Log::debug("Matched: [" + std::string(pattern) + "] " + line);
            }
            return true;
        }
        if (b == '\n') {
            ++lines;
            if (!quiet) {
                Log::debug("Shell output: " + line);
            }
            line.clear();
        }
    }
    return false;
}

bool ShellProcessController::expectUnlessIdle(std::string_view pattern, milliseconds idle,
                                              Clock::time_point until) {
    std::lock_guard lock(mutex_);
    std::string line;
    for (;;) {
        process_.shell().setDeadline(line.empty() ? until : std::min(until, Clock::now() + idle));
        int b;
        try {
            b = process_.bufferedInput().read();
        } catch (const SshIOException& e) {
            if (isTimeout(e)) {
                return false;
            }
            throw;
        }
        if (b < 0) {
            eof_ = true;
            return false;
        }
        if (b != '\r' && b != '\n') {
            line.push_back(static_cast<char>(b));
        }
        if (matcher_.matches(line, pattern) == ShellMatcher::Continue::CONTENT_MATCHES) {
            return true;
        }
        if (b == '\n') {
            return false;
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
        if (b != '\r') {
            line.push_back(static_cast<char>(b));
        }
    }
}

void ShellProcessController::typeAndReturn(std::string_view text) {
    std::lock_guard lock(mutex_);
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
        Log::debug(currentLine_);
        currentLine_.clear();
    } else if (currentLine_.size() > 4096) {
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
                shell_.internalClose();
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
            Log::debug(*marker);
            if (marker == &endMarker_) {
                cleanup(true, "end");
            } else {
                cleanup(false, "prompt");
            }
            if (Properties::isTrue("tarnwell.discardShellInputBeforeEOF")) {
                std::array<std::uint8_t, 255> discard{};
                long n = in_.readSome(discard);
                Log::debug("Discarded " +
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
        return -1;
    }
    matched_ = 0;
    keep(static_cast<std::uint8_t>(b));
    in_.mark(-1);
    return b;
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
    std::string text;
    int b;
    for (;;) {
        b = in_.read();
        if (b < 0 || b == '\n' || b == '\r') {
            break;
        }
        text.push_back(static_cast<char>(b));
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
    std::string_view t = shelltext::trimControl(output_);
    return EncodingUtils::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()), charset_);
}

// --- process ------------------------------------------------------------------------------

ShellProcess::ShellProcess(std::shared_ptr<ExpectShell> shell,
                           std::unique_ptr<ShellInputStream> output, std::string endMarker)
    : shell_(std::move(shell)),
      output_(std::move(output)),
      bufferedInput_(*output_),
      endMarker_(std::move(endMarker)) {}

ShellProcess& ShellProcess::waitFor() {
    shell_->setDeadline(Clock::now() + shell_->commandTimeout());
    try {
        while (output_->isActive()) {
            if (bufferedInput_.read() < 0 || shell_->isClosed()) {
                break;
            }
        }
    } catch (const SshIOException& e) {
        if (!isTimeout(e)) {
            shell_->internalClose();
            throw;
        }
        interrupt(milliseconds(5000));
        throw SshException("The command did not end within " +
                               std::to_string(shell_->commandTimeout().count()) +
                               " ms and was interrupted",
                           SshException::CHANNEL_READ_TIMEOUT);
    } catch (const IOException&) {
        shell_->internalClose();
        throw;
    }
    return *this;
}

bool ShellProcess::interrupt(milliseconds bound) {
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
    line += eol(os_);
    std::vector<std::uint8_t> bytes = EncodingUtils::encode(line, encoding_);
    write(bytes);
    OPENSSL_cleanse(line.data(), line.size());
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::string ExpectShell::getCharacterEncoding() const {
    std::lock_guard lock(mutex_);
    return encoding_;
}

void ExpectShell::setCharacterEncoding(std::string_view name) {
    std::string canonical = shelltext::canonicalCharset(name);
    std::lock_guard lock(mutex_);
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
        text.push_back(static_cast<char>(b));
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
        Log::debug("Potentially found test marker [" + currentLine_ + attempt + "]");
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
        Log::debug(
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
        Log::debug("Shell startup (read): " + currentLine_);
        currentLine_.clear();
    } else if (currentLine_.size() > 4096) {
        currentLine_.clear();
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
    Log::debug("Detecting shell settings");
    std::string status = internalReadLine();
    Log::debug("Shell startup (detect): " + status);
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
                } else {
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
                    line.push_back(static_cast<char>(b));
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
                    Log::debug("Shell startup: " + std::string(t));
                }
                if (ended) {
                    break;
                }
            }
        }
    }
    if (isPosix(os_)) {
        Log::debug("Setting default sudo prompt");
        auto p = startCommand("export SUDO_PROMPT=Password:", false, std::nullopt);
        probeDeadline();
        while (p->isActive() && !isClosed() && p->bufferedInput().read() >= 0) {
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
        default:
            // "command eval" keeps '#', open quotes and a trailing '&' of the command away from the
            // trailer; the status is taken before the trap is removed.
            return "trap 'echo " + endPieces(os_, tag, "$?") + "; trap - INT' INT; echo " +
                   beginPieces(os_, tag) + "; command eval " + singleQuoted(command) +
                   "; __tw_s=$?; trap - INT; echo " + endPieces(os_, tag, "$__tw_s") + L;
    }
}

std::shared_ptr<ShellProcess> ExpectShell::startCommand(const std::string& command,
                                                        bool matchPrompt,
                                                        const std::optional<std::string>& charset) {
    std::lock_guard lock(mutex_);
    std::string cs = charset ? shelltext::canonicalCharset(*charset) : encoding_;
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
        throw SshException(std::string("Shell is closed!"), SshException::BAD_API_USAGE);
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
            int b;
            while ((b = bufferedInput_->read()) >= 0 && b != '\n') {
            }
            std::string raw;
            while ((b = bufferedInput_->read()) >= 0 && b != '\n') {
                raw.push_back(static_cast<char>(b));
            }
            promptText = std::string(shelltext::trimControl(raw));
            Log::debug("Prompt is " + promptText);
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
    std::lock_guard lock(mutex_);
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

std::shared_ptr<ExpectShell> ExpectShell::su(const std::string& command) {
    auto process = executeCommand(command, false, false, std::nullopt);
    return startChild(process);
}

std::shared_ptr<ExpectShell> ExpectShell::su(const std::string& command,
                                             const platform::SecureString& password,
                                             const std::string& prompt,
                                             const ShellMatcher& matcher) {
    auto process = executeCommand(command, false, false, std::nullopt);
    ShellProcessController controller(*process, matcher);
    setDeadline(Clock::now() + startupTimeout_);
    process->mark(ShellInput::UNLIMITED);
    bool matched = false;
    try {
        matched = controller.expect(prompt);
    } catch (const SshIOException& e) {
        if (!isTimeout(e)) {
            throw;
        }
    }
    if (matched) {
        Log::debug("su password expression matched");
        controller.typeAndReturn(password.view());
        // Rest of the prompt line: not logged, it follows the password.
        setDeadline(Clock::now() + startupTimeout_);
        try {
            int b;
            while ((b = process->bufferedInput().read()) >= 0 && b != '\n') {
            }
            process->mark(ShellInput::UNLIMITED);
            // A new shell sits at its prompt: an incomplete line that stays so is no error.
            if (process->isActive() &&
                controller.expectUnlessIdle(passwordErrorText_, milliseconds(400),
                                            Clock::now() + startupTimeout_)) {
                failInterrupted(*process, std::make_exception_ptr(
                                              IOException(std::string("Incorrect password!"))));
            }
            process->reset();
            process->mark(-1);
        } catch (const SshIOException& e) {
            if (!isTimeout(e)) {
                throw;
            }
            process->reset();
            process->mark(-1);
        }
    } else {
        Log::debug("su password expression not matched");
        process->reset();
        process->mark(-1);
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
    std::string expected;
    std::string typed = command;
    if (prompt) {
        expected = *prompt;
    } else if (isPosix(os_)) {
        // A prompt of our own, so that output that merely looks like a prompt never gets the
        // password; the shell's usual prompt is put back after the command.
        expected = "[sudo:" + shelltext::randomTag().substr(0, 16) + "] Password:";
        typed = "SUDO_PROMPT=" + singleQuoted(expected) + "; export SUDO_PROMPT; command eval " +
                singleQuoted(command) + "; __tw_r=$?; SUDO_PROMPT=Password:; (exit $__tw_r)";
    } else {
        expected = passwordPrompt_;
    }
    auto process = executeCommand(typed, false, false, std::nullopt);
    ShellProcessController controller(*process, matcher);
    setDeadline(Clock::now() + startupTimeout_);
    process->mark(ShellInput::UNLIMITED);
    bool matched = false;
    try {
        for (int i = 0; i < 10 && !matched && !controller.isEOF(); ++i) {
            matched = controller.expect(expected);
        }
    } catch (const SshIOException& e) {
        if (!isTimeout(e)) {
            throw;
        }
    }
    if (!matched) {
        Log::debug("sudo password expression not matched");
        process->reset();
        process->mark(-1);
        return process;
    }
    Log::debug("sudo password expression matched");
    controller.typeAndReturn(password.view());
    setDeadline(Clock::now() + startupTimeout_);
    try {
        // The rest of the prompt line (sudo's line end after the hidden password).
        int b;
        while ((b = process->bufferedInput().read()) >= 0 && b != '\n') {
        }
        process->clearOutput();
        process->mark(ShellInput::UNLIMITED);
        if (process->isActive() && controller.expect(passwordErrorText_, true)) {
            // sudo asks again: interrupt it at that prompt, where it takes Ctrl-C as giving up.
            setDeadline(Clock::now() + milliseconds(3000));
            try {
                controller.expect(expected, true);
            } catch (const SshIOException&) {
            }
            failInterrupted(
                *process, std::make_exception_ptr(IOException(std::string("Incorrect password!"))));
        }
        process->reset();
        process->mark(-1);
    } catch (const SshIOException& e) {
        if (!isTimeout(e)) {
            throw;
        }
        process->reset();
        process->mark(-1);
    }
    return process;
}

void ExpectShell::exit() {
    std::string line = "exit" + std::string(eol(os_));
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
