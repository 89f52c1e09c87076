/*
 * Runs the client's side of the transport: it decides whether the server's host key is acceptable,
 * requests a service and starts it once accepted, and reports connection changes to the context's
 * listeners. The host-key check ends in a plain yes or no, because failures inside it are caught,
 * passed to the connect future and turned into a disconnect. A requested service waits in a slot
 * guarded by a mutex until the server's accept message takes it out. The context is held weakly,
 * so code that needs it has to cope with its absence.
 */
#include "ssh/client/TransportProtocolClient.h"

#include "ssh/client/SshClientContext.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/Event.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/EventServiceImplementation.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/keys/SshPublicKey.h"
#include "ssh/transport/Connection.h"
#include "ssh/transport/ConnectionManager.h"

namespace tarnwell::ssh {

namespace {

// Writes message number 5 followed by the service name as a string.
class ServiceRequestMessage final : public SshMessage {
  public:
    explicit ServiceRequestMessage(std::string name) : name_(std::move(name)) {}
    bool writeMessageIntoBuffer(ByteArrayWriter& buffer) override {
        buffer.write(5);
        buffer.writeString(name_);
        return true;
    }
    void messageSent() override { Log::debug("Sent SSH_MSG_SERVICE_REQUEST {}", name_); }
    const char* messageName() const override { return "ServiceRequestMessage"; }

  private:
    std::string name_;
};

constexpr std::string_view CERT_SUFFIX = "-cert-v01@openssh.com";

}  // namespace

// The context is copied into the base class rather than moved, because clientContext_ is
// initialised from the same parameter afterwards.
TransportProtocolClient::TransportProtocolClient(std::shared_ptr<SshClientContext> context,
                                                 std::shared_ptr<ConnectRequestFuture> connectFuture)
    : TransportProtocol(context, std::move(connectFuture)), clientContext_(context) {}

// Null once the context has been destroyed. Callers keep the returned pointer for as long as they
// use the context.
std::shared_ptr<SshClientContext> TransportProtocolClient::getClientContext() const {
    return clientContext_.lock();
}

std::string TransportProtocolClient::signatureNameFor(const std::string& hostKeyAlgorithm) {
    if (hostKeyAlgorithm.size() > CERT_SUFFIX.size() &&
        hostKeyAlgorithm.compare(hostKeyAlgorithm.size() - CERT_SUFFIX.size(), CERT_SUFFIX.size(),
                                 CERT_SUFFIX) == 0) {
        return hostKeyAlgorithm.substr(0, hostKeyAlgorithm.size() - CERT_SUFFIX.size());
    }
    return hostKeyAlgorithm;
}

void TransportProtocolClient::onConnected() {
    TransportProtocol::onConnected();
    notifyListeners(true);
}

void TransportProtocolClient::disconnected() {
    notifyListeners(false);
}

void TransportProtocolClient::notifyListeners(bool connected) {
    auto context = getClientContext();
    auto connection = getConnectionEntry();
    if (!context || !connection || context->getStateListeners().empty()) {
        return;
    }
    // The queued task owns a strong reference, so the transport still exists when listeners hear
    // of a disconnect, even if its other owners have let go. shared_from_this() requires that the
    // transport is already owned by a shared_ptr.
    auto self = std::static_pointer_cast<TransportProtocolClient>(shared_from_this());
    // A copy of the list is captured, so the task walks the listeners as they were when the change
    // happened.
    auto listeners = context->getStateListeners();
    addTask(EVENTS, std::make_shared<ConnectionTaskWrapper>(connection, [self, listeners,
                                                                        connected] {
                for (const auto& listener : listeners) {
                    if (connected) {
                        listener->connected(*self);
                    } else {
                        listener->disconnected(*self);
                    }
                }
            }));
}

void TransportProtocolClient::startService(std::shared_ptr<Service> service, std::string name) {
    {
        // The service is stored before the request is posted; otherwise the accept could arrive on
        // another thread and find the slot empty. A second call before the accept replaces the
        // waiting service.
        std::lock_guard lock(pendingMutex_);
        pendingService_ = std::move(service);
    }
    postMessage(std::make_shared<ServiceRequestMessage>(std::move(name)));
}

bool TransportProtocolClient::processTransportMessage(int id, std::span<const std::uint8_t>) {
    if (id != 6) {
        return false;
    }
    // The service is taken out under the lock but started after it is released, so its start() may
    // call startService() without blocking on the same mutex. Emptying the slot also means that a
    // second accept does not start the service again.
    std::shared_ptr<Service> service;
    {
        std::lock_guard lock(pendingMutex_);
        service = std::move(pendingService_);
        pendingService_.reset();
    }
    if (service) {
        Log::debug("Received SSH_MSG_SERVICE_ACCEPT");
        setActiveService(service);
        service->start();
    }
    // An accept with no service waiting still counts as handled and has no other effect.
    return true;
}

// The checks run from the signature over the exchange hash, through the comparison with the key of
// an earlier exchange, to the configured verification. The key is stored only when all of them
// pass. A std::exception from any step, including a key or signature that fails to decode, leads
// to the handler at the end and the answer false.
bool TransportProtocolClient::verifyHostKey(SshKeyExchange& exchange) {
    const std::string algorithm = getNegotiated().publicKey;
    const auto& blob = exchange.getHostKeyBlob();
    auto connection = getConnectionEntry();
    try {
        std::shared_ptr<SshPublicKey> key = ComponentManager::getInstance().createPublicKey(algorithm);
        key->init(blob, 0, static_cast<int>(blob.size()));
        const auto& signature = exchange.getSignatureBlob();
        bool valid = false;
        {
            ByteArrayReader reader(signature);
            // A key object may accept other signature names (a plain "ssh-rsa" key takes all
            // three RSA ones): the name must be the negotiated algorithm's own.
            valid = reader.readString() == signatureNameFor(algorithm) &&
                    key->verifySignature(signature, exchange.getExchangeHash());
        }
        if (!valid) {
            Event event(connection, EventCodes::EVENT_HOSTKEY_REJECTED, false);
            event.addAttribute(std::string(EventAttributes::CONNECTION), connection);
            event.addAttribute(std::string(EventAttributes::HOST_KEY),
                               std::string(blob.begin(), blob.end()));
            event.addAttribute("HOST_PUBLIC_KEY", key);
            EventServiceImplementation::getInstance().fireEvent(event);
            const SshException invalid("The host key signature is invalid",
                                       SshException::PROTOCOL_VIOLATION);
            failConnectFuture(std::make_exception_ptr(invalid));
            disconnect(HOST_KEY_NOT_VERIFIABLE, "Invalid host key signature");
            // The throw goes to the handler below, which returns false to the caller.
            throw invalid;
        }
        // No key is stored during the first exchange, so this comparison matters only for a
        // re-key. The stored key has passed every check, which makes it the one that later
        // exchanges are measured against.
        if (auto previous = getHostKey(); previous && !previous->equals(*key)) {
            throw SshException("The server presented another host key in a key re-exchange",
                               SshException::KEY_EXCHANGE_FAILED);
        }
        auto context = getClientContext();
        auto verification = context ? context->getHostKeyVerification() : nullptr;
        // Without a verification object the key is refused, so a missing setup or a destroyed
        // context cannot let a server through.
        if (!verification) {
            throw SshException("No host key verification is configured",
                               SshException::KEY_EXCHANGE_FAILED);
        }
        const auto& future = getConnectFuture();
        const std::string name = knownHostsName(future->getHost(), future->getPort());
        if (!verification->verifyHost(name, *key)) {
            throw SshException("The host key offered by " + name + " was rejected (" +
                                   key->getFingerprint() + ")",
                               SshException::KEY_EXCHANGE_FAILED);
        }
        setHostKey(key);
        Event event(connection, EventCodes::EVENT_HOSTKEY_ACCEPTED, true);
        event.addAttribute(std::string(EventAttributes::CONNECTION), connection);
        event.addAttribute(std::string(EventAttributes::HOST_KEY),
                           std::string(blob.begin(), blob.end()));
        event.addAttribute("HOST_PUBLIC_KEY", key);
        EventServiceImplementation::getInstance().fireEvent(event);
        return true;
    } catch (const std::exception& e) {
        Log::error("Could not verify host key", e);
        failConnectFuture(std::current_exception());
        // The signature branch has already asked for a disconnect with its own text, so another is
        // requested only when none is under way.
        if (!isDisconnecting()) {
            disconnect(HOST_KEY_NOT_VERIFIABLE, "The host key could not be verified.");
        }
        return false;
    }
}

void TransportProtocolClient::keyExchangeCompleted(bool firstExchange) {
    if (auto context = getClientContext()) {
        context->keysExchanged(firstExchange);
    }
}

}  // namespace tarnwell::ssh
