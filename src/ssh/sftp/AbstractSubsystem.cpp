/*
 * Cuts a byte stream from an SftpTransport into length-prefixed messages and writes finished
 * packets to it. A reader takes readLock_, sets the deadline for this one message, waits for a
 * first byte and then reads the length and the rest through a shared input buffer. Problems inside
 * a read travel as exceptions to failFraming, which turns them into one SshException, reports it,
 * closes the transport and throws. Sending doesn't touch the reading state.
 */
#include "ssh/sftp/AbstractSubsystem.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"

namespace tarnwell::ssh {

namespace {

constexpr size_t BUFFER_SIZE = 64 * 1024;
// Reads at least this large bypass the buffer and go straight to their destination.
constexpr size_t DIRECT_READ = 16 * 1024;

// Internal markers, turned into the framing errors at the top: the stream ended; the read
// deadline passed.
struct EndOfStream {};
struct DeadlinePassed {};

}  // namespace

AbstractSubsystem::AbstractSubsystem(std::unique_ptr<SftpTransport> transport,
                                     uint32_t maxMessageLength)
    : transport_(std::move(transport)), maxMessageLength_(maxMessageLength) {}

AbstractSubsystem::~AbstractSubsystem() = default;

void AbstractSubsystem::closeTransport() {
    try {
        // A failure to close is only logged, because failFraming calls this before it throws and
        // the framing error must reach the caller.
        transport_->close();
    } catch (const std::exception& e) {
        Log::debug("Closing the SFTP transport failed: {}", std::string(e.what()));
    }
}

bool AbstractSubsystem::isTransportClosed() const { return transport_->isClosed(); }

// Repeats reads that return 0 bytes, so callers get at least one byte or an exception; dest must
// therefore not be empty. The time left is rounded up to whole milliseconds: 0.3 ms becomes 1 ms,
// and the deadline counts as passed only once it really is.
int AbstractSubsystem::readSome(std::span<uint8_t> dest) {
    for (;;) {
        int n;
        if (readDeadline_.at == Clock::time_point::max()) {
            n = transport_->read(dest);
        } else {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(readDeadline_.at - Clock::now());
            if (left.count() <= 0) throw DeadlinePassed{};
            n = transport_->read(dest, left);
        }
        if (n < 0) throw EndOfStream{};
        if (n > 0) return n;
    }
}

bool AbstractSubsystem::awaitInput() {
    // Buffered bytes count as input even when the deadline has passed. The buffer is refilled only
    // once it is used up, so resetting the positions below loses nothing.
    if (bufferPos_ < bufferEnd_) return true;
    if (buffer_.empty()) buffer_.resize(BUFFER_SIZE);
    int n;
    try {
        n = readSome(buffer_);
    } catch (const DeadlinePassed&) {
        return false;
    }
    bufferPos_ = 0;
    bufferEnd_ = static_cast<size_t>(n);
    return true;
}

// Takes buffered bytes first, then chooses a way by what is left. For 20000 bytes with 100
// buffered, it copies 100 and reads directly while at least 16384 are missing; the remainder comes
// through the buffer. A direct read asks for no more than is missing, so it can't swallow the
// start of the next message.
void AbstractSubsystem::readFully(uint8_t* dest, size_t n) {
    while (n > 0) {
        if (bufferPos_ < bufferEnd_) {
            const size_t k = std::min(n, bufferEnd_ - bufferPos_);
            std::memcpy(dest, buffer_.data() + bufferPos_, k);
            bufferPos_ += k;
            dest += k;
            n -= k;
            continue;
        }
        if (n >= DIRECT_READ) {
            const int r = readSome(std::span<uint8_t>(dest, n));
            dest += r;
            n -= static_cast<size_t>(r);
            continue;
        }
        // A message once begun must end by the deadline: past it, the stream holds half of one.
        if (!awaitInput()) throw DeadlinePassed{};
    }
}

void AbstractSubsystem::skip(size_t n) {
    uint8_t scratch[4096];
    while (n > 0) {
        const size_t k = std::min(n, sizeof scratch);
        readFully(scratch, k);
        n -= k;
    }
}

uint32_t AbstractSubsystem::readLength() {
    uint8_t b[4];
    readFully(b, 4);
    const uint32_t length =
        (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    // Kept before the checks, since failFraming names this length when the memory for the message
    // can't be had.
    lastLength_ = length;
    // The sign is tested first, so bytes FF FF FF FF give the negative-length error and not the
    // over-limit one. Both tests come before callers allocate by this length.
    if (static_cast<int32_t>(length) < 0) {
        throw SshException("Negative message length in SFTP protocol.",
                           SshException::PROTOCOL_VIOLATION);
    }
    if (length > maxMessageLength_) {
        throw SshException("Invalid message length in SFTP protocol [" + std::to_string(length) +
                               "]",
                           SshException::PROTOCOL_VIOLATION);
    }
    return length;
}

void AbstractSubsystem::failFraming(const std::exception_ptr& error) {
    std::exception_ptr fault;
    try {
        std::rethrow_exception(error);
    } catch (const EndOfStream&) {
        fault = std::make_exception_ptr(SshException("The channel unexpectedly terminated",
                                                     SshException::UNEXPECTED_TERMINATION));
    } catch (const DeadlinePassed&) {
        fault = std::make_exception_ptr(SshException(
            "No complete SFTP message within " + std::to_string(readDeadline_.allowed.count()) +
                " ms: the server stopped in the middle of one, so the SFTP channel was closed",
            SshException::CHANNEL_READ_TIMEOUT));
    } catch (const SshIOException& e) {
        try {
            e.rethrowCarried();
        } catch (...) {
            fault = std::current_exception();
        }
    } catch (const SshException&) {
        fault = std::current_exception();
    } catch (const std::bad_alloc&) {
        fault = std::make_exception_ptr(
            SshException("Invalid message length in SFTP protocol [" + std::to_string(lastLength_) +
                             "]",
                         SshException::PROTOCOL_VIOLATION));
    } catch (...) {
        fault = std::make_exception_ptr(SshException(std::nullopt, SshException::UNEXPECTED_TERMINATION,
                                                     std::current_exception()));
    }
    // Both readers get here with readLock_ still held, and the mutex isn't recursive: an
    // onStreamFault override must not read from this object.
    onStreamFault(fault);
    closeTransport();
    std::rethrow_exception(fault);
}

std::vector<uint8_t> AbstractSubsystem::nextMessage() {
    // Without a deadline there is always a message (or a failure).
    return *nextMessage(Deadline{});
}

std::optional<std::vector<uint8_t>> AbstractSubsystem::nextMessage(const Deadline& deadline) {
    std::lock_guard lock(readLock_);
    readDeadline_ = deadline;
    try {
        // Only the wait for the first byte may end quietly. A result without a value means that
        // nothing came, while an empty vector is a message of length 0.
        if (!awaitInput()) return std::nullopt;
        const uint32_t length = readLength();
        std::vector<uint8_t> bytes(length);
        readFully(bytes.data(), length);
        return bytes;
    } catch (...) {
        failFraming(std::current_exception());
    }
}

SftpMessage AbstractSubsystem::readReplyLocked(const DataSinkLookup& sinkFor) {
    // The length covers one type byte, four id bytes and the body. A DATA message of length 1033
    // has a body of 1028: a four-byte count and up to 1024 bytes of payload.
    const uint32_t length = readLength();
    if (length < 5) {
        throw SshException("Invalid message length in SFTP protocol [" + std::to_string(length) +
                               "]",
                           SshException::PROTOCOL_VIOLATION);
    }
    uint8_t head[5];
    readFully(head, 5);
    const int type = head[0];
    const uint32_t id =
        (uint32_t(head[1]) << 24) | (uint32_t(head[2]) << 16) | (uint32_t(head[3]) << 8) | head[4];
    const size_t bodyLength = length - 5;
    if (type == SftpMessageType::SSH_FXP_DATA && bodyLength >= 4 && sinkFor) {
        // Runs under the read lock, and the memory it returns must stay valid until the payload
        // has been read into it.
        std::span<uint8_t> sink = sinkFor(type, id);
        if (sink.data() != nullptr) {
            uint8_t lb[4];
            readFully(lb, 4);
            const uint32_t n =
                (uint32_t(lb[0]) << 24) | (uint32_t(lb[1]) << 16) | (uint32_t(lb[2]) << 8) | lb[3];
            if (n <= bodyLength - 4 && n <= sink.size()) {
                readFully(sink.data(), n);
                // Body bytes behind the payload are read and dropped, so that the next read starts
                // at a message boundary.
                skip(bodyLength - 4 - n);
                return SftpMessage(type, id, {}, n);
            }
            std::vector<uint8_t> body(bodyLength);
            // The count has already left the stream, so its four bytes are put back in front and
            // the body looks as it was sent.
            std::memcpy(body.data(), lb, 4);
            readFully(body.data() + 4, bodyLength - 4);
            return SftpMessage(type, id, std::move(body));
        }
    }
    std::vector<uint8_t> body(bodyLength);
    readFully(body.data(), bodyLength);
    return SftpMessage(type, id, std::move(body));
}

SftpMessage AbstractSubsystem::nextReply(const DataSinkLookup& sinkFor) {
    return *nextReply(sinkFor, Deadline{});
}

std::optional<SftpMessage> AbstractSubsystem::nextReply(const DataSinkLookup& sinkFor,
                                                        const Deadline& deadline) {
    std::lock_guard lock(readLock_);
    readDeadline_ = deadline;
    try {
        if (!awaitInput()) return std::nullopt;
        return readReplyLocked(sinkFor);
    } catch (...) {
        failFraming(std::current_exception());
    }
}

void AbstractSubsystem::sendMessage(Packet& packet) {
    packet.finish();
    try {
        transport_->write(packet.view());
    } catch (const std::exception& e) {
        Log::error("Channel I/O error {}", std::string(e.what()));
        throw;
    }
}

}  // namespace tarnwell::ssh
