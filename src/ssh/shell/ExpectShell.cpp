/*
 * Builds a shell over a byte stream and keeps the state its commands rely on: the OS family, the
 * encoding, the secrets to mask and the ready, active or closed state. A Builder gathers settings,
 * and build() constructs the shell before typing the marker test. A top-level shell owns the
 * channel source its input reads from, while a child reads through its parent's command and shares
 * the parent's streams, secrets and deadline source. Typed text is encoded in the shell's current
 * encoding and goes straight to the streams, past the input side.
 */
#include "ssh/shell/ExpectShell.h"

#include <openssl/crypto.h>

#include "ssh/common/EncodingUtils.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/shell/ShellDetail.h"
#include "ssh/shell/ShellText.h"

namespace tarnwell::ssh {

using namespace shelldetail;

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
    // An unsupported name fails here, at the setter, and not later in build().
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
    // A given family wins over the identification; with neither, os_ stays UNKNOWN.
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
    // Children copy this plain pointer, so a deadline set through any of them reaches the one
    // source that does the reading.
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
    // Goes through the member because the parameter was moved from in the initializer list and is
    // null by now.
    bufferedInput_ = std::make_unique<ShellInput>(parentProcess_->bufferedInput());
    // A child detects its settings even when the parent was built with detection off.
    detectSettings_ = true;
    startTime_ = Clock::now();
}

void ExpectShell::internalClose() {
    state_ = 3;
}

void ExpectShell::inputEnded(bool beforeBegin) {
    if (childShell_) {
        // The child's input is its parent's su command: that command has ended, and with it the
        // su shell. Whatever is typed from now on would reach the parent.
        Log::debug("The su shell has ended");
        // Set before the close, so that a thread that sees state 3 because of it also finds ended_
        // true and can report the su shell's end, not a plain closed shell.
        ended_ = true;
        internalClose();
    } else if (beforeBegin) {
        // A top-level shell is closed only if the input ended before the command's begin marker.
        internalClose();
    }
}

void ExpectShell::logOutput(std::string_view text, bool tail) const {
    if (!Log::isDebugEnabled()) {
        return;
    }
    // Masking edits the text in place, so it works on a copy.
    std::string shown(text);
    secrets_->mask(shown, tail);
    Log::debug("{}", shown);
}

void ExpectShell::addSecret(const platform::SecureString& password) {
    // Encoded just as type() would send it, so that the masked bytes match what the terminal may
    // echo.
    std::vector<std::uint8_t> bytes = EncodingUtils::encode(password.view(), encoding());
    secrets_->add(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool ExpectShell::isClosed() const {
    return state_.load() == 3;
}

void ExpectShell::setReady() {
    // Only 2 becomes 1: a shell closed while its command ran stays closed when that command
    // finishes.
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

void ExpectShell::type(std::string_view text) {
    std::vector<std::uint8_t> bytes = EncodingUtils::encode(text, encoding());
    write(bytes);
    // The text may be a password, so its encoded copy is wiped once written.
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

void ExpectShell::typeAndReturn(std::string_view text) {
    std::string line(text);
    line += eol(os_.load());
    type(line);
    OPENSSL_cleanse(line.data(), line.size());
}

std::string ExpectShell::encoding() const {
    std::lock_guard lock(encodingMutex_);
    return encoding_;
}

std::string ExpectShell::getCharacterEncoding() const {
    return encoding();
}

void ExpectShell::setCharacterEncoding(std::string_view name) {
    // Resolved before the lock is taken, so an unsupported name leaves the old encoding in place.
    std::string canonical = shelltext::canonicalCharset(name);
    std::lock_guard lock(encodingMutex_);
    encoding_ = std::move(canonical);
}

std::string ExpectShell::nextEndMarker() {
    // startCommand() calls this with the turn already held, so ShellTurn must let its holder lock
    // it again.
    std::lock_guard lock(mutex_);
    return std::string(END_PREFIX) + shelltext::randomTag() + std::string(END_SUFFIX);
}

}  // namespace tarnwell::ssh
