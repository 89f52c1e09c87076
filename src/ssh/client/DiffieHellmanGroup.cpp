/*
 * Runs the client side of a Diffie-Hellman exchange whose prime is fixed at construction. init()
 * draws a key pair in that group and posts the public value; processMessage() passes the reply to
 * readReply(), which checks the server's value, derives the secret, checks that too, and then
 * hashes and finishes. keyPair_ carries the private half between the two calls and is dropped as
 * soon as the secret exists.
 */
#include "ssh/client/DiffieHellmanGroup.h"

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/common/Utils.h"
#include "ssh/components/DiffieHellmanGroups.h"
#include "ssh/keys/SshPublicKeyFileFactory.h"

namespace tarnwell::ssh {

namespace {

// Algorithm and fingerprint; a blob that does not decode is the client transport's to refuse.
std::string hostKeyText(std::span<const std::uint8_t> blob) {
    try {
        return SshPublicKeyFileFactory::decodeSSH2PublicKey(blob)->toString();
    } catch (const std::exception& e) {
        // The text is meant for a debug line, so a decoding failure becomes part of it and does
        // not abort the exchange.
        return "(not readable: " + std::string(e.what()) + ")";
    }
}

}  // namespace

DiffieHellmanGroup::DiffieHellmanGroup(std::string name, const BigInteger& p, std::string hash,
                                       SecurityLevel level, std::int32_t priority)
    : TransportKeyExchange(std::move(hash), level, priority), name_(std::move(name)), p_(p) {}

std::string DiffieHellmanGroup::getProvider() const {
    return keyPair_ ? keyPair_->getProvider() : std::string();
}

void DiffieHellmanGroup::init(TransportProtocol& transport, const std::string& clientId,
                              const std::string& serverId,
                              std::span<const std::uint8_t> clientKexInit,
                              std::span<const std::uint8_t> serverKexInit, bool, bool) {
    storeInit(transport, clientId, serverId, clientKexInit, serverKexInit);
    try {
        keyPair_.emplace(p_, DiffieHellmanGroups::generator(), PRIVATE_BITS);
        // Stored before sending, since getE() hands it out and the message below is built from the
        // stored value.
        e_ = keyPair_->publicValue();
        ByteArrayWriter payload;
        payload.write(30);
        payload.writeBigInteger(*e_);
        postKexMessage(std::make_shared<KexMessage>("SSH_MSG_KEXDH_INIT", payload.toByteArray()));
    } catch (const std::exception& e) {
        throw IOException("Failed to generate DH value: " + std::string(e.what()),
                          std::current_exception());
    }
}

bool DiffieHellmanGroup::processMessage(std::span<const std::uint8_t> message) {
    if (message.empty() || message[0] != 31) {
        return false;
    }
    try {
        // Inside the try block, so a refusal here is wrapped like a parsing failure. The more
        // exact reason, such as PROTOCOL_VIOLATION from readReply(), survives in the nested cause.
        acceptKeyExchangeMessage(message);
        readReply(message);
    } catch (const std::exception&) {
        throw SshException("Failed to read SSH_MSG_KEXDH_REPLY from message buffer",
                           SshException::INTERNAL_ERROR, std::current_exception());
    }
    return true;
}

void DiffieHellmanGroup::readReply(std::span<const std::uint8_t> message) {
    ByteArrayReader reader(message);
    reader.skip(1);
    hostKey_ = reader.readBinaryString();
    f_ = reader.readBigInteger();
    signature_ = reader.readBinaryString();
    if (Log::isDebugEnabled()) {
        Log::debug("Received SSH_MSG_KEXDH_INIT f={}", f_->toString(16));
        Log::debug("Host key: {}", hostKeyText(hostKey_));
        Log::debug("Signature: {}", Utils::bytesToHex(signature_));
    }
    // Must precede agree(): the private key is not to be combined with a value outside the
    // permitted range.
    if (!DiffieHellmanGroups::verifyParameters(*f_, p_)) {
        throw SshException("Key exchange detected invalid f value " + f_->toString(16),
                           SshException::PROTOCOL_VIOLATION);
    }
    if (!keyPair_) {
        throw IllegalStateException(std::string("The key exchange has not been initialised"));
    }
    wipeSecret();
    secret_ = keyPair_->agree(*f_);
    // The private key serves one agreement. A second reply without a new init() would stop at the
    // check above.
    keyPair_.reset();
    // K is a secret: its value goes into no log and no message.
    BigInteger k = BigInteger::fromUnsigned(secret_);
    k.setSecret();
    // Both bounds are exclusive: with p = 23, a k from 2 to 21 passes, while 0, 1 and 22 are
    // refused before anything is hashed.
    const bool kValid = k > BigInteger::one() && k < p_.subtract(BigInteger::one());
    if (!kValid) {
        throw SshException(std::string("Key exchange detected invalid k value"),
                           SshException::PROTOCOL_VIOLATION);
    }
    calculateExchangeHash();
    finishExchange();
}

void DiffieHellmanGroup::test() {
    try {
        // The pair stays in keyPair_, so getProvider() can name the provider after a test; init()
        // replaces it.
        keyPair_.emplace(p_, DiffieHellmanGroups::generator(), PRIVATE_BITS);
    } catch (const std::exception& e) {
        throw IOException(std::string(e.what()), std::current_exception());
    }
}

}  // namespace tarnwell::ssh
