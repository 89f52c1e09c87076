// The packet paths of TransportProtocol: the outgoing queues and the packets of a write event,
// and the decoding loop over what the socket read.

#include <openssl/crypto.h>


#include "ssh/common/DeferredWrites.h"
#include "ssh/common/EncodingUtils.h"
#include "ssh/common/GatheredWrites.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/transport/PacketTrace.h"
#include "ssh/transport/SocketConnection.h"
#include "ssh/transport/SshContext.h"
#include "ssh/transport/TransportMessages.h"
#include "ssh/transport/TransportProtocol.h"

namespace tarnwell::ssh {

// Tells each message of one buffer fill, in the order they were encoded, once the buffer has
// left the socket.
class PacketWriteCallback final : public SocketWriteCallback {
  public:
    PacketWriteCallback(std::weak_ptr<TransportProtocol> transport,
                        std::vector<SshMessagePtr> messages)
        : transport_(std::move(transport)), messages_(std::move(messages)) {}

    void completedWrite() override {
        if (auto transport = transport_.lock()) {
            for (const auto& message : messages_) {
                transport->messageWritten(message);
            }
        }
    }

  private:
    std::weak_ptr<TransportProtocol> transport_;
    std::vector<SshMessagePtr> messages_;
};

void TransportProtocol::postMessage(SshMessagePtr message, bool keyExchange) {
    if (!message) {
        return;
    }
    if (message != keepAlive_ && !message->isDisconnect()) {
        resetIdleState();
    }
    if (Log::isTraceEnabled()) {
        Log::debug("Posting message {} to queue", message->messageName());
    }
    {
        std::lock_guard lock(outgoingMutex_);
        if (disconnectQueued_) {
            return;
        }
        if (keyExchange && firstExchangeCompleted_.load()) {
            kexQueue_.push_back(std::move(message));
        } else {
            outgoingQueue_.push_back(std::move(message));
        }
    }
    if (auto socket = getSocketConnection()) {
        // A sender that writes once it has let go of its locks takes the write itself.
        if (!deferred_writes::defer(socket)) {
            socket->flagWrite();
        }
    }
}

bool TransportProtocol::wantsToWrite() {
    std::lock_guard lock(outgoingMutex_);
    if (heldMessage_) {
        return true;
    }
    if (getState() == PERFORMING_KEYEXCHANGE && firstExchangeCompleted_.load()) {
        return !kexQueue_.empty();
    }
    return !outgoingQueue_.empty() || !kexQueue_.empty();
}

SshMessagePtr TransportProtocol::nextOutgoingLocked() {
    SshMessagePtr message;
    const bool rekeying = getState() == PERFORMING_KEYEXCHANGE && firstExchangeCompleted_.load();
    // A DISCONNECT (queued at the front of the key-exchange queue) goes first whatever runs.
    if (!kexQueue_.empty() && kexQueue_.front()->isDisconnect()) {
        message = std::move(kexQueue_.front());
        kexQueue_.pop_front();
    } else if (rekeying) {
        if (!kexQueue_.empty()) {
            message = std::move(kexQueue_.front());
            kexQueue_.pop_front();
        }
    } else if (!outgoingQueue_.empty()) {
        message = std::move(outgoingQueue_.front());
        outgoingQueue_.pop_front();
    } else if (!kexQueue_.empty()) {
        message = std::move(kexQueue_.front());
        kexQueue_.pop_front();
    }
    return message;
}

void TransportProtocol::wipeSecretPayloadLocked() {
    const auto payload = payloadWriter_.view();
    if (!payload.empty() && payload[0] >= 50 && payload[0] <= 79) {
        // Authentication requests may carry a password.
        OPENSSL_cleanse(payloadWriter_.mutableView().data(), payload.size());
    }
    payloadWriter_.reset();
}

bool TransportProtocol::rekeyDueLocked() const {
    return encoder_.bytesSinceKeyExchange() >=
               static_cast<std::uint64_t>(context_->getMaxNumBytesBeforeRekey()) ||
           encoder_.packetsSinceKeyExchange() >=
               static_cast<std::uint64_t>(context_->getMaxNumPacketsBeforeRekey());
}

// Encodes as many queued messages as the buffer holds, so that they leave in one socket write.
// Each message is chosen by the same rules as if it were alone, in the same order, and a fill
// ends where the next packet depends on what a message's send does: after NEWKEYS (the keys
// change once it is written), DISCONNECT (nothing follows it), the identification line, and a
// packet that makes a re-key due (its KEXINIT goes next). A message that does not fit the room
// left is held, its payload already written, and starts the next fill.
std::shared_ptr<SocketWriteCallback> TransportProtocol::onSocketWrite(ByteBuffer& buffer) {
    return fillOutput(buffer, false);
}

// A sending thread's own write runs beside the socket's read events, so what it writes must be
// something no incoming message depends on having seen sent: the transport's own messages
// (NEWKEYS, whose send completes a key exchange the peer may answer with its next KEXINIT at
// once; KEXINIT; DISCONNECT) and those before the connection layer are left to the socket's
// task, which writes and then reads, one after the other.
std::shared_ptr<SocketWriteCallback> TransportProtocol::onSocketWriteFromCaller(ByteBuffer& buffer) {
    if (getState() != CONNECTED) {
        return nullptr;
    }
    return fillOutput(buffer, true);
}

std::shared_ptr<SocketWriteCallback> TransportProtocol::fillOutput(ByteBuffer& buffer, bool caller) {
    if (Log::isTraceEnabled()) {
        Log::debug("Processing APPLICATION WRITE event");
    }
    std::vector<SshMessagePtr> written;
    bool rekey = false;
    try {
        std::lock_guard lock(outgoingMutex_);
        for (;;) {
            SshMessagePtr message;
            // Bulk data is written straight into the packet, where it is encrypted in place;
            // every other payload goes through the payload writer.
            std::size_t placed = 0;
            bool inPlace = false;
            if (heldMessage_ && heldWritten_) {
                message = std::move(heldMessage_);
            } else {
                message = heldMessage_ ? std::move(heldMessage_) : nextOutgoingLocked();
                if (!message) {
                    break;
                }
                payloadWriter_.reset();
                placed = encoder_.hasCompression() ? 0 : message->placedLength();
                const bool fits = placed > 0 && encoder_.payloadRoom(buffer.remaining()) >= placed;
                if (placed > 0 && !fits && !written.empty()) {
                    // Starts the next fill, still unwritten.
                    heldMessage_ = std::move(message);
                    heldWritten_ = false;
                    break;
                }
                inPlace = fits && message->writeMessageInto(
                                      buffer.writable().subspan(PacketEncoder::PAYLOAD_OFFSET, placed));
                if (!inPlace) {
                    message->writeMessageIntoBuffer(payloadWriter_);
                }
            }
            const std::span<const std::uint8_t> payload =
                inPlace ? buffer.writable().subspan(PacketEncoder::PAYLOAD_OFFSET, placed)
                        : payloadWriter_.view();
            if (caller && (payload.empty() || payload[0] < FIRST_CONNECTION_MESSAGE)) {
                // Starts the socket task's next fill, as a message that does not fit does, its
                // payload kept in the payload writer.
                if (inPlace) {
                    payloadWriter_.write(payload);
                }
                heldMessage_ = std::move(message);
                heldWritten_ = true;
                break;
            }
            // Cleared on its write: once freed, another message may be allocated at its address.
            const SshMessage* identification = message.get();
            if (identificationMessage_.compare_exchange_strong(identification, nullptr)) {
                buffer.put(payload);
                written.push_back(std::move(message));
                break;
            }
            if (payload.empty()) {
                throw IOException(std::string("An outgoing message wrote no payload"));
            }
            // Compression runs before the encoder's own size check and cannot be undone, so
            // a compressed packet needs room for the stream's worst-case growth.
            const std::size_t bound =
                payload.size() + (encoder_.hasCompression() ? payload.size() / 64 + 64 : 0);
            if (!written.empty() && encoder_.maximumPacketSize(bound) > buffer.remaining()) {
                heldMessage_ = std::move(message);
                heldWritten_ = true;
                break;
            }
            if (Log::isTraceEnabled()) {
                Log::raw(Log::Level::TRACE, packetTrace(payload, message->isSecret()), true);
            }
            // Read first: a payload in place is encrypted where it lies.
            const std::uint8_t id = payload[0];
            buffer.advance(inPlace ? encoder_.encodePlaced(placed, buffer.writable())
                                   : encoder_.encode(payload, buffer.writable()));
            wipeSecretPayloadLocked();
            written.push_back(std::move(message));
            rekey = rekeyDueLocked();
            if (id == 21 || id == 1 || (rekey && getState() == CONNECTED)) {
                break;
            }
        }
        rekey = rekeyDueLocked();
    } catch (const std::exception& e) {
        Log::info("Write error from {} {}", getRemoteAddress().host(), std::string(e.what()));
        Log::debug("Connection closed on socket write", e);
        kill();
        return nullptr;
    }
    if (rekey && getState() == CONNECTED) {
        sendKeyExchangeInit();
    }
    if (written.empty()) {
        return nullptr;
    }
    return std::make_shared<PacketWriteCallback>(weak_from_this(), std::move(written));
}

void TransportProtocol::messageWritten(const SshMessagePtr& message) {
    try {
        message->messageSent();
    } catch (const SshException& e) {
        Log::error("Failed during messageSent", e);
        disconnect(PROTOCOL_ERROR, "Internal error");
    } catch (const std::exception& e) {
        Log::error("Failed during messageSent", e);
        disconnect(PROTOCOL_ERROR, "Internal error");
    }
}

namespace {
// What a run on the selector thread may handle itself: channel traffic and the service's other
// messages (which it only queues), and the transport's no-op messages.
bool handledInPlace(std::span<const std::uint8_t> payload) {
    if (payload.empty()) {
        return false;
    }
    const int id = payload[0];
    return id >= 50 || id == 2 || id == 3 || id == 4;
}
}  // namespace

void TransportProtocol::processBinaryPackets(ByteBuffer& buffer) {
    const bool oneTaskOnly = ExecutorOperationSupport::runsOneTaskOnly();
    try {
        if (messageDeferred_.load(std::memory_order_acquire)) {
            if (oneTaskOnly) {
                return;
            }
            std::vector<std::uint8_t> message;
            message.swap(deferredMessage_);
            messageDeferred_.store(false, std::memory_order_release);
            if (getState() != DISCONNECTED && !disconnectStarted_.load()) {
                processMessage(message, deferredSequence_);
                checkRekeyLimits();
            }
        }
        // Packets decrypted where they lie in buffer stay there until this loop is done, so
        // their data can be written out together at its end.
        const gathered_writes::Scope gather(buffer.writable());
        while (buffer.hasRemaining() && getState() != DISCONNECTED && !disconnectStarted_.load()) {
            PacketDecoder::Result result;
            {
                std::lock_guard lock(incomingMutex_);
                result = decoder_.decode(buffer.writable());
            }
            buffer.advance(result.consumed);
            if (!result.complete) {
                if (result.consumed == 0) {
                    break;
                }
                continue;
            }
            if (oneTaskOnly && (getState() != CONNECTED || !handledInPlace(result.payload))) {
                deferredMessage_.assign(result.payload.begin(), result.payload.end());
                deferredSequence_ = result.sequence;
                messageDeferred_.store(true, std::memory_order_release);
                break;
            }
            // The payload view stays valid: only this read path touches the decoder.
            processMessage(result.payload, result.sequence);
            checkRekeyLimits();
        }
        {
            // Between packets nothing refers to the split-packet buffer any more.
            std::lock_guard lock(incomingMutex_);
            decoder_.releaseBuffer();
        }
        if (Log::isTraceEnabled()) {
            std::lock_guard lock(incomingMutex_);
            if (decoder_.expectingNewPacket()) {
                Log::trace("Transport protocol is expecting another packet");
            } else {
                Log::trace("Transport protocol still has {} bytes of data to complete packet",
                           decoder_.bytesNeeded());
            }
        }
    } catch (const PacketTooLongException& e) {
        Log::info("Transport error {} {}", getRemoteAddress().host(), std::string(e.what()));
        Log::debug("Connection Error", e);
        failConnectFuture(std::current_exception());
        disconnect(PROTOCOL_ERROR, e.what());
        buffer.position(buffer.limit());
    } catch (const std::exception& e) {
        Log::info("Transport error {} {}", getRemoteAddress().host(), std::string(e.what()));
        Log::debug("Connection Error", e);
        failConnectFuture(std::current_exception());
        if (getState() != DISCONNECTED) {
            disconnect(PROTOCOL_ERROR, "The application encountered an error");
        }
        // Nothing more of a broken stream is read.
        buffer.position(buffer.limit());
    }
}

void TransportProtocol::checkRekeyLimits() {
    bool due;
    {
        std::lock_guard lock(incomingMutex_);
        due = decoder_.bytesSinceKeyExchange() >=
                  static_cast<std::uint64_t>(context_->getMaxNumBytesBeforeRekey()) ||
              decoder_.packetsSinceKeyExchange() >=
                  static_cast<std::uint64_t>(context_->getMaxNumPacketsBeforeRekey());
    }
    if (due && getState() == CONNECTED) {
        sendKeyExchangeInit();
    }
}

std::vector<std::uint8_t> TransportProtocol::getBytes(std::string_view charset) {
    const std::string unsupported = "System does not support " + std::string(charset);
    if (!EncodingUtils::isSupportedCharset(charset)) {
        throw IllegalStateException(unsupported);
    }
    try {
        return EncodingUtils::encode("ssh-userauth", charset);
    } catch (const IOException&) {
        throw IllegalStateException(unsupported);
    }
}

}  // namespace tarnwell::ssh
