/*
 * Encodes the transport's own messages and reacts once they are sent.
 * TransportProtocol::fillOutput calls writeMessageIntoBuffer for the payload, and messageSent
 * follows only when the socket write has completed. The identification, NEWKEYS and DISCONNECT
 * messages then call back into the transport if it still exists; the others only log.
 */
#include "ssh/transport/TransportMessages.h"

#include <openssl/rand.h>

#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/transport/TransportProtocol.h"

namespace tarnwell::ssh {

bool IdentificationMessage::writeMessageIntoBuffer(ByteArrayWriter& buffer) {
    buffer.write(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(line_.data()), line_.size()));
    return true;
}

void IdentificationMessage::messageSent() {
    std::string trimmed = line_;
    // Strips the trailing line ending for the log only; the cast keeps bytes from 0x80 up from
    // comparing as negative.
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) {
        trimmed.pop_back();
    }
    Log::debug("Sent local identification string {}", trimmed);
    if (auto transport = transport_.lock()) {
        transport->localIdentificationWritten();
    }
}

void KexInitMessage::messageSent() {
    Log::debug("Sent SSH_MSG_KEX_INIT");
}

bool NewKeysMessage::writeMessageIntoBuffer(ByteArrayWriter& buffer) {
    // fillOutput ends its fill on this number, so no later packet is encoded before newKeysSent
    // runs.
    buffer.write(21);
    return true;
}

void NewKeysMessage::messageSent() {
    if (auto transport = transport_.lock()) {
        transport->newKeysSent();
    }
}

bool DisconnectMessage::writeMessageIntoBuffer(ByteArrayWriter& buffer) {
    buffer.write(1);
    buffer.writeInt(reason_);
    buffer.writeString(description_);
    buffer.writeString(std::string_view());
    return true;
}

void DisconnectMessage::messageSent() {
    Log::debug("Sent SSH_MSG_DISCONNECT reason={} {}", reason_, description_);
    if (auto transport = transport_.lock()) {
        transport->closeAfterDisconnect();
    }
}

bool IgnoreMessage::writeMessageIntoBuffer(ByteArrayWriter& buffer) {
    std::uint8_t draw[2];
    // Drawn before the first write, so a failure leaves no partial payload.
    if (RAND_bytes(draw, sizeof draw) != 1) {
        throw IOException(std::string("Failed to generate keep-alive data"));
    }
    // The constructor keeps cap_ within 0 to 1024, so the divisor is never zero and n fits data:
    // with cap_ 1024, a draw of 1025 gives 0.
    const int n = ((draw[0] << 8) | draw[1]) % (cap_ + 1);
    std::uint8_t data[1024];
    if (n > 0 && RAND_bytes(data, n) != 1) {
        throw IOException(std::string("Failed to generate keep-alive data"));
    }
    buffer.write(2);
    buffer.writeBinaryString(std::span<const std::uint8_t>(data, static_cast<std::size_t>(n)));
    return true;
}

void IgnoreMessage::messageSent() {
    Log::debug("Sent SSH_MSG_IGNORE {}", std::string());
}

bool UnimplementedMessage::writeMessageIntoBuffer(ByteArrayWriter& buffer) {
    buffer.write(3);
    buffer.writeInt(sequence_);
    return true;
}

void UnimplementedMessage::messageSent() {
    Log::debug("Sent SSH_MSG_UNIMPLEMENTED");
}

}  // namespace tarnwell::ssh
