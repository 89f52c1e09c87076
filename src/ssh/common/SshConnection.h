#pragma once

#include <memory>
#include <string>

namespace tarnwell::ssh {

class Event;
class LoggerContext;

// What the foundation sees of a live connection (the transport's Connection is the concrete
// one): it receives events and may carry its own logging context. Shared by std::shared_ptr;
// the event service recognises one in an event's "CONNECTION" attribute.
class SshConnection : public std::enable_shared_from_this<SshConnection> {
  public:
    virtual ~SshConnection() = default;

    // Delivers the event to the connection's listeners in registration order, one event at a
    // time per connection, with no lock of the listener list held while a listener runs; a
    // listener's failure is logged at WARN "Caught exception from event listener" and the next
    // listener still runs.
    virtual void fireEvent(const Event& event) = 0;
    // The connection's id (the text form of its transport's UUID).
    virtual std::string getUUID() const = 0;
    std::string toString() const { return getUUID(); }
    // The logging context that lines of this connection's tasks go to, or null for the default.
    virtual LoggerContext* getLoggingContext() const { return nullptr; }
};

// Binds a connection to the thread that runs one of its tasks. The transport's connection
// manager installs the binder it wants (its current-connection slot, its logging context);
// without one, the default binder keeps the thread's current connection here and makes the
// connection's logging context (when it has one) the thread's current logging context.
class ConnectionBinder {
  public:
    virtual ~ConnectionBinder() = default;
    virtual void setupConnection(const std::shared_ptr<SshConnection>& connection) = 0;
    virtual void clearConnection() = 0;
};

namespace ConnectionBinding {

// Installs the process's binder (null restores the default). Call before tasks run.
void install(std::shared_ptr<ConnectionBinder> binder);
// Called around every connection-aware task; never throw.
void setupConnection(const std::shared_ptr<SshConnection>& connection) noexcept;
void clearConnection() noexcept;
// The connection bound to the calling thread by the default binder, or null.
std::shared_ptr<SshConnection> currentConnection() noexcept;
// Sets and clears the calling thread's slot directly (for installed binders that keep it).
void setCurrent(std::shared_ptr<SshConnection> connection) noexcept;

}  // namespace ConnectionBinding

}  // namespace tarnwell::ssh
