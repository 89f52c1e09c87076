/*
 * Starts local and remote forwardings and ties each one to its connection, so that it is closed
 * when the connection ends. bindLocal rejects a request that collides with a running forwarding
 * and then tries the factories in turn; bindRemote passes the request to the first handler that
 * accepts it. Both wrap the resulting handle with a callback that undoes the bookkeeping on close.
 * The attached handles live in per-type lists stored as properties of the connection, each with an
 * event listener that closes its handles on disconnect.
 */
#include "ssh/connection/ForwardingManager.h"

#include <any>

#include "ssh/common/Event.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/EventListener.h"
#include "ssh/common/EventServiceImplementation.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/connection/ConnectionProtocol.h"
#include "ssh/connection/ForwardingListeners.h"
#include "ssh/transport/Connection.h"

namespace tarnwell::ssh {

namespace {

// A connection's forwardings of one type, and the listener that closes them with it.
struct AttachedList {
    std::mutex lock;
    std::vector<std::shared_ptr<ForwardingHandle>> handles;
    // The connection keeps the list as a property and the list keeps this listener. The listener
    // refers back to the list weakly, because a strong pointer would form a cycle that never frees
    // either.
    EventListenerPtr listener;
};

// Attach and detach on any connection run one at a time, so a list is never created twice.
std::mutex& attachLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<AttachedList> listOf(const Connection& connection, ForwardingType type) {
    const std::any value = connection.getProperty(forwardingTypeKey(type));
    if (const auto* list = std::any_cast<std::shared_ptr<AttachedList>>(&value)) {
        return *list;
    }
    return nullptr;
}

// The connection may already be gone when a handle is closed late; the event is then sent without
// that attribute. The handle is passed as text, so event consumers do not keep it alive.
void fire(const ForwardingManager* source, std::int32_t id,
          const std::shared_ptr<Connection>& connection, const ForwardingRequest& request,
          const ForwardingHandle& handle) {
    Event event(EventValue(std::string("ForwardingManager")), id, true);
    if (connection) {
        event.addAttribute("CONNECTION", connection);
    }
    event.addAttribute("FORWARDING_TUNNEL_ENTRANCE", request.bindName());
    event.addAttribute("FORWARDING_TUNNEL_HANDLE", handle.toString());
    (void)source;
    EventServiceImplementation::getInstance().fireEvent(event);
}

}  // namespace

void WrappingForwardingHandle::close(bool) {
    std::unique_lock lock(closeLock_);
    // The callback is taken out under the lock, so it runs once however often or from however many
    // threads close is called, while the delegate is closed on each call. The lock is released
    // first because closing may lead back into this handle. The callback also runs when the
    // delegate throws, so a failed close does not leave the handle registered.
    auto action = std::move(action_);
    action_ = nullptr;
    lock.unlock();
    try {
        delegate_->close(true);
    } catch (...) {
        if (action) {
            action(*this);
        }
        throw;
    }
    if (action) {
        action(*this);
    }
}

std::string WrappingForwardingHandle::toString() const {
    auto request = delegate_->request();
    return "{" + std::string(forwardingTypeName(delegate_->type())) + "} : " +
           (request ? request->toString() : std::string()) + " = " +
           std::to_string(delegate_->boundPort().value_or(0));
}

bool ForwardingHandle::conflicts(const ForwardingRequest& other) const {
    auto mine = request();
    if (!mine || mine->protocol() != other.protocol()) {
        return false;
    }
    if (other.protocol() == ForwardingRequest::Protocol::DOMAIN_SOCKETS) {
        return mine->hasBindPath() && other.hasBindPath() && mine->bindPath() == other.bindPath();
    }
    // The running side counts with its real port: a forwarding asked for on port 0 and bound to
    // 40123 conflicts with a request for 40123 on the same address, but not with another request
    // for port 0.
    if (boundPort().value_or(0) != other.bindPort()) {
        return false;
    }
    return mine->bindAll() || other.bindAll() || mine->bindAddress() == other.bindAddress();
}

void ForwardingManager::addForwardingFactory(std::shared_ptr<ForwardingFactory> factory) {
    std::lock_guard lock(lock_);
    // New factories go to the front, so the one added last is tried first; the remote handlers
    // below are tried in the order they were added.
    factories_.insert(factories_.begin(), std::move(factory));
}

void ForwardingManager::addRemoteForwardRequestHandler(
    std::shared_ptr<RemoteForwardRequestHandler> handler) {
    std::lock_guard lock(remoteLock_);
    handlers_.push_back(std::move(handler));
}

std::size_t ForwardingManager::activeLocalForwardings() const {
    std::lock_guard lock(activeLock_);
    return active_.size();
}

std::shared_ptr<ForwardingHandle> ForwardingManager::bindLocal(
    const ForwardingRequest& request, const std::shared_ptr<ConnectionProtocol>& protocol,
    const SocketAddress* resolved) {
    // lock_ is held from the conflict check to the registration, so two calls cannot both pass the
    // check for the same port. The close callback takes activeLock_ but not lock_, and so need not
    // wait for a slow bind.
    std::lock_guard lock(lock_);
    {
        std::lock_guard activeLock(activeLock_);
        for (const auto& [key, entry] : active_) {
            auto handle = entry.first.lock();
            if (handle && handle->conflicts(request)) {
                throw SshException(request.bindName() + " already in use",
                                   SshException::FORWARDING_ERROR);
            }
        }
    }
    auto connection = protocol->getConnection();
    if (!connection) {
        throw SshException(std::string("Not connected."), SshException::CONNECTION_CLOSED);
    }
    // A factory that fails does not end the search; the next suitable one is tried. The last error
    // is kept for the final exception and stays null if no factory handled the request.
    std::exception_ptr last;
    for (const auto& factory : factories_) {
        if (!factory->isHandled(request)) {
            continue;
        }
        try {
            auto listener = factory->createChannelFactory(request);
            auto inner = listener->bindInterface(protocol, resolved);
            const std::int32_t stopped = listener->getStoppedEventCode();
            // The connection is held weakly because it owns the list that owns the wrapper, and a
            // strong pointer in the callback would close that circle. The callback also uses this,
            // so the manager must outlive any wrapper whose callback has not yet run.
            std::weak_ptr<Connection> weakConnection = connection;
            auto wrapped = std::make_shared<WrappingForwardingHandle>(
                inner, [this, weakConnection, stopped, request](WrappingForwardingHandle& self) {
                    {
                        std::lock_guard activeLock(activeLock_);
                        active_.erase(&self);
                    }
                    auto c = weakConnection.lock();
                    if (c) {
                        detachFromConnection(*c, self);
                    }
                    fire(this, stopped, c, request, self);
                });
            attachToConnection(*connection, wrapped);
            {
                std::lock_guard activeLock(activeLock_);
                active_[wrapped.get()] = {wrapped, listener};
            }
            fire(this, listener->getStartedEventCode(), connection, request, *wrapped);
            Log::debug("Listening for new connections on {}. Actually bound to {}",
                       request.bindName(),
                       inner->boundPath() ? *inner->boundPath()
                                          : std::to_string(inner->boundPort().value_or(0)));
            return wrapped;
        } catch (const IOException& e) {
            Log::debug("Exception caught on socket bind", e);
            last = std::current_exception();
        } catch (const std::exception& e) {
            Log::debug("Could not instantiate forwarding channel factory", e);
            last = std::current_exception();
        }
    }
    // The bind's own reason helps more than the bare address.
    std::string reason;
    if (last) {
        try {
            std::rethrow_exception(last);
        } catch (const std::exception& e) {
            reason = std::string(": ") + e.what();
        }
    }
    throw SshException("Failed to start listening socket on " + request.bindName() + reason,
                       SshException::FORWARDING_ERROR, last);
}

std::shared_ptr<ForwardingHandle> ForwardingManager::bindRemote(
    const ForwardingRequest& request, const std::shared_ptr<ConnectionProtocol>& protocol) {
    std::lock_guard lock(remoteLock_);
    for (const auto& handler : handlers_) {
        if (!handler->isHandled(request, *protocol)) {
            continue;
        }
        // Unlike in bindLocal, an exception from the chosen handler goes straight to the caller
        // and no other handler is tried. The call runs under remoteLock_, so remote forwardings
        // are set up one at a time.
        auto inner = handler->startRemoteForward(request, protocol);
        std::weak_ptr<Connection> weakConnection = protocol->getConnection();
        auto wrapped = std::make_shared<WrappingForwardingHandle>(
            inner, [weakConnection](WrappingForwardingHandle& self) {
                if (auto c = weakConnection.lock()) {
                    detachFromConnection(*c, self);
                }
            });
        if (auto connection = protocol->getConnection()) {
            attachToConnection(*connection, wrapped);
        }
        return wrapped;
    }
    throw SshException(std::string("Nothing handled the remote forwarding request."),
                       SshException::INTERNAL_ERROR);
}

std::shared_ptr<ForwardingHandle> ForwardingManager::attachToConnection(
    Connection& connection, std::shared_ptr<ForwardingHandle> handle) {
    const ForwardingType type = handle->type();
    std::shared_ptr<AttachedList> list;
    {
        // The lookup, the creation and the insertion share one lock, which detachFromConnection
        // also takes. A handle therefore cannot be added to a list that is just being removed as
        // empty.
        std::lock_guard lock(attachLock());
        list = listOf(connection, type);
        if (!list) {
            list = std::make_shared<AttachedList>();
            std::weak_ptr<AttachedList> weak = list;
            list->listener = makeEventListener([weak](const Event& event) {
                if (event.getId() != EventCodes::EVENT_DISCONNECTED) {
                    return;
                }
                auto current = weak.lock();
                if (!current) {
                    return;
                }
                // Closing a wrapper leads to detachFromConnection, which locks this same
                // non-recursive mutex and erases from the vector; closing under the lock would
                // deadlock. The copy also keeps the handles alive once the list drops them, and a
                // failure in one does not stop the others from being closed.
                std::vector<std::shared_ptr<ForwardingHandle>> copy;
                {
                    std::lock_guard l(current->lock);
                    copy = current->handles;
                }
                for (const auto& h : copy) {
                    try {
                        h->close(true);
                    } catch (const std::exception& e) {
                        Log::debug("Forwarding close failed as its connection ended", e);
                    }
                }
            });
            connection.setProperty(forwardingTypeKey(type) + "-listener", list->listener);
            connection.setProperty(forwardingTypeKey(type), list);
            connection.addEventListener(list->listener);
        }
        std::lock_guard l(list->lock);
        list->handles.push_back(handle);
    }
    return handle;
}

// Handles are matched by address, so the wrapper that was attached must be passed, not its
// delegate. The result is false when it is not in the list, as after an earlier detach. Removing
// the last handle also removes the list and its listener from the connection; a later attach
// builds new ones.
bool ForwardingManager::detachFromConnection(Connection& connection, const ForwardingHandle& handle) {
    const ForwardingType type = handle.type();
    std::lock_guard lock(attachLock());
    auto list = listOf(connection, type);
    if (!list) {
        return false;
    }
    bool found = false;
    bool empty = false;
    {
        std::lock_guard l(list->lock);
        const auto before = list->handles.size();
        std::erase_if(list->handles, [&handle](const auto& h) { return h.get() == &handle; });
        found = list->handles.size() != before;
        empty = list->handles.empty();
    }
    if (empty) {
        connection.removeProperty(forwardingTypeKey(type));
        connection.removeEventListener(list->listener);
        connection.removeProperty(forwardingTypeKey(type) + "-listener");
    }
    return found;
}

std::vector<std::shared_ptr<ForwardingHandle>> ForwardingManager::attached(
    ForwardingType type, const Connection& connection) {
    auto list = listOf(connection, type);
    if (!list) {
        return {};
    }
    std::lock_guard l(list->lock);
    // The caller gets a copy and can close handles from it while the list itself shrinks.
    return list->handles;
}

}  // namespace tarnwell::ssh
