/*
 * Keeps a process-wide registry of named managers and, in each manager, the live connections by
 * their transport's UUID. A connection enters with registerTransport, receives its protocol in
 * registerConnection after authentication, and leaves in unregisterTransport, which marks it
 * closed, drops its listeners and closes its log. The manager's mutex_ guards the map and
 * logging_; where a connection's own mutex is needed too, it is taken second. Log files are opened
 * and closed, and the authentication future is completed, after these locks are released.
 */
#include "ssh/transport/ConnectionManager.h"


#include "ssh/common/DefaultLoggerContext.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/transport/ConnectionLoggingContext.h"
#include "ssh/transport/SshContext.h"
#include "ssh/transport/TransportProtocol.h"

namespace tarnwell::ssh {

namespace {

// Never destroyed: a pool task still finishing a disconnect while the process exits looks its
// manager up after static destructors have begun.
std::mutex& registryMutex() {
    static auto* lock = new std::mutex;
    return *lock;
}
// Holds weak pointers, so being registered does not keep a manager alive. Callers hold
// registryMutex while they use the map.
std::map<std::string, std::weak_ptr<ConnectionManager>>& registry() {
    static auto* managers = new std::map<std::string, std::weak_ptr<ConnectionManager>>;
    return *managers;
}

// With NONE the logging switch of a manager defaults to "false", so it makes no connection files
// unless its own property turns them on.
LogLevel configuredLevel() {
    const std::string name =
        Log::getDefaultContext().getProperty("tarnwell.log.connection.level", "NONE");
    // Any letter case; an unknown name is logged and means NONE.
    return ConnectionLoggingContext::levelOrDefault(name, LogLevel::NONE);
}

}  // namespace

ConnectionManager::ConnectionManager(std::string name, LogLevel level)
    : name_(std::move(name)), level_(level) {}

std::shared_ptr<ConnectionManager> ConnectionManager::create(const std::string& name) {
    return create(name, configuredLevel());
}

std::shared_ptr<ConnectionManager> ConnectionManager::create(const std::string& name,
                                                             LogLevel level) {
    std::lock_guard lock(registryMutex());
    auto& managers = registry();
    auto it = managers.find(name);
    // An entry whose manager is gone counts as free, and the assignment below overwrites it.
    if (it != managers.end() && !it->second.expired()) {
        throw IllegalArgumentException("There is already a connection manager registered named " +
                                       name);
    }
    std::shared_ptr<ConnectionManager> manager(new ConnectionManager(name, level));
    manager->logging_ = std::make_shared<ConnectionLoggingContext>(name, level);
    managers[name] = manager;
    return manager;
}

std::shared_ptr<ConnectionManager> ConnectionManager::getInstance(const std::string& name) {
    std::lock_guard lock(registryMutex());
    auto it = registry().find(name);
    // Null for a name not registered and also for one whose manager has been destroyed.
    return it == registry().end() ? nullptr : it->second.lock();
}

std::shared_ptr<ConnectionManager> ConnectionManager::getOrCreate(const std::string& name) {
    // Managers live for the process once made this way.
    static auto* keepMutex = new std::mutex;
    static auto* kept = new std::vector<std::shared_ptr<ConnectionManager>>;
    // Held across look-up and creation, so two threads asking for the same new name here get the
    // same manager. It is taken before registryMutex, which getInstance and create each lock for
    // themselves.
    std::lock_guard keep(*keepMutex);
    // A manager found here is not added to the kept list, so its lifetime stays with whoever owns
    // it.
    if (auto existing = getInstance(name)) {
        return existing;
    }
    auto created = create(name);
    kept->push_back(created);
    return created;
}

std::shared_ptr<Connection> ConnectionManager::registerTransport(
    const std::shared_ptr<TransportProtocol>& transport) {
    return registerTransport(transport, transport->getSshContext());
}

std::shared_ptr<Connection> ConnectionManager::registerTransport(
    const std::shared_ptr<TransportProtocol>& transport,
    const std::shared_ptr<SshContext>& context) {
    auto connection = std::make_shared<Connection>(context);
    // A null context is accepted; the connection then starts without the context's listeners.
    if (context) {
        for (const auto& listener : context->getConnectionEventListeners()) {
            connection->addEventListener(listener);
        }
    }
    std::shared_ptr<ConnectionLogging> logging;
    {
        std::lock_guard lock(mutex_);
        {
            // The fields are filled before the connection enters the map, so nobody can find it
            // there half set up.
            std::lock_guard entry(connection->mutex_);
            connection->transport_ = transport;
            connection->uuid_ = transport->getUUID();
            connection->remoteAddress_ = transport->getRemoteAddress();
            connection->localAddress_ = transport->getLocalAddress();
            // Copied under the lock, so the context stored in the connection and the object opened
            // below are the same even if setConnectionLogging runs in between.
            logging = logging_;
            connection->loggingContext_ = logging ? &logging->context() : nullptr;
        }
        connections_[connection->getUUID()] = connection;
        const std::size_t count = connections_.size();
        Log::debug("There {} now {} active connections on {} connection manager",
                   count < 2 ? "is" : "are", count, name_);
    }
    if (logging) {
        try {
            // Runs outside mutex_, so creating a file does not block the manager. A failure is
            // only logged and the connection stays registered.
            logging->open(connection);
        } catch (const std::exception& e) {
            Log::error("Cannot open the connection's log file", e);
        }
    }
    return connection;
}

std::shared_ptr<Connection> ConnectionManager::registerConnection(
    const std::shared_ptr<ConnectionService>& connectionProtocol) {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<TransportProtocol> transport = connectionProtocol->getTransport();
    {
        std::lock_guard lock(mutex_);
        const std::string id = transport ? transport->getUUID() : std::string();
        Log::debug("Connection {} is now authenticated", id);
        auto it = connections_.find(id);
        // registerTransport must have come first and unregisterTransport not yet; otherwise this
        // throws and the future is not completed.
        if (it == connections_.end()) {
            throw IllegalArgumentException(
                std::string("Cannot set connection instance on non-existent transport!"));
        }
        connection = it->second;
        std::lock_guard entry(connection->mutex_);
        connection->connectionProtocol_ = connectionProtocol;
    }
    Log::debug("Notifying future that authentication is complete");
    // Completed after the protocol is stored, so whoever wakes up on it finds the protocol in
    // place, and after the locks are released, so code it triggers can call this manager.
    transport->getAuthenticatedFuture()->done(true);
    return connection;
}

void ConnectionManager::unregisterTransport(const TransportProtocol& transport) {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<ConnectionLogging> logging;
    {
        std::lock_guard lock(mutex_);
        auto it = connections_.find(transport.getUUID());
        // A second call for the same transport ends here, so the steps below run once per
        // registration.
        if (it == connections_.end()) {
            return;
        }
        // Moved out so that the connection outlives the erase and can be cleaned up without the
        // manager's lock.
        connection = std::move(it->second);
        {
            // Closed before it leaves the registry: whoever no longer finds it sees it closed.
            std::lock_guard entry(connection->mutex_);
            connection->closed_ = true;
        }
        connections_.erase(it);
        logging = logging_;
    }
    // Goes through a copy, because remove changes the list itself. This also releases the
    // reference to the logging object that open added as a listener.
    for (const auto& listener : connection->listeners_.snapshot()) {
        connection->listeners_.remove(listener);
    }
    if (logging) {
        logging->close(connection);
    }
}

// Binds the connection to the calling thread; the per-connection log calls find their file through
// this binding.
void ConnectionManager::setupConnection(const std::shared_ptr<Connection>& connection) {
    ConnectionBinding::setupConnection(connection);
}

void ConnectionManager::clearConnection() {
    ConnectionBinding::clearConnection();
}

std::shared_ptr<Connection> ConnectionManager::getCurrentConnection() {
    // Null when nothing is bound or when the bound object is another kind of SshConnection.
    return std::dynamic_pointer_cast<Connection>(ConnectionBinding::currentConnection());
}

// Applies to connections registered from now on; null gives them no log. Those already registered
// keep the context pointer they were given, so the former object has to outlive them.
void ConnectionManager::setConnectionLogging(std::shared_ptr<ConnectionLogging> logging) {
    std::lock_guard lock(mutex_);
    logging_ = std::move(logging);
}

std::size_t ConnectionManager::size() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

std::shared_ptr<Connection> ConnectionManager::getConnection(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(id);
    // The caller shares ownership, so the object stays valid even if it is unregistered right
    // afterwards; isClosed tells whether that has happened.
    return it == connections_.end() ? nullptr : it->second;
}

}  // namespace tarnwell::ssh
