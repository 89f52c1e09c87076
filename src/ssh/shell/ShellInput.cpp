/*
 * Supplies shell output in two layers. The channel source turns short waits into one blocking read
 * that ends with data, end of output, the deadline or cancellation; the buffered input above it
 * hands out bytes and can return to a mark. Cancellation state belongs to the thread, so it
 * reaches the reads without being passed along.
 */
#include "ssh/shell/ShellInput.h"

#include <algorithm>
#include <cstring>

#include "ssh/common/Exceptions.h"
#include "ssh/common/SshException.h"

namespace tarnwell::ssh {

namespace {

thread_local ShellCancellation::Probe currentProbe;
// A count rather than a flag, so that nested Ignore objects work and the probe returns only when
// the last one ends.
thread_local int ignoring = 0;

}  // namespace

// The outer probe is kept and put back by the destructor, so scopes must end in reverse order on
// the thread that made them.
ShellCancellation::Scope::Scope(Probe probe) : previous_(std::move(currentProbe)) {
    currentProbe = std::move(probe);
}

ShellCancellation::Scope::~Scope() {
    currentProbe = std::move(previous_);
}

ShellCancellation::Ignore::Ignore() {
    ++ignoring;
}

ShellCancellation::Ignore::~Ignore() {
    --ignoring;
}

bool ShellCancellation::requested() {
    return ignoring == 0 && currentProbe && currentProbe();
}

long ChannelSource::readSome(std::span<std::uint8_t> buffer) {
    using namespace std::chrono;
    for (;;) {
        if (ShellCancellation::requested()) {
            throw InterruptedException(std::string("The call was cancelled"));
        }
        // With 250 ms left the waits are at most 100, 100 and 50 ms. A passed deadline gives a
        // wait of 0, which still collects data already there before the check below throws.
        auto left = duration_cast<milliseconds>(deadline_ - Clock::now());
        long n = streams_->read(buffer,
                                std::clamp<milliseconds>(left, milliseconds(0), milliseconds(100)));
        if (n != 0) {
            return n;
        }
        if (Clock::now() >= deadline_) {
            throw SshIOException(
                SshException(std::string("No data received from the shell in time"),
                             SshException::CHANNEL_READ_TIMEOUT));
        }
    }
}

// At least one byte of room is needed, or fill() would have nowhere to read into.
ShellInput::ShellInput(ByteSource& source, std::size_t size)
    : source_(source),
      buf_(std::max<std::size_t>(size, 1)),
      size_(std::max<std::size_t>(size, 1)) {}

bool ShellInput::fill() {
    if (markPos_ < 0) {
        pos_ = count_ = 0;
    } else if (markLimit_ < 0 ||
               pos_ - static_cast<std::size_t>(markPos_) >= static_cast<std::size_t>(markLimit_)) {
        // The caller wants one byte more than was read: with a limit of 10 and 10 bytes read past
        // the mark, the next would exceed it.
        markPos_ = -1;
        pos_ = count_ = 0;
    } else {
        // Keep the marked bytes: move them to the front, growing towards the limit if needed.
        std::size_t keep = count_ - static_cast<std::size_t>(markPos_);
        if (markPos_ > 0) {
            std::memmove(buf_.data(), buf_.data() + markPos_, keep);
        }
        // With the mark at 6000 and 8192 bytes all read, 2192 bytes move to the front, and
        // position and count both become 2192.
        pos_ -= static_cast<std::size_t>(markPos_);
        count_ = keep;
        markPos_ = 0;
        if (count_ == buf_.size()) {
            // Doubles up to the limit: 8192 bytes with a limit of 20000 grow to 16384, then 20000.
            std::size_t grown = std::min<std::size_t>(
                buf_.size() * 2,
                std::max<std::size_t>(static_cast<std::size_t>(markLimit_), size_));
            if (grown <= buf_.size()) {
                grown = buf_.size() + size_;
            }
            buf_.resize(grown);
        }
    }
    // The indexes are already consistent here, so if this throws on a timeout, a later read can
    // simply try again.
    long n = source_.readSome(std::span(buf_).subspan(count_));
    if (n <= 0) {
        return false;
    }
    count_ += static_cast<std::size_t>(n);
    return true;
}

int ShellInput::read() {
    if (pos_ >= count_ && !fill()) {
        return -1;
    }
    return buf_[pos_++];
}

long ShellInput::readSome(std::span<std::uint8_t> buffer) {
    if (buffer.empty()) {
        return 0;
    }
    if (pos_ >= count_ && !fill()) {
        return -1;
    }
    // Hands over only what is buffered: 5 bytes left and 100 asked for gives 5, without another
    // wait.
    std::size_t n = std::min(buffer.size(), count_ - pos_);
    std::memcpy(buffer.data(), buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
}

// The limit is looked at only in fill(), so reading beyond it within the buffer keeps the mark.
void ShellInput::mark(int readLimit) {
    markLimit_ = readLimit;
    markPos_ = static_cast<long>(pos_);
}

void ShellInput::reset() {
    if (markPos_ < 0) {
        throw IOException(std::string("Resetting to invalid mark"));
    }
    pos_ = static_cast<std::size_t>(markPos_);
}

}  // namespace tarnwell::ssh
