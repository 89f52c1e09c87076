#include "ssh/transport/TransportProtocol.h"

#include <openssl/rand.h>

#include <cstdio>

#include "ssh/common/Event.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/EventServiceImplementation.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/transport/Connection.h"
#include "ssh/transport/ConnectionManager.h"
#include "ssh/transport/SelectorThread.h"
#include "ssh/transport/SocketConnection.h"
#include "ssh/transport/SshContext.h"

namespace tarnwell::ssh {

namespace {

std::string randomUuid() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        throw IOException(std::string("Failed to generate a connection id"));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

std::mutex cleanupMutex;

}  // namespace

void AuthenticatedFuture::done(bool success) {
    if (success) {
        Log::debug("Authenticated connection {}", connectionId_);
    } else {
        Log::debug("Authentication failed {}", connectionId_);
    }
    AbstractRequestFuture::done(success);
}

TransportProtocol::TransportProtocol(std::shared_ptr<SshContext> context,
                                     std::shared_ptr<ConnectRequestFuture> connectFuture)
    : ExecutorOperationSupport("transport-protocol"),
      uuid_(randomUuid()),
      context_(std::move(context)),
      connectFuture_(std::move(connectFuture)),
      started_(std::chrono::system_clock::now()),
      lastActivity_(IdleStateManager::steadyMillis()),
      disconnectFuture_(std::make_shared<DisconnectRequestFuture>()),
      authenticatedFuture_(std::make_shared<AuthenticatedFuture>(uuid_)) {}

TransportProtocol::~TransportProtocol() = default;

SshContextBase& TransportProtocol::getContext() {
    return *context_;
}

std::shared_ptr<SocketConnection> TransportProtocol::getSocketConnection() const {
    std::lock_guard lock(refsMutex_);
    return socketConnection_.lock();
}

std::shared_ptr<Connection> TransportProtocol::getConnectionEntry() const {
    std::lock_guard lock(refsMutex_);
    return connection_.lock();
}

std::shared_ptr<SshConnection> TransportProtocol::getConnection() {
    return getConnectionEntry();
}

SocketAddress TransportProtocol::getRemoteAddress() const {
    std::lock_guard lock(refsMutex_);
    return remoteAddress_;
}

SocketAddress TransportProtocol::getLocalAddress() const {
    std::lock_guard lock(refsMutex_);
    return localAddress_;
}

void TransportProtocol::setConnection(std::shared_ptr<Connection> connection) {
    std::lock_guard lock(refsMutex_);
    connection_ = connection;
}

bool TransportProtocol::isConnected() {
    const int state = getState();
    return state >= NEGOTIATING_PROTOCOL && state <= CONNECTED;
}

void TransportProtocol::addSocketTask(std::shared_ptr<Runnable> task) {
    addTask(SocketConnection::IN_QUEUE, std::move(task));
}

void TransportProtocol::onSocketConnect(const std::shared_ptr<SocketConnection>& connection) {
    {
        std::lock_guard lock(refsMutex_);
        socketConnection_ = connection;
        selectorThread_ = connection->getSelectorThread();
        remoteAddress_ = connection->getRemoteAddress();
        localAddress_ = connection->getLocalAddress();
    }
    Log::info("Connnection created {} on interface {}", connection->getRemoteAddress().toString(),
              connection->getLocalAddress().toString());
    connection->getIdleStates().registerListener(shared_from_this());
    try {
        onConnected();
    } catch (const std::exception& e) {
        Log::error("Failed to register the connection", e);
    }
    if (!getConnectionEntry()) {
        connection->closeConnection(true);
        return;
    }
    startProtocol();
}

void TransportProtocol::onConnected() {
    if (getConnectionEntry()) {
        return;
    }
    setConnection(ConnectionManager::getOrCreate("client")->registerTransport(shared_from_this()));
}

void TransportProtocol::onDisconnected() {
    if (auto manager = ConnectionManager::getInstance("client")) {
        manager->unregisterTransport(*this);
    }
}

bool TransportProtocol::idle() {
    return getState() == DISCONNECTED;
}

void TransportProtocol::disconnect(int, const std::string& description) {
    Log::info("Disconnect {} {}", getRemoteAddress().host(),
              description.empty() ? std::string("Failure") : description);
    kill();
}

void TransportProtocol::kill() {
    if (auto socket = getSocketConnection()) {
        socket->closeConnection(true);
    }
    onSocketClose();
}

void TransportProtocol::resetIdleState() {
    Log::trace("Resetting idle state");
    lastActivity_.store(IdleStateManager::steadyMillis(), std::memory_order_release);
    std::shared_ptr<SelectorThread> thread;
    {
        std::lock_guard lock(refsMutex_);
        thread = selectorThread_;
    }
    if (thread && context_->getIdleConnectionTimeout() >= 1) {
        thread->getIdleStates().reset(this);
    }
}

void TransportProtocol::onSocketClose() {
    {
        std::lock_guard lock(lock_);
        if (closeHandled_.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        Log::info("Connection closed {}", getRemoteAddress().host());
        Log::debug("Performing internal disconnect {}", uuid_);
        setState(DISCONNECTED);
        std::shared_ptr<SelectorThread> thread;
        {
            std::lock_guard refs(refsMutex_);
            thread = selectorThread_;
        }
        if (thread) {
            thread->getIdleStates().remove(this);
        }
        onClosing();
    }
    // Completed outside the transport's lock: its listeners may wait on other threads.
    disconnectFuture_->done(true);
    Log::debug("Submitting transport cleanup to executor service");
    auto connection = getConnectionEntry();
    if (!connection) {
        return;
    }
    auto self = shared_from_this();
    auto notify = std::make_shared<ConnectionTaskWrapper>(connection, [self, connection] {
        Event event(connection, EventCodes::EVENT_DISCONNECTED, true);
        event.addAttribute(std::string(EventAttributes::CONNECTION), connection);
        event.addAttribute(std::string(EventAttributes::OP_FINISHED),
                           std::chrono::system_clock::now());
        EventServiceImplementation::getInstance().fireEvent(event);
        self->disconnected();
        self->onDisconnected();
    });
    try {
        addTask(EVENTS, std::make_shared<ConnectionTaskWrapper>(connection, [self, notify] {
                    // Clean-ups of different connections do not overlap.
                    std::lock_guard cleanup(cleanupMutex);
                    self->cleanupOperations(notify);
                }));
    } catch (const std::exception& e) {
        Log::debug("Could not queue the transport clean-up", e);
    }
}

}  // namespace tarnwell::ssh
