/*
 * Speaks the scp protocol over one exec channel and builds the remote command lines and name
 * patterns that go with it. Incoming bytes pass through one buffer that is refilled on demand, so
 * replies, header lines and file data are taken from the same stream in order; outgoing bytes all
 * go through one send step. A watchdog thread shares the time of the last activity and a time-out
 * flag with the transfer, and ends the channel when nothing has moved for too long. A failed write
 * is remembered and not thrown, so that the next read can report what the peer said. The path
 * functions share one way of splitting and parsing the remote path, which keeps the quoted
 * argument and the pattern for checking names in step.
 */
#include "ssh/sftp/ScpEngineIO.h"

#include <algorithm>
#include <cstring>

#include "ssh/common/SshException.h"

namespace tarnwell::ssh {

namespace {

using Clock = std::chrono::steady_clock;

// How long one read waits before the engine looks at standard error and its time-out again.
constexpr int READ_SLICE_MS = 1000;
// How long a stopped remote program gets to end on TERM before KILL.
constexpr int END_GRACE_MS = 1000;
// Standard error kept for messages.
constexpr std::size_t STDERR_TAIL = 4096;
// At most this many non-empty lines reach a message, taken from the end of the kept bytes.
constexpr std::size_t STDERR_LINES = 3;

// The steady clock is unaffected by changes of the system time, which would otherwise trigger or
// delay the time-out. A plain integer lets two threads exchange the value atomically.
std::int64_t nowNanos() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The last few non-empty lines of the text, joined by "; ".
std::string lastLines(std::string_view text) {
    // Works from the end of the text backwards, so lines are collected newest first and reversed
    // when joined. With a limit of 3, "a\n\nb\r\nc\nd\n" gives "b; c; d": the trailing breaks and
    // the blank line are skipped by the search for the last character that is neither CR nor LF.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find_last_not_of("\r\n");
        if (end == std::string_view::npos) break;
        text = text.substr(0, end + 1);
        auto start = text.find_last_of("\r\n");
        std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
        if (!line.empty()) lines.push_back(line);
        if (lines.size() == STDERR_LINES || start == std::string_view::npos) break;
        text = text.substr(0, start);
    }
    std::string out;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (!out.empty()) out += "; ";
        out += *it;
    }
    return out;
}

}  // namespace

// Starts the command before the watchdog exists, so a failed start has no thread to stop. A
// refused command and an exception from the channel end alike: the channel is closed here, because
// the destructor does not run for an object whose constructor threw.
ScpEngineIO::ScpEngineIO(std::unique_ptr<ScpChannel> channel, std::string command,
                         std::chrono::milliseconds inactivityTimeout)
    : channel_(std::move(channel)),
      command_(std::move(command)),
      inactivity_(inactivityTimeout),
      buffer_(DATA_CHUNK),
      in_(DATA_CHUNK),
      lastActivity_(nowNanos()) {
    bool started = false;
    try {
        started = channel_->execute(command_, EXEC_TIMEOUT_MS);
    } catch (...) {
        started = false;
    }
    if (!started) {
        channel_->close();
        throw SshException("Failed to execute the command " + command_,
                           SshException::UNEXPECTED_TERMINATION);
    }
    // Restarts the idle time, so that the time spent starting the command does not count against
    // the transfer.
    touch();
    watchdog_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

ScpEngineIO::~ScpEngineIO() { close(false); }

// Sleeps for what is left of the idle limit and then measures again, so activity need not wake it.
// With a limit of 60 s and the last byte at 50 s, it wakes at 60 s, finds 10 s idle and sleeps 50
// s more.
void ScpEngineIO::watch(std::stop_token stop) {
    std::unique_lock lock(watchMutex_);
    while (!stop.stop_requested()) {
        const auto idle = std::chrono::nanoseconds(nowNanos() - lastActivity_.load());
        if (idle >= inactivity_) {
            // Set before the channel is closed: a read or write woken by the close must find the
            // flag, or it would report an end of stream or a lost peer where the cause was the
            // time-out.
            timedOut_ = true;
            lock.unlock();
            // What the copy started goes with it; the close wakes whatever the transfer is
            // blocked in, which then reports the time-out.
            channel_->end(END_GRACE_MS);
            channel_->close();
            return;
        }
        // The predicate is constantly false, so the wait ends only when the time has passed or a
        // stop is requested.
        watchCv_.wait_for(lock, stop, inactivity_ - idle, [] { return false; });
    }
}

// Relaxed order is enough because the time stamp stands alone; no other data is published through
// it.
void ScpEngineIO::touch() noexcept { lastActivity_.store(nowNanos(), std::memory_order_relaxed); }

void ScpEngineIO::throwTimedOut() {
    throw IOException("No data moved for " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(inactivity_)
                                         .count()) +
                      " s; the remote scp stopped responding");
}

// Only the first read waits up to waitMs; after it, the loop goes on just while more is already
// available. With 0 and nothing pending it returns without reading. Bytes taken here do not count
// as activity, so a program that only writes to standard error still times out.
void ScpEngineIO::drainStderr(int waitMs) {
    std::uint8_t chunk[1024];
    for (;;) {
        if (waitMs <= 0 && channel_->stderrAvailable() == 0) return;
        long n = channel_->read(std::span<std::uint8_t>(chunk, sizeof chunk), std::max(waitMs, 1),
                                true);
        if (n <= 0) return;
        waitMs = 0;
        stderrTail_.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
        if (stderrTail_.size() > STDERR_TAIL) {
            // Drops the oldest bytes. The first kept line may be cut, which does little harm as
            // messages are built from the end.
            stderrTail_.erase(0, stderrTail_.size() - STDERR_TAIL);
        }
    }
}

// Ensures at least one unread byte between inPos_ and inEnd_, and returns false only when the
// stream has ended. Unread bytes are returned to first, so nothing is overwritten before it was
// consumed.
bool ScpEngineIO::fill() {
    if (inPos_ < inEnd_) return true;
    inPos_ = inEnd_ = 0;
    for (;;) {
        if (timedOut_) throwTimedOut();
        // Reads in slices so that the loop regularly gets to standard error and the time-out flag,
        // even when the peer sends nothing.
        const long n = channel_->read(in_, READ_SLICE_MS);
        if (n > 0) {
            touch();
            inEnd_ = static_cast<std::size_t>(n);
            return true;
        }
        // Checked again before the end of stream is believed, since the watchdog's close can end
        // the read too.
        if (timedOut_) throwTimedOut();
        if (n < 0) return false;
        // Nothing for a while: the remote program may be telling why on standard error, and
        // must not stall on a full standard-error window meanwhile.
        drainStderr(0);
    }
}

// After one failed write, later calls drop their data silently. A caller therefore learns of the
// failure only from the read that follows, not from a return here.
void ScpEngineIO::send(std::span<const std::uint8_t> data) {
    if (timedOut_) throwTimedOut();
    if (writeFailure_) return;
    // Empties standard error before writing: a long upload may not read for a while, and a peer
    // blocked on its error output would stop taking data.
    if (channel_->stderrAvailable() > 0) drainStderr(0);
    try {
        channel_->write(data);
    } catch (const IOException&) {
        if (timedOut_) throwTimedOut();
        // The peer has gone (closed the channel). What it sent before is still to be read,
        // and tells more than this failure: the reads that follow report it.
        writeFailure_ = std::current_exception();
        return;
    }
    touch();
}

// A zero byte is the acknowledgement and is consumed alone. Any other byte starts an error line,
// whose text is read up to the newline; 2 passes that text on as it is, other values get a prefix.
void ScpEngineIO::waitForResponse() {
    if (!fill()) {
        throw EOFException(std::string("SCP returned unexpected EOF"));
    }
    const std::uint8_t code = in_[inPos_++];
    if (code == 0) return;
    // The rest of the line is the peer's message.
    std::string text = readString();
    if (code == 2) throw IOException(text);
    throw IOException("SCP returned an unexpected error: " + text);
}

// Collects one line without its newline, across as many refills as it takes; bytes after the
// newline stay buffered for the next reader. The result is never empty and never starts with byte
// 1 or 2, as those cases throw.
std::string ScpEngineIO::readString() {
    std::string line;
    for (;;) {
        if (!fill()) {
            throw EOFException(std::string("Unexpected EOF"));
        }
        const std::uint8_t* start = in_.data() + inPos_;
        const std::size_t available = inEnd_ - inPos_;
        const void* lf = std::memchr(start, '\n', available);
        const std::size_t take =
            lf ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - start) : available;
        // Tested before appending, so a peer that never sends a newline cannot make the line grow
        // past BUFFER_SIZE.
        if (line.size() + take > BUFFER_SIZE) {
            throw IOException("SCP line longer than " + std::to_string(BUFFER_SIZE) + " bytes");
        }
        line.append(reinterpret_cast<const char*>(start), take);
        inPos_ += take;
        if (lf) {
            ++inPos_;
            break;
        }
    }
    if (line.empty()) throw IOException(std::string("Unexpected <NL>"));
    if (line[0] == '\x02') throw IOException(line.substr(1));
    if (line[0] == '\x01') throw IOException("SCP returned an unexpected error: " + line.substr(1));
    return line;
}

// Splits at the first two spaces only, so a name may hold spaces itself: "C0644 12 a b.txt" gives
// "0644", "12" and "a b.txt". The leading command letter is skipped and left to the caller.
void ScpEngineIO::parseCommand(std::string_view line, std::array<std::string, 3>& fields) {
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) {
        // The peer is told before the exception leaves, as it would otherwise keep waiting for a
        // reply.
        writeError("Syntax error in cmd");
        throw IOException(std::string("Syntax error in cmd"));
    }
    fields[0] = std::string(line.substr(1, first - 1));
    fields[1] = std::string(line.substr(first + 1, second - first - 1));
    fields[2] = std::string(line.substr(second + 1));
}

// Takes exactly length bytes and leaves the rest, such as the acknowledgement after the data, in
// the buffer. The output is closed on success and on failure alike; a length of 0 reads nothing.
void ScpEngineIO::readCompleteFile(RandomAccessOutputStream& out, std::int64_t length) {
    try {
        std::int64_t left = length;
        while (left > 0) {
            if (!fill()) {
                throw EOFException(std::string("SCP received an unexpected EOF"));
            }
            const auto n = static_cast<std::size_t>(
                std::min<std::int64_t>(left, static_cast<std::int64_t>(inEnd_ - inPos_)));
            out.write(std::span<const std::uint8_t>(in_.data() + inPos_, n));
            inPos_ += n;
            left -= static_cast<std::int64_t>(n);
        }
    } catch (...) {
        out.close();
        throw;
    }
    out.close();
}

// Sends exactly the announced length, even if the file has grown since. A file that ends early
// throws, because the peer would take the following protocol bytes for file data. After a failed
// write the loop stops without an exception, leaving the report to the next read.
void ScpEngineIO::writeCompleteFile(FileInputStream& in, std::int64_t length) {
    try {
        std::int64_t left = length;
        while (left > 0 && !writeFailure_) {
            const auto want = static_cast<std::size_t>(
                std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer_.size())));
            const long n = in.read(std::span<std::uint8_t>(buffer_.data(), want));
            if (n < 0) {
                throw EOFException(std::string("SCP received an unexpected EOF"));
            }
            send(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n)));
            left -= n;
        }
    } catch (...) {
        in.close();
        throw;
    }
    in.close();
}

void ScpEngineIO::writeError(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 2);
    line += '\x01';
    line += text;
    line += '\n';
    send(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
}

void ScpEngineIO::writeLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line += text;
    line += '\n';
    send(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
}

void ScpEngineIO::writeAck() {
    static constexpr std::uint8_t ZERO[1] = {0};
    send(ZERO);
}

// Only the first call acts. End of input is sent first so that the remote program can finish, and
// the watchdog keeps running during the wait for its exit status. It is joined before the final
// drain and close, so from then on no other thread of this object uses the channel.
void ScpEngineIO::close(bool awaitExit) noexcept {
    if (closed_) return;
    closed_ = true;
    try {
        if (!timedOut_) {
            channel_->sendEof();
            if (awaitExit && channel_->exitStatus() == ScpChannel::NO_EXIT_STATUS) {
                channel_->waitForExitStatus(CLOSE_WAIT_MS);
            }
        }
    } catch (...) {
        // The channel is closed below either way.
    }
    watchdog_.request_stop();
    if (watchdog_.joinable()) watchdog_.join();
    try {
        // Last chance to collect standard error before the channel closes; the kept tail remains
        // available for messages afterwards.
        drainStderr(0);
    } catch (...) {
    }
    try {
        channel_->close();
    } catch (...) {
    }
}

std::int32_t ScpEngineIO::exitStatus() { return channel_->exitStatus(); }

// Builds a suffix to append to a failure text, such as " (remote scp exit status 1: no such
// file)". It is empty when neither a status nor error output is known. Failures while asking are
// swallowed, so they cannot hide the error being described.
std::string ScpEngineIO::remoteDiagnosis(int waitMs) {
    std::int32_t status = ScpChannel::NO_EXIT_STATUS;
    try {
        if (!timedOut_ && channel_->exitStatus() == ScpChannel::NO_EXIT_STATUS && waitMs > 0) {
            channel_->waitForExitStatus(waitMs);
        }
        status = channel_->exitStatus();
        drainStderr(0);
    } catch (...) {
    }
    std::string tail = stderrLines();
    if (status == ScpChannel::NO_EXIT_STATUS && tail.empty()) return "";
    std::string out = " (remote scp";
    if (status != ScpChannel::NO_EXIT_STATUS) out += " exit status " + std::to_string(status);
    if (!tail.empty()) out += ": " + tail;
    return out + ")";
}

std::string ScpEngineIO::stderrLines() {
    try {
        drainStderr(0);
    } catch (...) {
    }
    return lastLines(stderrTail_);
}

std::string ScpEngineIO::remoteArgument(std::string_view remotePath) {
    std::string path(remotePath);
    // The command starts in the home directory, and a quoted "~" is not expanded there.
    if (path == "~" || path == "~/") {
        path = ".";
    } else if (path.starts_with("~/")) {
        path.erase(0, 2);
    }
    // Comes after the "~/" step because that step can expose a dash: "~/-x" becomes "-x" and then
    // "./-x", which the remote program cannot take for an option.
    if (path.starts_with('-')) path.insert(0, "./");
    return path;
}

namespace {

// One piece of a remote path's last element: a run of literal text, or a glob the remote shell
// expands ("*", "?", or a bracket expression with its members as written).
struct GlobPiece {
    enum Kind { LITERAL, ANY_RUN, ANY_ONE, SET } kind;
    std::string text;  // LITERAL: the text; SET: the members, without the negation mark
    bool negated = false;
};

// The last element split into pieces. A "[" without a closing "]" is literal; a set's first
// member may be "]"; "!" or "^" first negates (both shells and the name check read it so).
std::vector<GlobPiece> globPieces(std::string_view name) {
    std::vector<GlobPiece> pieces;
    auto literal = [&](char c) {
        if (pieces.empty() || pieces.back().kind != GlobPiece::LITERAL) {
            pieces.push_back({GlobPiece::LITERAL, {}});
        }
        pieces.back().text += c;
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '*') {
            pieces.push_back({GlobPiece::ANY_RUN, {}});
        } else if (c == '?') {
            pieces.push_back({GlobPiece::ANY_ONE, {}});
        } else if (c == '[') {
            std::size_t first = i + 1;
            const bool negated = first < name.size() && (name[first] == '!' || name[first] == '^');
            if (negated) ++first;
            // The search starts one past the first member, so "]" in that place counts as a
            // member: "[]a]" yields the set "]a".
            const std::size_t close =
                first < name.size() ? name.find(']', first + 1) : std::string_view::npos;
            if (close == std::string_view::npos) {
                literal(c);
                continue;
            }
            pieces.push_back(
                {GlobPiece::SET, std::string(name.substr(first, close - first)), negated});
            i = close;
        } else {
            literal(c);
        }
    }
    return pieces;
}

bool holdsGlob(const std::vector<GlobPiece>& pieces) {
    return std::any_of(pieces.begin(), pieces.end(),
                       [](const GlobPiece& p) { return p.kind != GlobPiece::LITERAL; });
}

// Single quotes for the remote shell (a "'" becomes "'\''"); nothing for empty text unless
// `always`.
void appendQuoted(std::string& out, std::string_view text, bool always = false) {
    if (text.empty() && !always) return;
    out += '\'';
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
}

// The path split into what goes before the last element, the last element and the trailing
// slashes.
struct PathParts {
    std::string_view head, last, tail;
};

// "/a/b//" gives "/a/", "b" and "//", and "/" gives "/" with an empty last element. The parts are
// views into the argument, so the string behind it must outlive them.
PathParts splitLast(std::string_view path) {
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    const std::size_t slash = end == 0 ? std::string_view::npos : path.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    return {path.substr(0, start), path.substr(start, end - start), path.substr(end)};
}

}  // namespace

// "/a/b*.txt" becomes '/a/b'*'.txt': text gathers in literal until a glob piece forces it out in
// quotes. Glob characters in earlier elements are part of the head and stay quoted. Without a glob
// the whole path is quoted, even when empty, so that the command still gets an argument.
std::string ScpEngineIO::quoteRemotePath(std::string_view remotePath) {
    const std::string path = remoteArgument(remotePath);
    const PathParts parts = splitLast(path);
    const auto pieces = globPieces(parts.last);
    std::string quoted;
    if (!holdsGlob(pieces)) {
        appendQuoted(quoted, path, true);
        return quoted;
    }
    // Quoted and unquoted pieces join into one word; only the glob characters stay unquoted.
    std::string literal(parts.head);
    for (const auto& piece : pieces) {
        if (piece.kind == GlobPiece::LITERAL) {
            literal += piece.text;
            continue;
        }
        appendQuoted(quoted, literal);
        literal.clear();
        if (piece.kind == GlobPiece::ANY_RUN) {
            quoted += '*';
        } else if (piece.kind == GlobPiece::ANY_ONE) {
            quoted += '?';
        } else {
            // The members quoted one by one, but for a range's "-": sh, bash, dash and busybox
            // all take quoted characters in a bracket expression literally.
            quoted += piece.negated ? "[!" : "[";
            for (char c : piece.text) {
                if (c == '-') {
                    quoted += c;
                } else {
                    appendQuoted(quoted, std::string_view(&c, 1));
                }
            }
            quoted += ']';
        }
    }
    literal += parts.tail;
    appendQuoted(quoted, literal);
    return quoted;
}

// Returns nothing when the last element has no glob, in which case the plain name applies.
// Otherwise literal text is escaped, so "a{1}*" becomes "a\{1\}*" and the braces match only
// themselves.
std::optional<std::string> ScpEngineIO::remoteNamePattern(std::string_view remotePath) {
    const std::string path = remoteArgument(remotePath);
    const auto pieces = globPieces(splitLast(path).last);
    if (!holdsGlob(pieces)) return std::nullopt;
    // GlobMatcher syntax: its own special characters escaped where the shell takes them
    // literally.
    auto escaped = [](std::string& out, char c, std::string_view special) {
        if (special.find(c) != std::string_view::npos) out += '\\';
        out += c;
    };
    std::string pattern;
    for (const auto& piece : pieces) {
        switch (piece.kind) {
            case GlobPiece::LITERAL:
                for (char c : piece.text) escaped(pattern, c, "\\*?[]{},");
                break;
            case GlobPiece::ANY_RUN:
                pattern += '*';
                break;
            case GlobPiece::ANY_ONE:
                pattern += '?';
                break;
            case GlobPiece::SET:
                pattern += piece.negated ? "[!" : "[";
                // A "-" is left unescaped so that it still forms a range, as in the quoted
                // argument.
                for (char c : piece.text) escaped(pattern, c, "\\[]!");
                pattern += ']';
                break;
        }
    }
    return pattern;
}

// Gives the name after the same rewriting as the command's argument: "~/docs/" yields "docs" and
// "~" yields ".".
std::string ScpEngineIO::remoteName(std::string_view remotePath) {
    return std::string(splitLast(remoteArgument(remotePath)).last);
}

// An empty path means the directory the command starts in: a recursive upload to it runs scp -t -r
// '.'.
std::string ScpEngineIO::uploadCommand(std::string_view remotePath, bool recursive,
                                       bool targetMustBeDirectory) {
    std::string command = "scp ";
    if (targetMustBeDirectory) command += "-d ";
    command += "-t ";
    if (recursive) command += "-r ";
    return command + quoteRemotePath(remotePath.empty() ? std::string_view(".") : remotePath);
}

// With -f the remote program acts as the source, and a glob in the last element may make it send
// several entries.
std::string ScpEngineIO::downloadCommand(std::string_view remotePath, bool recursive) {
    std::string command = "scp -f ";
    if (recursive) command += "-r ";
    return command + quoteRemotePath(remotePath);
}

}  // namespace tarnwell::ssh
