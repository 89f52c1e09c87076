/*
 * Ties a connection to the calling thread, through the installed binder or, without one, through a
 * thread-local slot and the logging context.
 */
#include "ssh/common/SshConnection.h"

#include <atomic>

#include "ssh/common/Log.h"

namespace tarnwell::ssh {

namespace {

thread_local std::shared_ptr<SshConnection> t_current;

std::atomic<std::shared_ptr<ConnectionBinder>> g_binder;

// The shared reference keeps a binder alive through the call even if install replaces it
// meanwhile.
std::shared_ptr<ConnectionBinder> binder() {
    return g_binder.load(std::memory_order_acquire);
}

}  // namespace

namespace ConnectionBinding {

void install(std::shared_ptr<ConnectionBinder> b) {
    g_binder.store(std::move(b), std::memory_order_release);
}

void setupConnection(const std::shared_ptr<SshConnection>& connection) noexcept {
    if (auto b = binder()) {
        try {
            // An exception leaving this noexcept function would end the process, so it is dropped.
            b->setupConnection(connection);
        } catch (...) {
        }
        return;
    }
    t_current = connection;
    // A null connection, or one without a logging context, leaves the thread's current logging
    // context as it was.
    if (connection) {
        if (LoggerContext* ctx = connection->getLoggingContext()) {
            Log::setupCurrentContext(*ctx);
        }
    }
}

void clearConnection() noexcept {
    if (auto b = binder()) {
        try {
            b->clearConnection();
        } catch (...) {
        }
        return;
    }
    t_current.reset();
    Log::clearCurrentContext();
}

std::shared_ptr<SshConnection> currentConnection() noexcept {
    return t_current;
}

void setCurrent(std::shared_ptr<SshConnection> connection) noexcept {
    t_current = std::move(connection);
}

}  // namespace ConnectionBinding

}  // namespace tarnwell::ssh
