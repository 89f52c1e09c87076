/*
 * Carries out the client side of a key exchange in which the server sends an RSA key and the
 * client returns a random secret encrypted with it. init prepares the cipher, then processMessage
 * dispatches on the first byte: 30 leads to sendSecret, 32 to readDone, and anything else ends the
 * connection. sendSecret leaves the transient key, the ciphertext and the secret in fields, and
 * readDone hashes them, so the two must run in that order.
 */
#include "ssh/client/RsaKeyExchange.h"

#include <openssl/crypto.h>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/keys/SshPublicKey.h"
#include "ssh/keys/SshPublicKeyFileFactory.h"
#include "ssh/transport/TransportProtocol.h"

namespace tarnwell::ssh {

// The secret length is bounded by what OAEP can hold. With a 2048-bit key and SHA-256 that is 256
// - 2*32 - 2 = 190 bytes, just enough for 185 random bytes, a possible sign byte and a four-byte
// length.
RsaKeyExchange::RsaKeyExchange(std::string name, std::string hash, SecurityLevel level,
                               std::int32_t priority, std::size_t secretLength,
                               std::string transformation)
    : TransportKeyExchange(std::move(hash), level, priority),
      name_(std::move(name)),
      transformation_(std::move(transformation)),
      random_(secretLength, 0) {}

RsaKeyExchange::~RsaKeyExchange() {
    // Covers an exchange that fails after the draw: when encryption throws, sendSecret leaves
    // random_ filled.
    OPENSSL_cleanse(random_.data(), random_.size());
}

// Empty until init or test has made the cipher.
std::string RsaKeyExchange::getProvider() const {
    return cipher_ ? cipher_->getProvider() : std::string();
}

void RsaKeyExchange::disconnect(int reason, const std::string& text) {
    transport().disconnect(reason, text);
}

void RsaKeyExchange::init(TransportProtocol& transport, const std::string& clientId,
                          const std::string& serverId, std::span<const std::uint8_t> clientKexInit,
                          std::span<const std::uint8_t> serverKexInit, bool, bool) {
    storeInit(transport, clientId, serverId, clientKexInit, serverKexInit);
    try {
        cipher_.emplace(transformation_);
    } catch (const std::exception&) {
        throw SshException(std::nullopt, SshException::JCE_ERROR, std::current_exception());
    }
}

bool RsaKeyExchange::processMessage(std::span<const std::uint8_t> message) {
    // An empty message becomes id -1 and so takes the same failing path as an unknown id.
    const int id = message.empty() ? -1 : message[0];
    if (id == 30) {
        acceptKeyExchangeMessage(message);
        try {
            sendSecret(message);
        } catch (const std::exception&) {
            throw SshException(std::string("Failed to write SSH_MSG_KEXRSA_SECRET to message buffer"),
                               SshException::INTERNAL_ERROR);
        }
        return true;
    }
    if (id == 32) {
        acceptKeyExchangeMessage(message);
        Log::debug("Received SSH_MSG_KEXRSA_DONE");
        try {
            readDone(message);
        } catch (const SshException&) {
            // Passed on unchanged so that the PROTOCOL_VIOLATION code from readDone reaches the
            // caller.
            throw;
        } catch (const IOException& e) {
            Log::error("Key exchange failed", e);
            throw SshException(std::string("Failed to read SSH_MSG_KEXRSA_DONE"),
                               SshException::INTERNAL_ERROR);
        }
        return true;
    }
    disconnect(3, "Key exchange failed");
    throw SshException("Key exchange failed [id=" + std::to_string(id) + "]",
                       SshException::INTERNAL_ERROR);
}

void RsaKeyExchange::sendSecret(std::span<const std::uint8_t> message) {
    ByteArrayReader reader(message);
    reader.skip(1);
    hostKey_ = reader.readBinaryString();
    transientKey_ = reader.readBinaryString();
    auto key = SshPublicKeyFileFactory::decodeSSH2PublicKey(transientKey_);
    if (dynamic_cast<const SshRsaPublicKey*>(key.get()) == nullptr || !key->getJCEPublicKey()) {
        throw IOException(std::string("The transient key is not an RSA key"));
    }
    if (!cipher_) {
        throw IllegalStateException(std::string("The key exchange has not been initialised"));
    }
    // Drawn only once the key has proved to be RSA and the cipher exists, so a rejected message
    // leaves no secret behind.
    JCEProvider::getSecureRandom().nextBytes(random_);
    cipher_->init(RsaCipher::Mode::Encrypt, key->getJCEPublicKey());
    // Must come before the assignment, which could release the old buffer with its bytes still in
    // it.
    wipeSecret();
    secret_ = toMpintContent(random_);
    ByteArrayWriter plaintext;
    plaintext.setSensitive(true);
    plaintext.writeBinaryString(secret_);
    // This is a separate copy of the plaintext, so it is cleansed here on both the failing and the
    // normal path.
    std::vector<std::uint8_t> bytes = plaintext.toByteArray();
    try {
        // Kept because the exchange hash must cover the very bytes sent; OAEP is randomised, so
        // encrypting again would give different ones.
        encrypted_ = cipher_->doFinal(bytes);
    } catch (...) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        throw;
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    OPENSSL_cleanse(random_.data(), random_.size());
    Log::debug("Sending SSH_MSG_KEXRSA_SECRET");
    ByteArrayWriter payload;
    payload.write(31);
    payload.writeBinaryString(encrypted_);
    postKexMessage(std::make_shared<KexMessage>("SSH_MSG_KEXRSA_SECRET", payload.toByteArray()));
}

void RsaKeyExchange::readDone(std::span<const std::uint8_t> message) {
    ByteArrayReader reader(message);
    reader.skip(1);
    signature_ = reader.readBinaryString();
    // Still empty when the server sends 32 without a preceding 30; there would be nothing valid to
    // hash.
    if (secret_.empty()) {
        throw SshException(std::string("SSH_MSG_KEXRSA_DONE before the secret was sent"),
                           SshException::PROTOCOL_VIOLATION);
    }
    calculateExchangeHash();
    finishExchange();
}

// Relies on fields filled by sendSecret. The order of the three values is part of the protocol: a
// changed order gives a hash that the server's signature does not match.
void RsaKeyExchange::calculateExchangeHash() {
    auto digest = startExchangeHash();
    putBytes(*digest, transientKey_);
    putBytes(*digest, encrypted_);
    putBytes(*digest, secret_);
    exchangeHash_ = digest->doFinal();
}

void RsaKeyExchange::test() {
    try {
        // The digest is discarded, as only its creation is being tried. The cipher stays, which
        // lets getProvider name its provider after the test.
        ComponentManager::getInstance().createDigest(getHashAlgorithm());
        cipher_.emplace(transformation_);
    } catch (const std::exception& e) {
        throw IllegalStateException(std::string(e.what()), std::current_exception());
    }
}

}  // namespace tarnwell::ssh
