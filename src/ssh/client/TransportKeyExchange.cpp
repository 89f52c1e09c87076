/*
 * Gives key-exchange methods overridable steps for posting and finishing, and a digest that
 * already holds the common start of the exchange hash. A method adds its own values and the secret
 * to that digest before finishing it.
 */
#include "ssh/client/TransportKeyExchange.h"

#include "ssh/common/Log.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/transport/TransportProtocol.h"

namespace tarnwell::ssh {

bool KexMessage::writeMessageIntoBuffer(ByteArrayWriter& buffer) {
    buffer.write(std::span<const std::uint8_t>(payload_));
    return true;
}

void KexMessage::messageSent() {
    Log::debug("Sent {}", name_);
}

void TransportKeyExchange::postKexMessage(std::shared_ptr<SshMessage> message) {
    transport().postMessage(std::move(message), true);
}

bool TransportKeyExchange::finishExchange() {
    return completeExchange();
}

// hostKey_ must be set before this is called, because it is hashed here and cannot be added later
// in its proper place.
std::unique_ptr<Digest> TransportKeyExchange::startExchangeHash() const {
    auto digest = ComponentManager::getInstance().createDigest(getHashAlgorithm());
    digest->putString(clientId_);
    digest->putString(serverId_);
    putBytes(*digest, clientKexInit_);
    putBytes(*digest, serverKexInit_);
    putBytes(*digest, hostKey_);
    return digest;
}

void TransportKeyExchange::putBytes(Digest& digest, std::span<const std::uint8_t> bytes) {
    // The length goes first, so neighbouring fields cannot run together: 32 bytes are fed as the
    // number 32 and then the bytes.
    digest.putInt(static_cast<std::uint32_t>(bytes.size()));
    digest.putBytes(bytes);
}

}  // namespace tarnwell::ssh
