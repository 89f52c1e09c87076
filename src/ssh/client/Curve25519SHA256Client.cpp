/*
 * Performs the client's half of an X25519 key exchange. init stores both sides' identification
 * strings and KEXINIT payloads, makes a fresh key pair and posts the public value; processMessage
 * then takes the server's reply, derives the shared secret and hashes the whole exchange before
 * finishing it. The private key lives in k_ from initCrypto until the secret is computed or the
 * attempt fails, so init must come before processMessage.
 */
#include "ssh/client/Curve25519SHA256Client.h"

#include <openssl/crypto.h>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/components/JCEProvider.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/keys/Curve25519.h"
#include "ssh/transport/TransportProtocol.h"

namespace tarnwell::ssh {

namespace {

// SSH_MSG_KEX_ECDH_INIT: byte 30, string Q_C (37 bytes in all). It reads its exchange's Q_C
// when written; the exchange outlives it in the transport.
class EcdhInitMessage final : public SshMessage {
  public:
    // The 32 bytes are copied into the message, so it sends the value qc_ had at this moment.
    explicit EcdhInitMessage(const std::array<std::uint8_t, 32>& qc) : qc_(qc) {}
    bool writeMessageIntoBuffer(ByteArrayWriter& buffer) override {
        buffer.write(30);
        buffer.writeBinaryString(qc_);
        return true;
    }
    void messageSent() override { Log::debug("Sent SSH_MSG_KEX_ECDH_INIT"); }
    const char* messageName() const override { return "EcdhInitMessage"; }

  private:
    std::array<std::uint8_t, 32> qc_;
};

}  // namespace

Curve25519SHA256Client::Curve25519SHA256Client()
    : TransportKeyExchange("SHA-256", SecurityLevel::PARANOID, 5000) {}

Curve25519SHA256Client::~Curve25519SHA256Client() {
    wipePrivate();
}

// OPENSSL_cleanse is used because a plain fill of memory about to die may be optimized away.
// Repeated calls do no harm, but k_ needs a new initCrypto before it can serve again.
void Curve25519SHA256Client::wipePrivate() noexcept {
    OPENSSL_cleanse(k_.data(), k_.size());
}

void Curve25519SHA256Client::initCrypto() {
    // The random bytes must come first, as the public value is computed from them.
    JCEProvider::getSecureRandom().nextBytes(k_);
    Curve25519::keygen(qc_, {}, k_);
}

void Curve25519SHA256Client::init(TransportProtocol& transport, const std::string& clientId,
                                  const std::string& serverId,
                                  std::span<const std::uint8_t> clientKexInit,
                                  std::span<const std::uint8_t> serverKexInit, bool, bool) {
    storeInit(transport, clientId, serverId, clientKexInit, serverKexInit);
    initCrypto();
    postKexMessage(std::make_shared<EcdhInitMessage>(qc_));
}

bool Curve25519SHA256Client::processMessage(std::span<const std::uint8_t> message) {
    // 31 is the server's ECDH reply. Anything else, or an empty message, is declined before any
    // state changes.
    if (message.empty() || message[0] != 31) {
        return false;
    }
    acceptKeyExchangeMessage(message);
    // Declared outside the try so that the catch block can wipe it as well.
    std::array<std::uint8_t, 32> z{};
    try {
        ByteArrayReader reader(message.subspan(1));
        hostKey_ = reader.readBinaryString();
        qs_ = reader.readBinaryString();
        signature_ = reader.readBinaryString();
        if (qs_.size() != 32) {
            throw SshException("The server's X25519 value is not 32 bytes",
                               SshException::PROTOCOL_VIOLATION);
        }
        Curve25519::core(z, {}, k_, qs_);
        wipePrivate();
        // OR-ing the bytes gives 0 only if all 32 are zero, which happens when the peer sends a
        // low-order point; a single 0x08 among zeros gives 8 and passes.
        std::uint8_t any = 0;
        for (auto b : z) {
            any |= b;
        }
        if (any == 0) {
            throw SshException("The X25519 shared secret is zero", SshException::PROTOCOL_VIOLATION);
        }
        wipeSecret();
        secret_ = toMpintContent(z);
        OPENSSL_cleanse(z.data(), z.size());
        calculateExchangeHash();
    } catch (const std::exception& e) {
        OPENSSL_cleanse(z.data(), z.size());
        wipePrivate();
        Log::error("Key exchange failed", e);
        // Failures from the try block, the protocol violations above included, leave as
        // INTERNAL_ERROR with the original exception attached as the cause.
        throw SshException("Failed to process key exchange", SshException::INTERNAL_ERROR,
                           std::current_exception());
    }
    finishExchange();
    return true;
}

// Both sides must hash the same fields in the same order, or the server's signature over the hash
// will not match.
void Curve25519SHA256Client::calculateExchangeHash() {
    auto digest = ComponentManager::getInstance().createDigest(getHashAlgorithm());
    digest->putString(clientId_);
    digest->putString(serverId_);
    for (const auto* field : {&clientKexInit_, &serverKexInit_, &hostKey_}) {
        digest->putInt(static_cast<std::uint32_t>(field->size()));
        digest->putBytes(*field);
    }
    digest->putInt(static_cast<std::uint32_t>(qc_.size()));
    digest->putBytes(qc_);
    digest->putInt(static_cast<std::uint32_t>(qs_.size()));
    digest->putBytes(qs_);
    // The length varies because the secret is in mpint form: a first byte of 0x80 gets a zero in
    // front, making 33 bytes, while a leading zero byte followed by 0x7f is dropped, leaving 31.
    digest->putInt(static_cast<std::uint32_t>(secret_.size()));
    digest->putBytes(secret_);
    exchangeHash_ = digest->doFinal();
}

// Tries key generation only, without a transport or a peer, and wipes the private key afterwards.
void Curve25519SHA256Client::test() {
    try {
        initCrypto();
        wipePrivate();
    } catch (const std::exception& e) {
        throw IllegalStateException(std::string(e.what()), std::current_exception());
    }
}

}  // namespace tarnwell::ssh
