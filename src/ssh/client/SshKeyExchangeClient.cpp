/*
 * Holds the state a client key exchange builds on and guards the order in which its messages may
 * arrive. The negotiation data stored at the start feeds the exchange hash together with the host
 * key, the public values and the secret, and the finished exchange is handed to the transport for
 * checking. A phase counter moves only on an expected message, so a repeated or early one within
 * the key-exchange id range ends in an exception.
 */
#include "ssh/client/SshKeyExchangeClient.h"

#include "ssh/common/Exceptions.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/transport/TransportProtocol.h"

namespace tarnwell::ssh {

SshKeyExchangeClient::SshKeyExchangeClient(std::string hashAlgorithm, SecurityLevel securityLevel,
                                           std::int32_t priority)
    : hashAlgorithm_(std::move(hashAlgorithm)),
      securityLevel_(securityLevel),
      priority_(priority) {}

bool SshKeyExchangeClient::acceptKeyExchangeMessage(std::span<const std::uint8_t> message) {
    if (message.empty()) {
        return false;
    }
    return acceptKeyExchangeMessage(static_cast<int>(message[0]));
}

bool SshKeyExchangeClient::acceptKeyExchangeMessage(int id) {
    if (id < 30 || id > 49) {
        return false;
    }
    const std::string name = getAlgorithm();
    // The second slot is -1, which no id in 30..49 can equal, so a method with a single reply
    // accepts 31 once and raises on a second 31.
    int sequence[2] = {31, -1};
    if (name.find("group-exchange") != std::string::npos) {
        sequence[0] = 31;
        sequence[1] = 33;
    } else if (name.find("rsa") != std::string::npos) {
        sequence[0] = 30;
        sequence[1] = 32;
    }
    // The phase is tested first because at phase 2 both slots are used up and sequence[phase_]
    // would read past the array. In a group exchange 31 moves phase 0 to 1 and 33 moves it to 2; a
    // 33 at phase 0 raises and leaves the phase as it was.
    if (phase_ < 2 && sequence[phase_] == id) {
        ++phase_;
        return true;
    }
    throw SshException("Unexpected key exchange message " + std::to_string(id) +
                           " at client phase " + std::to_string(phase_),
                       SshException::PROTOCOL_VIOLATION);
}

TransportProtocol& SshKeyExchangeClient::transport() const {
    if (transport_ == nullptr) {
        throw IllegalStateException(std::string("The key exchange has not been initialised"));
    }
    return *transport_;
}

void SshKeyExchangeClient::storeInit(TransportProtocol& transport, const std::string& clientId,
                                     const std::string& serverId,
                                     std::span<const std::uint8_t> clientKexInit,
                                     std::span<const std::uint8_t> serverKexInit) {
    // Only the address is kept, so the transport must outlive its use here. Both init messages are
    // copied, and the caller's buffers need not last.
    transport_ = &transport;
    clientId_ = clientId;
    serverId_ = serverId;
    clientKexInit_.assign(clientKexInit.begin(), clientKexInit.end());
    serverKexInit_.assign(serverKexInit.begin(), serverKexInit.end());
}

bool SshKeyExchangeClient::completeExchange() {
    return transport().checkHostKeyAndPostNewKeys(*this);
}

void SshKeyExchangeClient::calculateExchangeHash() {
    if (!e_ || !f_) {
        throw IllegalStateException(std::string("The exchange values are not set"));
    }
    auto digest = ComponentManager::getInstance().createDigest(hashAlgorithm_);
    digest->putString(clientId_);
    digest->putString(serverId_);
    digest->putInt(static_cast<std::uint32_t>(clientKexInit_.size()));
    digest->putBytes(clientKexInit_);
    digest->putInt(static_cast<std::uint32_t>(serverKexInit_.size()));
    digest->putBytes(serverKexInit_);
    digest->putInt(static_cast<std::uint32_t>(hostKey_.size()));
    digest->putBytes(hostKey_);
    digest->putBigInteger(*e_);
    digest->putBigInteger(*f_);
    // secret_ already holds mpint content bytes, so putting the length in front completes the
    // encoding. Client and server must hash the same fields in the same order, or the signature
    // over H cannot verify.
    digest->putInt(static_cast<std::uint32_t>(secret_.size()));
    digest->putBytes(secret_);
    exchangeHash_ = digest->doFinal();
}

std::vector<std::uint8_t> SshKeyExchangeClient::toMpintContent(
    std::span<const std::uint8_t> unsignedValue) {
    std::size_t start = 0;
    while (start < unsignedValue.size() && unsignedValue[start] == 0) {
        ++start;
    }
    std::vector<std::uint8_t> out;
    if (start == unsignedValue.size()) {
        return out;
    }
    out.reserve(unsignedValue.size() - start + 1);
    // A set top bit would read as a negative number: 00 9A 01 becomes 00 9A 01 again, while 00 00
    // 7F becomes just 7F.
    if (unsignedValue[start] & 0x80) {
        out.push_back(0);
    }
    out.insert(out.end(), unsignedValue.begin() + static_cast<std::ptrdiff_t>(start),
               unsignedValue.end());
    return out;
}

}  // namespace tarnwell::ssh
