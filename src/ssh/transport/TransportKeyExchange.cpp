// Algorithm negotiation, the key-exchange state machine, new keys, strict key exchange and
// extension negotiation of TransportProtocol.

#include <openssl/crypto.h>


#include "ssh/common/AdaptiveConfiguration.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Event.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/EventServiceImplementation.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/SignaturePolicy.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/transport/Connection.h"
#include "ssh/transport/KexInit.h"
#include "ssh/transport/SocketConnection.h"
#include "ssh/transport/SshContext.h"
#include "ssh/transport/TransportMessages.h"
#include "ssh/transport/TransportProtocol.h"

namespace tarnwell::ssh {

namespace {

// Takes the place of a MAC name when the cipher authenticates its own packets. It is not looked up
// in a MAC list, because both key generators skip the MAC for such a cipher; it only reaches the
// debug log and the completion event.
constexpr const char* IMPLICIT_MAC = "<implicit>";
constexpr const char* STRICT_VIOLATION =
    "Strict KEX mode encountered a message that is not permitted at this time";

// Wipes a derived key when it goes out of scope.
struct Wiped {
    // Takes over the result of makeSshKey. As the wipe sits in the destructor, the bytes are also
    // cleared when a cipher's or MAC's init throws.
    std::vector<std::uint8_t> bytes;
    ~Wiped() {
        if (!bytes.empty()) {
            OPENSSL_cleanse(bytes.data(), bytes.size());
        }
    }
};

}  // namespace

// Starts an exchange from our side, or answers the peer's KEXINIT when performKeyExchange calls
// it. The outgoing and incoming mutexes are taken one after the other, never nested, and
// disconnect runs only after both have been released.
void TransportProtocol::sendKeyExchangeInit() {
    std::string buildFailure;
    int failureReason = 0;
    bool inFlight = false;
    {
        std::lock_guard lock(outgoingMutex_);
        encoder_.resetCounters();
        // A KEXINIT now would clear the queued DISCONNECT from the key-exchange queue.
        if (getState() == DISCONNECTED || isDisconnecting()) {
            return;
        }
        setState(PERFORMING_KEYEXCHANGE);
        // One KEXINIT per exchange: a call while ours is out only resets the counters.
        inFlight = !localKexInit_.empty();
    }
    if (!inFlight) {
        // Isolation cuts the lists before they are offered: choosing from cut lists after
        // offering full ones would let the peer choose differently from us.
        try {
            checkAlgorithms();
        } catch (const Exception& e) {
            Log::debug("Isolation settings could not be applied", e);
        }
        std::lock_guard lock(outgoingMutex_);
        // A DISCONNECT queued since the check above must not be cleared with the queue.
        if (disconnectQueued_) {
            return;
        }
        kexState_.localKexInitSent();
        try {
            // The exact bytes are kept because initializeKeyExchange later hands them to the
            // method. When generate throws, the assignment does not happen, so the field stays
            // empty and no exchange counts as in flight.
            localKexInit_ = KexInit::generate(*context_);
        } catch (const SshException&) {
            // Only noted here, since outgoingMutex_ is held; the disconnect follows once the locks
            // are gone.
            failureReason = BY_APPLICATION;
            buildFailure = "Internal error";
        } catch (const IOException&) {
            failureReason = PROTOCOL_ERROR;
            buildFailure = "Failed to create SSH_MSG_KEX_INIT";
        }
        if (failureReason == 0) {
            kexQueue_.clear();
            Log::debug("Posting SSH_MSG_KEX_INIT");
            auto message = std::make_shared<KexInitMessage>(localKexInit_);
            // The first KEXINIT of a connection joins the ordinary queue behind whatever already
            // waits there. A re-key uses the key-exchange queue, which was emptied just above, so
            // its KEXINIT is the first entry.
            if (firstExchangeCompleted_.load()) {
                kexQueue_.push_back(std::move(message));
            } else {
                outgoingQueue_.push_back(std::move(message));
            }
        }
    }
    {
        // Reached for a call during a running exchange and for a failed build too, so both
        // directions restart their counters together in these cases.
        std::lock_guard lock(incomingMutex_);
        decoder_.resetCounters();
    }
    if (inFlight) {
        return;
    }
    if (failureReason != 0) {
        disconnect(failureReason, buildFailure);
        return;
    }
    if (auto socket = getSocketConnection()) {
        socket->flagWrite();
    }
}

// Picks one name for a single list pair. Without a common name it fires the failure event with
// both lists, so that the mismatch can be diagnosed, and rethrows the IOException, which ends
// performKeyExchange before negotiated_ changes.
std::string TransportProtocol::negotiate(const std::string& local, const std::string& remote) {
    try {
        return selectNegotiatedComponent(local, remote);
    } catch (const IOException&) {
        Event event(getConnectionEntry(), EventCodes::EVENT_FAILED_TO_NEGOTIATE_TRANSPORT_COMPONENT,
                    true);
        event.addAttribute(std::string(EventAttributes::CONNECTION), getConnectionEntry());
        event.addAttribute("LOCAL_COMPONENT_LIST", local);
        event.addAttribute("REMOTE_COMPONENT_LIST", remote);
        EventServiceImplementation::getInstance().fireEvent(event);
        throw;
    }
}

// Cuts the context's own lists in place, so the effect outlasts this call and later exchanges
// offer the short lists as well; running it again removes nothing more. With only Isolate set to
// true, the offer shrinks to ecdh-sha2-nistp256, aes128-ctr, hmac-sha1, none and ssh-rsa.
void TransportProtocol::checkAlgorithms() {
    auto& config = context_->getConfiguration();
    if (!config.getBoolean("Isolate", false)) {
        return;
    }
    context_->keyExchanges().removeAllBut(config.getProperty("IsolatedKex", "ecdh-sha2-nistp256"));
    const auto cipher = config.getProperty("IsolatedCipher", "aes128-ctr");
    context_->supportedCiphersCS().removeAllBut(cipher);
    context_->supportedCiphersSC().removeAllBut(cipher);
    const auto mac = config.getProperty("IsolatedMac", "hmac-sha1");
    context_->supportedMacsCS().removeAllBut(mac);
    context_->supportedMacsSC().removeAllBut(mac);
    const auto compression = config.getProperty("IsolatedCompression", "none");
    context_->supportedCompressionsCS().removeAllBut(compression);
    context_->supportedCompressionsSC().removeAllBut(compression);
    context_->supportedPublicKeys().removeAllBut(config.getProperty("IsolatedPublicKey", "ssh-rsa"));
}

// Handles the peer's KEXINIT: decides on strict mode, makes sure our own KEXINIT is out, picks the
// algorithms and starts the chosen method. Failures to negotiate or to start the method leave as
// IOException; a strict-mode violation disconnects and returns.
void TransportProtocol::performKeyExchange(std::span<const std::uint8_t> payload,
                                           std::uint32_t sequence) {
    sendLocalIdentification();
    checkAlgorithms();
    setState(PERFORMING_KEYEXCHANGE);
    // Kept byte for byte, because the method's init needs the payload as received and the span
    // belongs to the caller.
    remoteKexInit_.assign(payload.begin(), payload.end());
    const KexInit remote = KexInit::parse(payload);

    // Strict mode is decided once, by the first KEXINIT of the connection. A re-key neither turns
    // it on nor off, whatever its list holds.
    if (!firstExchangeCompleted_.load() && !keyExchange_) {
        // A whole member only: a name that merely contains the marker does not count.
        strictKex_.store(hasNameListMember(remote.lists[KexInit::KEX], "kex-strict-s-v00@openssh.com"));
        // In strict mode the KEXINIT has to be the peer's very first packet, which has sequence 0.
        // If another message such as an IGNORE came before it, the KEXINIT arrives with sequence 1
        // and the connection ends.
        if (strictKex_.load() && sequence != 0) {
            disconnect(PROTOCOL_ERROR, STRICT_VIOLATION);
            return;
        }
    }
    sendKeyExchangeInit();
    // sendKeyExchangeInit reports nothing back: when it could not build our KEXINIT it has
    // disconnected, and negotiating further would be pointless.
    if (isDisconnecting()) {
        return;
    }
    // Read from the context again, not from the KEXINIT we sent. The context's lists must
    // therefore not change between offering them and this point, or the two sides could choose
    // differently.
    const auto local = KexInit::localLists(*context_);
    if (Log::isDebugEnabled()) {
        // Label i is printed with list i, so this order has to follow the list indexes of KexInit.
        // The two attribute tables further down depend on the same order.
        static constexpr const char* kinds[] = {"Key Exchanges", "Public Keys",    "Ciphers CS",
                                                "Ciphers SC",    "Macs CS",        "Macs SC",
                                                "Compression CS", "Compression SC"};
        for (int i = 0; i < 8; ++i) {
            Log::debug(std::string("Remote ") + kinds[i] + ": {}", remote.lists[i]);
        }
        Log::debug("Lang: {}", remote.lists[KexInit::LANGUAGE_SC]);
        Log::debug("First Packet Follows: {}", remote.firstKexPacketFollows);
        for (int i = 0; i < 8; ++i) {
            Log::debug(std::string("Local ") + kinds[i] + ": {}", local[i]);
        }
    }

    NegotiatedAlgorithms chosen;
    // The two directions are negotiated separately and may end with different ciphers, MACs and
    // compressions. Everything is collected in a local first, so a failure half-way leaves the
    // names of the previous exchange untouched.
    chosen.keyExchange = negotiate(local[KexInit::KEX], remote.lists[KexInit::KEX]);
    chosen.publicKey = negotiate(local[KexInit::HOST_KEY], remote.lists[KexInit::HOST_KEY]);
    chosen.cipherCS = negotiate(local[KexInit::CIPHER_CS], remote.lists[KexInit::CIPHER_CS]);
    chosen.cipherSC = negotiate(local[KexInit::CIPHER_SC], remote.lists[KexInit::CIPHER_SC]);
    // An instance is created just to ask whether the cipher brings its own integrity check. If it
    // does, the MAC lists of that direction are not compared, and having no MAC in common is then
    // no failure.
    const bool integratedCS = context_->supportedCiphersCS().getInstance(chosen.cipherCS)->isMAC();
    const bool integratedSC = context_->supportedCiphersSC().getInstance(chosen.cipherSC)->isMAC();
    chosen.macCS = integratedCS ? IMPLICIT_MAC
                                : negotiate(local[KexInit::MAC_CS], remote.lists[KexInit::MAC_CS]);
    chosen.macSC = integratedSC ? IMPLICIT_MAC
                                : negotiate(local[KexInit::MAC_SC], remote.lists[KexInit::MAC_SC]);
    chosen.compressionCS =
        negotiate(local[KexInit::COMPRESSION_CS], remote.lists[KexInit::COMPRESSION_CS]);
    chosen.compressionSC =
        negotiate(local[KexInit::COMPRESSION_SC], remote.lists[KexInit::COMPRESSION_SC]);
    // The peer guesses from the head of its own lists, so its guess is right only if both first
    // names were chosen. With a remote list "curve25519-sha256,ecdh-sha2-nistp256" and
    // ecdh-sha2-nistp256 chosen, the guess is wrong even when the host-key name matches.
    const bool guessRight = firstName(remote.lists[KexInit::KEX]) == chosen.keyExchange &&
                            firstName(remote.lists[KexInit::HOST_KEY]) == chosen.publicKey;

    std::shared_ptr<SshKeyExchange> exchange;
    try {
        // Created before the names are published, so a method that cannot be instantiated leaves
        // negotiated_ as it was.
        exchange = context_->keyExchanges().getInstance(chosen.keyExchange);
    } catch (const SshException& e) {
        Event event(getConnectionEntry(), EventCodes::EVENT_KEY_EXCHANGE_FAILURE, true);
        event.addAttribute(std::string(EventAttributes::CONNECTION), getConnectionEntry());
        EventServiceImplementation::getInstance().fireEvent(event);
        throw IOException(std::string("Unexpected protocol termination: ") + e.what());
    }
    {
        std::lock_guard lock(refsMutex_);
        // Published before the method starts, because the key generators fetch the names through
        // getNegotiated once NEWKEYS has passed in their direction.
        negotiated_ = chosen;
    }
    {
        Event event(getConnectionEntry(), EventCodes::EVENT_KEY_EXCHANGE_INIT, true);
        event.addAttribute(std::string(EventAttributes::CONNECTION), getConnectionEntry());
        static constexpr std::string_view remoteNames[] = {
            EventAttributes::REMOTE_KEY_EXCHANGES,   EventAttributes::REMOTE_PUBLICKEYS,
            EventAttributes::REMOTE_CIPHERS_CS,      EventAttributes::REMOTE_CIPHERS_SC,
            EventAttributes::REMOTE_CS_MACS,         EventAttributes::REMOTE_SC_MACS,
            EventAttributes::REMOTE_CS_COMPRESSIONS, EventAttributes::REMOTE_SC_COMPRESSIONS};
        static constexpr std::string_view localNames[] = {
            EventAttributes::LOCAL_KEY_EXCHANGES,   EventAttributes::LOCAL_PUBLICKEYS,
            EventAttributes::LOCAL_CIPHERS_CS,      EventAttributes::LOCAL_CIPHERS_SC,
            EventAttributes::LOCAL_CS_MACS,         EventAttributes::LOCAL_SC_MACS,
            EventAttributes::LOCAL_CS_COMPRESSIONS, EventAttributes::LOCAL_SC_COMPRESSIONS};
        for (int i = 0; i < 8; ++i) {
            event.addAttribute(std::string(remoteNames[i]), remote.lists[i]);
            event.addAttribute(std::string(localNames[i]), local[i]);
        }
        EventServiceImplementation::getInstance().fireEvent(event);
    }
    if (Log::isDebugEnabled()) {
        Log::debug("Negotiated Key Exchange: {}", chosen.keyExchange);
        Log::debug("Negotiated Public Key: {}", chosen.publicKey);
        Log::debug("Negotiated Cipher CS: {}", chosen.cipherCS);
        Log::debug("Negotiated Cipher SC: {}", chosen.cipherSC);
        Log::debug("Negotiated Mac CS: {}", chosen.macCS);
        Log::debug("Negotiated Mac SC: {}", chosen.macSC);
        Log::debug("Negotiated Compression CS: {}", chosen.compressionCS);
        Log::debug("Negotiated Compression SC: {}", chosen.compressionSC);
    }
    // A guessed packet that follows is handled in one of two ways. After a wrong guess the state
    // machine is told to drop it; after a right guess it stays valid and init learns of it through
    // guessFollows. When no packet follows, both flags are false.
    kexState_.startAlgorithmMessages(chosen.keyExchange,
                                     remote.firstKexPacketFollows && !guessRight);
    // Set before init posts the method's first message, as the peer's answers are routed through
    // this field.
    keyExchange_ = exchange;
    try {
        initializeKeyExchange(*exchange, remote.firstKexPacketFollows && guessRight, guessRight);
    } catch (const SshException& e) {
        Log::debug("Key exchange failed", exceptionCause(std::current_exception()));
        Event event(getConnectionEntry(), EventCodes::EVENT_KEY_EXCHANGE_FAILURE, true);
        event.addAttribute(std::string(EventAttributes::CONNECTION), getConnectionEntry());
        EventServiceImplementation::getInstance().fireEvent(event);
        throw IOException(std::string("Unexpected protocol termination: ") + e.what());
    }
}

// Gives the method both identifications and both raw KEXINIT payloads. Ours is copied under its
// lock, so outgoingMutex_ is not held while the method computes and posts its first message.
void TransportProtocol::initializeKeyExchange(SshKeyExchange& exchange, bool guessFollows,
                                              bool guessRight) {
    std::vector<std::uint8_t> localKexInit;
    {
        std::lock_guard lock(outgoingMutex_);
        localKexInit = localKexInit_;
    }
    exchange.init(*this, getLocalIdentification(), getRemoteIdentification(), localKexInit,
                  remoteKexInit_, guessFollows, guessRight);
}

// Routes one method message to the running exchange. A message in the wrong state, one the state
// machine refuses and one the method answers with false all end in the same disconnect at the
// bottom.
void TransportProtocol::processKeyExchangeMessage(int id, std::span<const std::uint8_t> payload) {
    // Tested first, so that a wrongly guessed packet is discarded before acceptAlgorithmMessage
    // can take it for a real step of the chosen method.
    if (kexState_.dropGuessedMessage()) {
        Log::debug("Dropping the peer's guessed key exchange message {}", id);
        return;
    }
    // The copied pointer keeps the method alive for the whole call, even if keyExchange_ is
    // replaced meanwhile.
    auto exchange = keyExchange_;
    if (getState() == PERFORMING_KEYEXCHANGE && exchange && kexState_.acceptAlgorithmMessage(id)) {
        try {
            if (exchange->processMessage(payload)) {
                return;
            }
        } catch (const SshException& e) {
            Log::debug("Key exchange failed", e);
            // The connect future gets the method's own exception, while the peer only receives the
            // reason code and the text.
            failConnectFuture(std::current_exception());
            disconnect(KEY_EXCHANGE_FAILED, e.what());
            return;
        }
    }
    disconnect(PROTOCOL_ERROR, "Unexpected key exchange message " + std::to_string(id));
}

// The gate between a finished method and new keys: NEWKEYS is posted only after the host key
// passed. The message holds a weak reference, so waiting in the queue does not keep the transport
// alive. On false nothing has been posted.
bool TransportProtocol::checkHostKeyAndPostNewKeys(SshKeyExchange& exchange) {
    if (!verifyHostKey(exchange)) {
        return false;
    }
    postMessage(std::make_shared<NewKeysMessage>(weak_from_this()), true);
    return true;
}

// Refuses every host key. When this version runs, the connect future fails, the connection ends
// and no NEWKEYS goes out.
bool TransportProtocol::verifyHostKey(SshKeyExchange&) {
    failConnectFuture(std::make_exception_ptr(
        SshException("No host-key verification", SshException::INTERNAL_ERROR)));
    disconnect(HOST_KEY_NOT_VERIFIABLE, "The host key could not be verified.");
    return false;
}

// True means that the connection has already been ended and the caller must drop the message. The
// check bites only in strict mode and until the peer's first NEWKEYS; during a re-key it answers
// false.
bool TransportProtocol::checkStrictKex() {
    if (strictKex_.load() && !newKeysEverReceived_.load()) {
        disconnect(PROTOCOL_ERROR, STRICT_VIOLATION);
        return true;
    }
    return false;
}

// Both callers run this while holding the exchange's mutex and return right after it, so an
// exchange whose keys could not be made is never completed. An exception without a message is
// reported as "null".
void TransportProtocol::keyComponentFailed(std::exception_ptr failure) {
    Log::error("Failed to create transport component", failure);
    failConnectFuture(failure);
    disconnect(PROTOCOL_ERROR,
               "Failed to create a transport component! " +
                   exceptionMessage(failure).value_or(std::string("null")));
}

// Derives key material as RFC 4253 defines it: the hash of K, H, the letter and the session id.
// The result holds at least `length` bytes and is not cut: asking for 16 bytes with SHA-256
// returns 32, so whoever receives it takes what it needs from the front.
std::vector<std::uint8_t> TransportProtocol::makeSshKey(SshKeyExchange& exchange, char letter,
                                                        std::size_t length) {
    auto digest = ComponentManager::getInstance().createDigest(exchange.getHashAlgorithm());
    const auto& k = exchange.getSecret();
    const auto& h = exchange.getExchangeHash();
    std::vector<std::uint8_t> sessionId;
    {
        std::lock_guard lock(refsMutex_);
        sessionId = sessionId_;
    }
    // getSecret holds only the content of the mpint, so its length field has to be put back in
    // front for the hash.
    digest->putInt(static_cast<std::uint32_t>(k.size()));
    digest->putBytes(k);
    digest->putBytes(h);
    digest->putByte(static_cast<std::uint8_t>(letter));
    digest->putBytes(sessionId);
    std::vector<std::uint8_t> result = digest->doFinal();
    // Each further block hashes K, H and all bytes produced so far, without letter or session id.
    // With SHA-256 and 64 bytes wanted, the first 32 lead to one more round, and 64 ends the loop.
    while (result.size() < length) {
        digest->reset();
        digest->putInt(static_cast<std::uint32_t>(k.size()));
        digest->putBytes(k);
        digest->putBytes(h);
        digest->putBytes(result);
        auto more = digest->doFinal();
        result.insert(result.end(), more.begin(), more.end());
        // This copy of the key bytes is wiped here; the joined result is wiped by the caller's
        // Wiped.
        OPENSSL_cleanse(more.data(), more.size());
    }
    return result;
}

// Switches the sending side to the new keys. All that can fail while creating and keying
// components happens before outgoingMutex_ is taken, so an exception there leaves the old
// protection in place.
void TransportProtocol::generateNewKeysClientOut(SshKeyExchange& exchange) {
    {
        std::lock_guard lock(refsMutex_);
        // The session id is the exchange hash of the first exchange. Whichever direction gets here
        // first stores it; later exchanges find it set and keep it, although their own hash
        // differs.
        if (sessionId_.empty()) {
            sessionId_ = exchange.getExchangeHash();
        }
    }
    const auto names = getNegotiated();
    PacketProtection protection;
    protection.cipher = context_->supportedCiphersCS().getInstance(names.cipherCS);
    {
        // The letters A, C and E belong to the client-to-server direction; the receiving side uses
        // B, D and F. Mixing them up gives keys the peer does not have.
        Wiped iv{makeSshKey(exchange, 'A', protection.cipher->getBlockSize())};
        Wiped key{makeSshKey(exchange, 'C', protection.cipher->getKeyLength())};
        protection.cipher->init(SshCipher::ENCRYPT_MODE, iv.bytes, key.bytes);
    }
    if (!protection.cipher->isMAC()) {
        protection.mac = context_->supportedMacsCS().getInstance(names.macCS);
        Wiped key{makeSshKey(exchange, 'E', protection.mac->getMacSize())};
        protection.mac->init(key.bytes);
    }
    std::unique_ptr<SshCompression> compression;
    // If the name stays the same across a re-key, the encoder's compression and a compression
    // still waiting for authentication are both left untouched.
    const bool keep = names.compressionCS == compressionCS_;
    if (!keep && names.compressionCS != "none") {
        compression = context_->supportedCompressionsCS().getInstance(names.compressionCS);
        compression->init(SshCompression::COMPRESS_MODE, context_->getCompressionLevel());
        compression->setMaximumLength(static_cast<std::size_t>(context_->getMaximumPacketLength()));
    }
    // Protection, compression and sequence change under one lock, so no packet is encoded with a
    // mixture of old and new settings.
    std::lock_guard lock(outgoingMutex_);
    encoder_.install(std::move(protection));
    if (!keep) {
        compressionCS_ = names.compressionCS;
        deferredOutgoingCompression_.reset();
        encoder_.setCompression(nullptr);
        if (compression && compression->isDelayedUntilAuthenticated() && !authenticated_.load()) {
            Log::debug("Deferring outgoing {} compression until after authentication",
                       compression->getAlgorithm());
            deferredOutgoingCompression_ = std::move(compression);
        } else {
            encoder_.setCompression(std::move(compression));
        }
    }
    // Applies to every exchange of a strict connection, not only the first: the packet after each
    // NEWKEYS starts again at sequence 0.
    if (strictKex_.load()) {
        Log::debug("Resetting OUTGOING sequence from {} to zero for strict transport protocol "
                   "requirements",
                   encoder_.sequence());
        encoder_.resetSequence();
    }
}

// The receiving counterpart of generateNewKeysClientOut, with the server-to-client names. It has
// to finish before the next packet is decoded, because the peer already protects that one with the
// new keys.
void TransportProtocol::generateNewKeysClientIn(SshKeyExchange& exchange) {
    {
        std::lock_guard lock(refsMutex_);
        if (sessionId_.empty()) {
            sessionId_ = exchange.getExchangeHash();
        }
    }
    const auto names = getNegotiated();
    PacketProtection protection;
    protection.cipher = context_->supportedCiphersSC().getInstance(names.cipherSC);
    {
        Wiped iv{makeSshKey(exchange, 'B', protection.cipher->getBlockSize())};
        Wiped key{makeSshKey(exchange, 'D', protection.cipher->getKeyLength())};
        protection.cipher->init(SshCipher::DECRYPT_MODE, iv.bytes, key.bytes);
    }
    if (!protection.cipher->isMAC()) {
        protection.mac = context_->supportedMacsSC().getInstance(names.macSC);
        Wiped key{makeSshKey(exchange, 'F', protection.mac->getMacSize())};
        protection.mac->init(key.bytes);
    }
    std::unique_ptr<SshCompression> compression;
    const bool keep = names.compressionSC == compressionSC_;
    if (!keep && names.compressionSC != "none") {
        compression = context_->supportedCompressionsSC().getInstance(names.compressionSC);
        compression->init(SshCompression::DECOMPRESS_MODE, context_->getCompressionLevel());
    }
    std::lock_guard lock(incomingMutex_);
    decoder_.install(std::move(protection));
    if (!keep) {
        compressionSC_ = names.compressionSC;
        // A compression parked by an earlier exchange is dropped here, so that it cannot be
        // installed later in place of the newly negotiated one.
        deferredIncomingCompression_.reset();
        decoder_.setCompression(nullptr);
        if (compression && compression->isDelayedUntilAuthenticated() && !authenticated_.load()) {
            Log::debug("Deferring incoming {} compression until after authentication",
                       compression->getAlgorithm());
            deferredIncomingCompression_ = std::move(compression);
        } else {
            decoder_.setCompression(std::move(compression));
        }
    }
    if (strictKex_.load()) {
        Log::debug("Resetting INCOMING sequence from {} to zero for strict transport protocol "
                   "requirements",
                   decoder_.sequence());
        decoder_.resetSequence();
    }
}

// Runs after our NEWKEYS has gone out. It and processNewKeys each set their own flag and read the
// other's under the exchange's mutex, so whichever comes second sees both and completes the
// exchange, in either order.
void TransportProtocol::newKeysSent() {
    auto exchange = keyExchange_;
    if (!exchange) {
        return;
    }
    bool done = false;
    {
        std::lock_guard lock(exchange->mutex());
        Log::debug("Sent SSH_MSG_NEWKEYS");
        // The flag is set before the keys exist, but processNewKeys cannot read it until the mutex
        // is released, and by then the outgoing keys are installed.
        kexState_.setNewKeysSent();
        exchange->setNewKeysSent();
        try {
            generateNewKeysClientOut(*exchange);
        } catch (const std::exception&) {
            keyComponentFailed(std::current_exception());
            return;
        }
        done = exchange->isNewKeysReceived();
    }
    if (done) {
        completeKeyExchange(*exchange);
    }
}

void TransportProtocol::processNewKeys() {
    Log::debug("Received SSH_MSG_NEWKEYS");
    if (!kexState_.acceptNewKeys()) {
        disconnect(PROTOCOL_ERROR, "Unexpected or duplicate SSH_MSG_NEWKEYS");
        return;
    }
    // Nothing here sets this back to false, so from the first accepted NEWKEYS on checkStrictKex
    // lets messages through.
    newKeysEverReceived_.store(true);
    auto exchange = keyExchange_;
    bool done = false;
    {
        std::lock_guard lock(exchange->mutex());
        exchange->setNewKeysReceived();
        try {
            generateNewKeysClientIn(*exchange);
        } catch (const std::exception&) {
            keyComponentFailed(std::current_exception());
            return;
        }
        done = exchange->isNewKeysSent();
    }
    if (done) {
        completeKeyExchange(*exchange);
    }
}

// Ends the exchange once both directions use new keys. The state machine has the last word: if
// complete() answers false, nothing is cleared and no event is fired.
void TransportProtocol::completeKeyExchange(SshKeyExchange&) {
    if (!kexState_.complete()) {
        return;
    }
    {
        std::lock_guard lock(outgoingMutex_);
        // Allows the next exchange: while this is filled, sendKeyExchangeInit builds no new
        // KEXINIT.
        localKexInit_.clear();
    }
    remoteKexInit_.clear();
    // exchange(true) returns the old value, so `first` is true exactly once per transport. From
    // here on our KEXINITs go through the key-exchange queue.
    const bool first = !firstExchangeCompleted_.exchange(true);
    const auto names = getNegotiated();
    {
        Event event(getConnectionEntry(), EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, true);
        event.addAttribute(std::string(EventAttributes::CONNECTION), getConnectionEntry());
        event.addAttribute(std::string(EventAttributes::USING_PUBLICKEY), names.publicKey);
        event.addAttribute(std::string(EventAttributes::USING_KEY_EXCHANGE), names.keyExchange);
        event.addAttribute(std::string(EventAttributes::USING_CS_CIPHER), names.cipherCS);
        event.addAttribute(std::string(EventAttributes::USING_SC_CIPHERC), names.cipherSC);
        event.addAttribute(std::string(EventAttributes::USING_CS_MAC), names.macCS);
        event.addAttribute(std::string(EventAttributes::USING_SC_MAC), names.macSC);
        event.addAttribute(std::string(EventAttributes::USING_CS_COMPRESSION), names.compressionCS);
        event.addAttribute(std::string(EventAttributes::USING_SC_COMPRESSION), names.compressionSC);
        EventServiceImplementation::getInstance().fireEvent(event);
    }
    setState(CONNECTED);
    keyExchangeCompleted(first);
    // Asks for another write, since messages may have been queued while the exchange was running.
    if (auto socket = getSocketConnection()) {
        socket->flagWrite();
    }
}

void TransportProtocol::enablePostAuthCompression() {
    // Set before either lock is taken. A key generator reads the flag under the same lock, so it
    // either sees true and installs the compression itself, or has already parked it where the
    // code below finds it. Setting the flag last could leave a compression parked for good.
    authenticated_.store(true);
    {
        std::lock_guard lock(outgoingMutex_);
        if (deferredOutgoingCompression_) {
            Log::debug("Post-auth outgoing {} compression enabled",
                       deferredOutgoingCompression_->getAlgorithm());
            encoder_.setCompression(std::move(deferredOutgoingCompression_));
        }
    }
    std::lock_guard lock(incomingMutex_);
    if (deferredIncomingCompression_) {
        Log::debug("Post-auth incoming {} compression enabled",
                   deferredIncomingCompression_->getAlgorithm());
        decoder_.setCompression(std::move(deferredIncomingCompression_));
    }
}

void TransportProtocol::processExtensionInfo(std::span<const std::uint8_t> payload) {
    ByteArrayReader reader(payload);
    // Skips the message id.
    reader.read();
    const std::int64_t count = reader.readInt();
    Log::debug("Server supports {} extensions", count);
    // Each pair takes at least 8 bytes: a count beyond that is a lie, not a reason to loop.
    if (count < 0 || static_cast<std::uint64_t>(count) > reader.available() / 8) {
        // With 20 bytes left, 20 / 8 allows two pairs, so a count of 3 is refused before anything
        // is read. The 8 bytes are the two length fields of an empty name and an empty value.
        throw IOException(std::string("SSH_MSG_EXT_INFO announces more extensions than it holds"));
    }
    for (std::int64_t i = 0; i < count; ++i) {
        const auto nameView = reader.readBinaryStringView();
        const auto valueView = reader.readBinaryStringView();
        const std::string name(nameView.begin(), nameView.end());
        const std::string value(valueView.begin(), valueView.end());
        // The only extension that changes anything; the others are just logged, and an unknown
        // name is no error. The new policy is derived from the current one, so a repeated entry
        // builds on the result of the one before.
        if (name == "server-sig-algs") {
            Log::debug("Remote side supports the signature algorithms {}", value);
            auto current = context_->getPolicy<SignaturePolicy>();
            context_->setPolicy<SignaturePolicy>(SignaturePolicy::fromServerSigAlgs(*current, value));
        } else if (name == "no-flow-control") {
            Log::debug("Remote side requested no flow control");
        } else if (name == "accept-channels") {
            Log::debug("Remote side accepts the following channels {}", value);
        } else if (name == "elevation") {
            Log::debug("Remote side requested elevation value of {}", value);
        } else if (name == "delay-compression") {
            Log::debug("Remote side supports compression re-negotiation");
        } else {
            Log::debug("Remote side reported unsupported element {} in ext-info with a value of {}",
                       name, value);
        }
    }
}

}  // namespace tarnwell::ssh
