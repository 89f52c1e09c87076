/*
 * Holds what one connection's users share: its transport, connection protocol, user name and
 * properties, read under one mutex. The getters return copies, so a result stays usable after the
 * lock is released. Events reach the listeners through fireEvent(), and a listener added by the
 * constructor settles the authenticated future on a disconnect. Closing goes through the
 * transport, whose disconnect future is then awaited.
 */
#include "ssh/transport/Connection.h"

#include "ssh/common/Event.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/Exceptions.h"
#include "ssh/transport/TransportProtocol.h"

namespace tarnwell::ssh {

Connection::Connection(std::shared_ptr<SshContext> context)
    : context_(std::move(context)), started_(std::chrono::system_clock::now()) {
    // The connection's own listener: a connection lost before it authenticated completes the
    // authenticated future with false.
    listeners_.add(makeEventListener([this](const Event& event) {
        if (event.getId() != EventCodes::EVENT_DISCONNECTED) {
            return;
        }
        if (auto transport = getTransport()) {
            const auto& future = transport->getAuthenticatedFuture();
            // A login that already succeeded or failed keeps its result.
            if (!future->isDone()) {
                future->done(false);
            }
        }
    }));
}

void Connection::fireEvent(const Event& event) {
    listeners_.deliverSerially(event);
}

std::string Connection::getUUID() const {
    std::lock_guard lock(mutex_);
    return uuid_;
}

void Connection::disconnect() { disconnect("By Application"); }

void Connection::disconnect(const std::string& description) {
    std::shared_ptr<TransportProtocol> transport;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        // Copied under the lock and used after its release: holding it through the wait below
        // would block the other accessors, getTransport() in the constructor's listener among
        // them.
        transport = transport_;
    }
    if (!transport) {
        return;
    }
    transport->disconnect(11, description);
    // The result of the wait is not looked at, so the call returns after 60 seconds at the latest
    // from here, even if the disconnect has not completed.
    transport->getDisconnectFuture()->waitFor(std::chrono::milliseconds(60000));
}

std::string Connection::getUsername() const {
    std::lock_guard lock(mutex_);
    return username_;
}

void Connection::setUsername(std::string username) {
    std::lock_guard lock(mutex_);
    username_ = std::move(username);
}

std::shared_ptr<ConnectionService> Connection::requireConnectionProtocol() const {
    // Fetched once, so the pointer tested is the one returned.
    auto protocol = getConnectionProtocol();
    if (!protocol) {
        throw IllegalStateException(std::string("Not connected."));
    }
    return protocol;
}

std::shared_ptr<ConnectionService> Connection::getConnectionProtocol() const {
    std::lock_guard lock(mutex_);
    return connectionProtocol_;
}

std::shared_ptr<TransportProtocol> Connection::getTransport() const {
    std::lock_guard lock(mutex_);
    return transport_;
}

bool Connection::isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void Connection::setProperty(const std::string& name, std::any value) {
    std::lock_guard lock(mutex_);
    properties_[name] = std::move(value);
}

std::any Connection::getProperty(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = properties_.find(name);
    // An unknown name gives an empty std::any, as does a stored empty value; containsProperty()
    // tells them apart.
    return it == properties_.end() ? std::any() : it->second;
}

bool Connection::containsProperty(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return properties_.contains(name);
}

void Connection::removeProperty(const std::string& name) {
    std::lock_guard lock(mutex_);
    properties_.erase(name);
}

}  // namespace tarnwell::ssh
