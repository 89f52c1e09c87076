/*
 * Passes the connection layer's calls on to the transport. Each call locks the weak reference anew
 * and holds the strong one until it returns, so the transport cannot be destroyed halfway through.
 * When the lock fails, the void calls do nothing and the queries answer false or null.
 */
#include "ssh/connection/TransportProtocolAdapter.h"

#include "ssh/transport/SocketConnection.h"
#include "ssh/transport/TransportProtocol.h"

namespace tarnwell::ssh {

// The transport must not be null, since its context is fetched here. The context is kept as a
// strong reference, so getSshContext still works after the transport has gone.
TransportProtocolAdapter::TransportProtocolAdapter(
    const std::shared_ptr<TransportProtocol>& transport)
    : transport_(transport), context_(transport->getSshContext()) {}

void TransportProtocolAdapter::postMessage(std::shared_ptr<SshMessage> message) {
    if (auto transport = transport_.lock()) {
        transport->postMessage(std::move(message));
    }
}

void TransportProtocolAdapter::disconnect(int reason, const std::string& description) {
    if (auto transport = transport_.lock()) {
        transport->disconnect(reason, description);
    }
}

void TransportProtocolAdapter::kill() {
    if (auto transport = transport_.lock()) {
        transport->kill();
    }
}

bool TransportProtocolAdapter::isConnected() const {
    auto transport = transport_.lock();
    if (!transport) {
        return false;
    }
    // The state is read once so that both bounds judge the same value. The test relies on the
    // numeric order of the state constants: everything from protocol negotiation up to CONNECTED
    // counts.
    const int state = transport->getState();
    return state >= TransportProtocol::NEGOTIATING_PROTOCOL && state <= TransportProtocol::CONNECTED;
}

bool TransportProtocolAdapter::isSelectorThread() const {
    auto transport = transport_.lock();
    if (!transport) {
        return false;
    }
    auto socket = transport->getSocketConnection();
    return socket && socket->isSelectorThread();
}

void TransportProtocolAdapter::channelWaitStarted() {
    if (auto transport = transport_.lock()) {
        transport->channelWaitStarted();
    }
}

void TransportProtocolAdapter::channelWaitEnded() {
    if (auto transport = transport_.lock()) {
        transport->channelWaitEnded();
    }
}

bool TransportProtocolAdapter::pumpInput(std::chrono::milliseconds wait,
                                         const std::function<PumpWant(std::size_t&)>& want,
                                         const std::function<void()>& atEnd,
                                         const std::shared_ptr<WakeSignal>& signal) {
    auto transport = transport_.lock();
    // With no transport this returns false without calling want or atEnd.
    return transport && transport->pumpInput(wait, want, atEnd, signal);
}

std::shared_ptr<Connection> TransportProtocolAdapter::getConnectionEntry() const {
    auto transport = transport_.lock();
    return transport ? transport->getConnectionEntry() : nullptr;
}

}  // namespace tarnwell::ssh
