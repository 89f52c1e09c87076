// The packet paths of TransportProtocol: the outgoing queues and one packet per write event,
// and the decoding loop over what the socket read.

#include <openssl/crypto.h>


#include "ssh/common/EncodingUtils.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/Utils.h"
#include "ssh/transport/SocketConnection.h"
#include "ssh/transport/SshContext.h"
#include "ssh/transport/TransportMessages.h"
#include "ssh/transport/TransportProtocol.h"

namespace tarnwell::ssh {

// Tells the message, once its packet has left the socket, with the packet's sequence number.
class PacketWriteCallback final : public SocketWriteCallback {
  public:
    PacketWriteCallback(std::weak_ptr<TransportProtocol> transport, SshMessagePtr message,
                        std::uint32_t sequence)
        : transport_(std::move(transport)), message_(std::move(message)), sequence_(sequence) {}

    void completedWrite() override {
        if (auto transport = transport_.lock()) {
            transport->messageWritten(message_, sequence_);
        }
    }

  private:
    std::weak_ptr<TransportProtocol> transport_;
    SshMessagePtr message_;
    std::uint32_t sequence_;
};

void TransportProtocol::postMessage(SshMessagePtr message, bool keyExchange) {
    if (!message) {
        return;
    }
    if (message != keepAlive_ && dynamic_cast<DisconnectMessage*>(message.get()) == nullptr) {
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
        socket->flagWrite();
    }
}

bool TransportProtocol::wantsToWrite() {
    std::lock_guard lock(outgoingMutex_);
    if (getState() == PERFORMING_KEYEXCHANGE && firstExchangeCompleted_.load()) {
        return !kexQueue_.empty();
    }
    return !outgoingQueue_.empty() || !kexQueue_.empty();
}

std::shared_ptr<SocketWriteCallback> TransportProtocol::onSocketWrite(ByteBuffer& buffer) {
    if (Log::isTraceEnabled()) {
        Log::debug("Processing APPLICATION WRITE event");
    }
    SshMessagePtr message;
    std::uint32_t sequence = 0;
    bool rekey = false;
    try {
        std::lock_guard lock(outgoingMutex_);
        const bool rekeying = getState() == PERFORMING_KEYEXCHANGE && firstExchangeCompleted_.load();
        // A DISCONNECT (queued at the front of the key-exchange queue) goes first whatever runs.
        if (!kexQueue_.empty() && dynamic_cast<DisconnectMessage*>(kexQueue_.front().get())) {
            message = std::move(kexQueue_.front());
            kexQueue_.pop_front();
        } else if (rekeying) {
            if (kexQueue_.empty()) {
                return nullptr;
            }
            message = std::move(kexQueue_.front());
            kexQueue_.pop_front();
        } else if (!outgoingQueue_.empty()) {
            message = std::move(outgoingQueue_.front());
            outgoingQueue_.pop_front();
        } else if (!kexQueue_.empty()) {
            message = std::move(kexQueue_.front());
            kexQueue_.pop_front();
        }
        if (message) {
            payloadWriter_.reset();
            message->writeMessageIntoBuffer(payloadWriter_);
            const auto payload = payloadWriter_.view();
            // Cleared on its write: once freed, another message may be allocated at its address.
            const SshMessage* identification = message.get();
            if (identificationMessage_.compare_exchange_strong(identification, nullptr)) {
                buffer.put(payload);
            } else {
                if (payload.empty()) {
                    throw IOException(std::string("An outgoing message wrote no payload"));
                }
                if (Log::isTraceEnabled()) {
                    const bool secret = payload[0] >= 50 && payload[0] <= 79;
                    Log::raw(Log::Level::TRACE,
                             Utils::bytesToHex(payload, 0, secret ? 1 : payload.size(), 32, true,
                                               true),
                             true);
                }
                sequence = encoder_.sequence();
                const std::size_t n = encoder_.encode(payload, buffer.writable());
                buffer.advance(n);
                if (payload[0] >= 50 && payload[0] <= 79) {
                    // Authentication requests may carry a password.
                    OPENSSL_cleanse(payloadWriter_.mutableView().data(), payload.size());
                }
            }
        }
        rekey = encoder_.bytesSinceKeyExchange() >=
                    static_cast<std::uint64_t>(context_->getMaxNumBytesBeforeRekey()) ||
                encoder_.packetsSinceKeyExchange() >=
                    static_cast<std::uint64_t>(context_->getMaxNumPacketsBeforeRekey());
    } catch (const std::exception& e) {
        Log::info("Write error from {} {}", getRemoteAddress().host(), std::string(e.what()));
        Log::debug("Connection closed on socket write", e);
        kill();
        return nullptr;
    }
    if (rekey && getState() == CONNECTED) {
        sendKeyExchangeInit();
    }
    if (!message) {
        return nullptr;
    }
    return std::make_shared<PacketWriteCallback>(weak_from_this(), std::move(message), sequence);
}

void TransportProtocol::messageWritten(const SshMessagePtr& message, std::uint32_t) {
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

void TransportProtocol::processBinaryPackets(ByteBuffer& buffer) {
    try {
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
