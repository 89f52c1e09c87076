/*
 * Turns operations on one open remote file or directory into SFTP requests over the shared channel
 * and matches the replies by request id. Large reads and writes run as a sliding window: fill it
 * with requests, wait for the oldest, then refill, and after the first error only drain what is
 * outstanding. Single requests follow the same send and wait path without the window. The closed
 * flag gates every operation, and close sets it before it sends anything, so the server's handle
 * is given back at most once by close.
 */
#include "ssh/sftp/SftpFileHandle.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "ssh/common/Event.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/EventServiceImplementation.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/sftp/SftpChannel.h"
#include "ssh/sftp/SftpStatusException.h"

namespace tarnwell::ssh {

namespace M = SftpMessageType;

namespace {

// The ids a pipelined call still has outstanding; any that remain when the call ends are given
// up, so no reply is written into a buffer the caller has taken back.
class InFlight {
  public:
    explicit InFlight(SftpChannel& channel) : channel_(channel) {}
    ~InFlight() {
        // Runs on normal exit and on exceptions alike. Callers must therefore remove each request
        // they have finished with, or its id is abandoned here as well.
        for (const auto& r : requests) channel_.abandon(r.id);
    }
    struct Request {
        uint32_t id;
        uint64_t offset;  // from the start of the call's range
        size_t length;
    };
    // Kept in sending order: new requests join at the back and the caller waits for the one at the
    // front.
    std::deque<Request> requests;

  private:
    SftpChannel& channel_;
};

// Builds the exception without throwing it, so callers can first test for end of file. The text is
// read only from protocol version 3 on and only if at least the 4 bytes of its length field
// remain; otherwise the code alone supplies the message.
SftpStatusException statusOf(SftpChannel& channel, SftpMessage& m) {
    return decodingReply("SSH_FXP_STATUS", [&] {
        const auto code = static_cast<int32_t>(m.readInt());
        if (channel.getVersion() >= 3 && m.available() >= 4) {
            return SftpStatusException(code, m.readString("UTF-8"));
        }
        return SftpStatusException(code);
    });
}

// The span does not own its bytes, so copy them while the message is still alive.
std::span<const uint8_t> dataOf(SftpMessage& m) {
    return decodingReply("SSH_FXP_DATA", [&] { return m.readBinaryStringView(); });
}

}  // namespace

SftpFileHandle::SftpFileHandle(std::vector<uint8_t> handle, std::shared_ptr<SftpChannel> channel,
                               SftpFile file)
    : handle_(std::move(handle)), channel_(std::move(channel)), file_(std::move(file)) {}

SftpFileHandle::~SftpFileHandle() {
    if (isClosed() || !channel_ || channel_->isClosed()) return;
    // Dropped without close: release the server's handle without waiting for its answer.
    try {
        // A destructor must not let an exception out, so failures to build or send the request end
        // in the debug log. No file-closed event is fired on this path.
        const auto id = static_cast<uint32_t>(channel_->nextRequestId().longValue());
        PooledPacket packet;
        writeHandleRequest(M::SSH_FXP_CLOSE, id, *packet);
        channel_->sendRequestNoReply(*packet, id);
    } catch (const std::exception& e) {
        Log::debug("Closing a dropped SFTP handle failed: {}", std::string(e.what()));
    }
}

void SftpFileHandle::checkValidHandle() const {
    if (isClosed()) {
        throw SftpStatusException(SftpStatusException::SSH_FX_HANDLE_CLOSED,
                                  "The handle is not an open file handle!");
    }
}

// Writes the prefix shared by all requests on a handle: type, id, handle bytes. READ and WRITE
// append their position and length or data afterwards; READDIR and CLOSE need nothing more.
void SftpFileHandle::writeHandleRequest(int type, uint32_t id, Packet& packet) const {
    packet.write(type);
    packet.writeInt(id);
    packet.writeBinaryString(handle_);
}

int64_t SftpFileHandle::readOnce(uint64_t position, std::span<uint8_t> dest) {
    SftpCallScope call;
    checkValidHandle();
    // A larger dest is not split here: with a limit of 32768, a dest of 100000 bytes gets a single
    // request for 32768, and the caller has to ask again for the rest.
    const size_t length = std::min<size_t>(dest.size(), channel_->getMaxReadLength());
    const auto id = static_cast<uint32_t>(channel_->nextRequestId().longValue());
    PooledPacket packet;
    writeHandleRequest(M::SSH_FXP_READ, id, *packet);
    packet->writeUINT64(UnsignedInteger64(position));
    packet->writeInt(int64_t(length));
    Log::debug("Sending SSH_FXP_READ for {} bytes at position {} for {} requestId={}", length,
               position, file_.getFilename(), id);
    InFlight guard(*channel_);
    // Registered before sending, so that if the send or the wait throws, the id is abandoned and a
    // late reply cannot land in dest.
    guard.requests.push_back({id, 0, length});
    channel_->sendRequest(*packet, id, dest.first(length));
    SftpMessage m = channel_->getResponse(id);
    guard.requests.clear();
    if (m.getType() == M::SSH_FXP_DATA) {
        // A value of 0 or more means the channel has already stored the payload in dest. A
        // negative value means it is still in the message and has to be copied, after its size is
        // checked against what was asked.
        int64_t n = m.directDataLength();
        if (n < 0) {
            auto view = dataOf(m);
            if (view.size() > length) {
                throw IndexOutOfBoundsException("The server sent " + std::to_string(view.size()) +
                                                " bytes for a read of " + std::to_string(length));
            }
            std::memcpy(dest.data(), view.data(), view.size());
            n = static_cast<int64_t>(view.size());
        }
        Log::debug("Received SSH_FXP_DATA with {} bytes at position {} for {} requestId={}", n,
                   position, file_.getFilename(), id);
        return n;
    }
    if (m.getType() == M::SSH_FXP_STATUS) {
        auto status = statusOf(*channel_, m);
        // End of file is an ordinary result for the caller, unlike every other status.
        if (status.getStatus() == SftpStatusException::SSH_FX_EOF) return -1;
        throw status;
    }
    close();
    throw SshException("The server responded with an unexpected message",
                       SshException::UNEXPECTED_TERMINATION);
}

// Offsets inside this method are relative to the buffer; the file offset is added only when a
// request is written. Replies may be short, so the unfilled tail of a range is asked for again
// until it is filled or the end of the file is known.
long SftpFileHandle::read(uint64_t offset, std::span<uint8_t> buffer) {
    SftpCallScope call;
    checkValidHandle();
    if (buffer.empty()) return 0;
    SftpChannel& ch = *channel_;
    // The lower bounds on these three limits guarantee progress: each request asks for at least
    // one byte, and one request can always be sent.
    const uint64_t chunk = std::max<uint32_t>(ch.getMaxReadLength(), 1);
    const size_t maxRequests = size_t(std::max(ch.options().maxRequestsInFlight, 1));
    const uint64_t maxBytes = std::max<uint64_t>(ch.options().maxBytesInFlight, chunk);

    InFlight inflight(ch);
    std::deque<std::pair<uint64_t, size_t>> retry;  // ranges a short reply left unfilled
    // First buffer offset not yet requested. Everything below it has been asked for at least once.
    uint64_t next = 0;
    uint64_t end = buffer.size();  // shrinks to the end of the file once it is seen
    // Tested before each send, so it may pass maxBytes by less than one chunk: with maxBytes 100
    // and chunk 40, requests go out at 0, 40 and 80 bytes, which makes 120.
    uint64_t bytesInFlight = 0;
    std::exception_ptr error;
    bool unexpectedReply = false;

    for (;;) {
        // Gaps from short replies are filled before new ranges are opened. Once an error is held,
        // nothing more is sent and the outer loop only collects outstanding replies.
        while (!error && inflight.requests.size() < maxRequests && bytesInFlight < maxBytes &&
               (!retry.empty() || next < end)) {
            uint64_t off;
            size_t len;
            if (!retry.empty()) {
                std::tie(off, len) = retry.front();
                retry.pop_front();
                // The end may have been found after this range was queued; asking for it would be
                // pointless.
                if (off >= end) continue;
            } else {
                off = next;
                // With a buffer of 100000 and a chunk of 32768 this gives three full requests at
                // 0, 32768 and 65536, then one for 1696 bytes at 98304.
                len = static_cast<size_t>(std::min(chunk, end - next));
                next += len;
            }
            const auto id = static_cast<uint32_t>(ch.nextRequestId().longValue());
            PooledPacket packet;
            writeHandleRequest(M::SSH_FXP_READ, id, *packet);
            packet->writeUINT64(UnsignedInteger64(offset + off));
            packet->writeInt(int64_t(len));
            Log::debug("Sending SSH_FXP_READ for {} bytes at position {} for {} requestId={}", len,
                       offset + off, file_.getFilename(), id);
            inflight.requests.push_back({id, off, len});
            bytesInFlight += len;
            // The request gets exactly its own slice of the buffer, so payloads can be stored
            // directly and replies need not arrive in file order.
            ch.sendRequest(*packet, id, buffer.subspan(size_t(off), len));
        }
        if (inflight.requests.empty()) break;
        const auto r = inflight.requests.front();
        std::optional<SftpMessage> reply;
        // A failed wait is remembered rather than thrown, so the remaining requests are still
        // waited for.
        try {
            reply.emplace(ch.getResponse(r.id));
        } catch (...) {
            if (!error) error = std::current_exception();
        }
        // Removed whatever the outcome, which keeps bytesInFlight equal to the sum of the lengths
        // still queued.
        inflight.requests.pop_front();
        bytesInFlight -= r.length;
        if (!reply) continue;
        SftpMessage& m = *reply;
        if (m.getType() == M::SSH_FXP_DATA) {
            int64_t n = m.directDataLength();
            try {
                if (n < 0) {
                    auto view = dataOf(m);
                    // Checked before the copy: a longer payload would overwrite the neighbouring
                    // range or run past the buffer.
                    if (view.size() > r.length) {
                        throw IndexOutOfBoundsException(
                            "The server sent " + std::to_string(view.size()) +
                            " bytes for a read of " + std::to_string(r.length));
                    }
                    std::memcpy(buffer.data() + r.offset, view.data(), view.size());
                    n = static_cast<int64_t>(view.size());
                }
            } catch (...) {
                if (!error) error = std::current_exception();
                continue;
            }
            if (n == 0) {
                // An empty reply is taken as the end, so a server cannot keep us asking.
                end = std::min(end, r.offset);
            } else if (size_t(n) < r.length) {
                // Asking for 32768 bytes at 0 and getting 20000 queues 12768 bytes at 20000. If
                // that was the end of the file, the retry is what finds it, by an EOF status or an
                // empty reply.
                retry.emplace_back(r.offset + uint64_t(n), r.length - size_t(n));
            }
        } else if (m.getType() == M::SSH_FXP_STATUS) {
            try {
                auto status = statusOf(ch, m);
                if (status.getStatus() == SftpStatusException::SSH_FX_EOF) {
                    // The minimum matters because several requests past the end each report EOF;
                    // the lowest such offset is the true end.
                    end = std::min(end, r.offset);
                } else if (!error) {
                    error = std::make_exception_ptr(status);
                }
            } catch (...) {
                if (!error) error = std::current_exception();
            }
        } else if (!error) {
            // Set only when the wrong type is the first error, which is also the one thrown.
            unexpectedReply = true;
            error = std::make_exception_ptr(SshException(
                "The server responded with an unexpected message", SshException::UNEXPECTED_TERMINATION));
        }
    }
    // Closing waits until the window is drained. Its own failure is dropped so that the caller
    // sees the unexpected reply.
    if (unexpectedReply) {
        try {
            close();
        } catch (const std::exception&) {
        }
    }
    if (error) std::rethrow_exception(error);
    // The buffer is not empty here, so an end of 0 means the file had nothing at offset. Otherwise
    // all bytes below end have been filled.
    return end == 0 ? -1 : static_cast<long>(end);
}

// The returned id is the caller's to settle by waiting for its status. Oversized data is refused
// rather than split, since one id can stand for only one request.
uint32_t SftpFileHandle::postWriteRequest(uint64_t position, std::span<const uint8_t> data) {
    checkValidHandle();
    if (data.size() > channel_->getMaxWriteLength()) {
        throw IllegalArgumentException("A write of " + std::to_string(data.size()) +
                                       " bytes exceeds the largest request of " +
                                       std::to_string(channel_->getMaxWriteLength()));
    }
    const auto id = static_cast<uint32_t>(channel_->nextRequestId().longValue());
    PooledPacket packet;
    writeHandleRequest(M::SSH_FXP_WRITE, id, *packet);
    packet->writeUINT64(UnsignedInteger64(position));
    packet->writeBinaryString(data);
    Log::debug("Sending SSH_FXP_WRITE with {} bytes at position {} for {} requestId={}",
               data.size(), position, file_.getFilename(), id);
    channel_->sendRequest(*packet, id);
    return id;
}

void SftpFileHandle::write(uint64_t offset, std::span<const uint8_t> data) {
    SftpCallScope call;
    checkValidHandle();
    SftpChannel& ch = *channel_;
    // A whole WRITE (length, type, id, handle, offset, data length and data) fits one channel
    // data message, so each costs one packet rather than a full one and a sliver.
    const size_t header = 4 + 1 + 4 + 4 + handle_.size() + 8 + 4;
    size_t chunk = ch.getMaxWriteLength();
    // The fields around the data take 25 bytes plus the handle. With a 4-byte handle and a maximum
    // of 32768, chunk becomes 32739. The second test keeps a very long handle from shrinking the
    // data below 1 KiB or wrapping the unsigned subtraction.
    if (chunk + header > SftpChannel::MAX_WRITE_LENGTH && SftpChannel::MAX_WRITE_LENGTH > header + 1024) {
        chunk = SftpChannel::MAX_WRITE_LENGTH - header;
    }
    const size_t maxRequests = size_t(std::max(ch.options().maxRequestsInFlight, 1));
    InFlight inflight(ch);
    size_t next = 0;
    std::exception_ptr error;
    const std::string path = file_.getAbsolutePath();
    for (;;) {
        while (!error && inflight.requests.size() < maxRequests && next < data.size()) {
            const size_t len = std::min(chunk, data.size() - next);
            // A failed send must not skip the statuses of writes already sent, so it is kept and
            // the loop below collects them. Empty data sends nothing and succeeds.
            try {
                const uint32_t id = postWriteRequest(offset + next, data.subspan(next, len));
                inflight.requests.push_back({id, next, len});
            } catch (...) {
                error = std::current_exception();
                break;
            }
            next += len;
        }
        if (inflight.requests.empty()) break;
        const auto r = inflight.requests.front();
        try {
            ch.getOKRequestStatus(r.id, path);
        } catch (...) {
            // Only the first error survives. Writes sent alongside the failed one may still have
            // taken effect, so after a failure the file can hold later chunks without an earlier
            // one.
            if (!error) error = std::current_exception();
        }
        inflight.requests.pop_front();
    }
    if (error) std::rethrow_exception(error);
}

// Handles a single reply, so callers repeat it until -1; a count of 0 does not end the listing.
int SftpFileHandle::listChildren(const std::function<void(SftpFile&&)>& consumer) {
    SftpCallScope call;
    checkValidHandle();
    const auto id = static_cast<uint32_t>(channel_->nextRequestId().longValue());
    PooledPacket packet;
    writeHandleRequest(M::SSH_FXP_READDIR, id, *packet);
    Log::debug("Sending SSH_FXP_READDIR for {} requestId={}", file_.getFilename(), id);
    channel_->sendRequest(*packet, id);
    SftpMessage m = channel_->getResponse(id);
    if (m.getType() == M::SSH_FXP_NAME) {
        Log::debug("Received results");
        auto files = channel_->extractFiles(m, file_.getAbsolutePath());
        const int count = static_cast<int>(files.size());
        Log::debug("There are {} results in this packet", count);
        // The whole reply is decoded before the first entry is handed over, so a decoding failure
        // delivers none of its entries.
        for (auto& f : files) consumer(std::move(f));
        return count;
    }
    if (m.getType() == M::SSH_FXP_STATUS) {
        auto status = statusOf(*channel_, m);
        Log::debug("Received status {}", status.getStatus());
        if (status.getStatus() == SftpStatusException::SSH_FX_EOF) return -1;
        throw status;
    }
    close();
    throw SshException("The server responded with an unexpected message",
                       SshException::UNEXPECTED_TERMINATION);
}

int SftpFileHandle::listChildren(std::vector<SftpFile>& out) {
    return listChildren([&out](SftpFile&& f) { out.push_back(std::move(f)); });
}

void SftpFileHandle::close() {
    // The exchange lets exactly one caller send CLOSE. Others return at once, without waiting for
    // that caller's result, and the destructor sees the handle as closed.
    if (closed_.exchange(true)) return;
    const std::string path = file_.getAbsolutePath();
    try {
        if (channel_->isClosed()) {
            throw SshException("The SFTP connection has been closed",
                               SshException::CONNECTION_CLOSED);
        }
        const auto id = static_cast<uint32_t>(channel_->nextRequestId().longValue());
        PooledPacket packet;
        writeHandleRequest(M::SSH_FXP_CLOSE, id, *packet);
        Log::debug("Sending SSH_FXP_CLOSE for {} requestId={}", file_.getFilename(), id);
        channel_->sendRequest(*packet, id);
        channel_->getOKRequestStatus(id, path);
    } catch (const SshIOException& e) {
        // SshIOException is only a wrapper, so the exception it carries becomes the cause.
        throw IOException("Failed to close handle.",
                          std::make_exception_ptr(e.getRealException()));
    } catch (const SshException&) {
        throw IOException("Failed to close handle.", std::current_exception());
    } catch (const SftpStatusException&) {
        throw IOException("Failed to close handle.", std::current_exception());
    }
    // Reached only after the server confirmed the close, as each failure above throws.
    Event event(EventValue(this), EventCodes::EVENT_SFTP_FILE_CLOSED, true);
    event.addAttribute("FILE_NAME", path.empty() ? std::string("<unknown>") : path);
    EventServiceImplementation::getInstance().fireEvent(event);
}

int32_t SftpFileHandle::hashCode() const noexcept {
    uint32_t h = 1;
    // Bytes count as signed, so 0xFF adds -1, while unsigned arithmetic lets overflow wrap. For
    // the bytes 1, 2 h goes 1, 32, 994 and the result is 1025.
    for (uint8_t b : handle_) h = 31 * h + uint32_t(int32_t(int8_t(b)));
    return static_cast<int32_t>(31u + h);
}

}  // namespace tarnwell::ssh
