/*
 * Runs the client side of an elliptic-curve key exchange. init() makes a fresh key pair and posts
 * its public point; processMessage() then takes the server's reply, derives the shared secret, has
 * calculateExchangeHash() bind both points and that secret into the hash, and ends the exchange.
 * The pair lives in keyPair_ from init() until the secret is agreed, so the calls must come in
 * that order and a further exchange needs a new init().
 */
#include "ssh/client/DiffieHellmanEcdh.h"

#include <openssl/crypto.h>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/ComponentManager.h"

namespace tarnwell::ssh {

DiffieHellmanEcdh::DiffieHellmanEcdh(std::string name, std::string curve, std::string hash,
                                     std::int32_t priority)
    : TransportKeyExchange(std::move(hash), SecurityLevel::STRONG, priority),
      name_(std::move(name)),
      curve_(std::move(curve)) {}

// Empty before init() or test(), and again once the secret is agreed, because processMessage()
// drops the key pair it asks.
std::string DiffieHellmanEcdh::getProvider() const {
    return keyPair_ ? keyPair_->getProvider() : std::string();
}

void DiffieHellmanEcdh::initCrypto() {
    // A hash the registry lacks fails here, before anything is sent.
    ComponentManager::getInstance().createDigest(getHashAlgorithm());
    // Replaces a pair left behind by test(), so an exchange sends a point made for it alone.
    keyPair_.emplace(curve_);
}

void DiffieHellmanEcdh::init(TransportProtocol& transport, const std::string& clientId,
                             const std::string& serverId,
                             std::span<const std::uint8_t> clientKexInit,
                             std::span<const std::uint8_t> serverKexInit, bool, bool) {
    storeInit(transport, clientId, serverId, clientKexInit, serverKexInit);
    try {
        initCrypto();
        // Kept as a member because calculateExchangeHash() must later hash the same bytes that are
        // sent here.
        qc_ = keyPair_->publicPoint();
        ByteArrayWriter payload;
        payload.write(30);
        payload.writeBinaryString(qc_);
        postKexMessage(std::make_shared<KexMessage>("SSH_MSG_KEX_ECDH_INIT", payload.toByteArray()));
    } catch (const SshException& e) {
        throw SshIOException(e);
    } catch (const std::exception&) {
        throw SshException(std::nullopt, SshException::KEY_EXCHANGE_FAILED,
                           std::current_exception());
    }
}

bool DiffieHellmanEcdh::processMessage(std::span<const std::uint8_t> message) {
    if (message.empty() || message[0] != 31) {
        return false;
    }
    // Stands outside the try block, so a failure here reaches the caller as thrown, not wrapped as
    // KEY_EXCHANGE_FAILED.
    acceptKeyExchangeMessage(message);
    try {
        ByteArrayReader reader(message);
        reader.skip(1);
        hostKey_ = reader.readBinaryString();
        qs_ = reader.readBinaryString();
        signature_ = reader.readBinaryString();
        if (!keyPair_) {
            throw IllegalStateException(std::string("The key exchange has not been initialised"));
        }
        wipeSecret();
        secret_ = keyPair_->agree(qs_);
        keyPair_.reset();  // the private key is not needed again
        calculateExchangeHash();
        finishExchange();
    } catch (const std::exception&) {
        throw SshException(std::nullopt, SshException::KEY_EXCHANGE_FAILED,
                           std::current_exception());
    }
    return true;
}

void DiffieHellmanEcdh::calculateExchangeHash() {
    auto digest = startExchangeHash();
    putBytes(*digest, qc_);
    putBytes(*digest, qs_);
    putBytes(*digest, secret_);
    exchangeHash_ = digest->doFinal();
}

void DiffieHellmanEcdh::test() {
    try {
        initCrypto();
    } catch (const std::exception& e) {
        throw IllegalStateException(std::string(e.what()), std::current_exception());
    }
}

}  // namespace tarnwell::ssh
