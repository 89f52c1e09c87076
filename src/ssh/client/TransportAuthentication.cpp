/*
 * Connects the authentication protocol to the client transport without keeping that transport
 * alive. Calls from the protocol are forwarded while the transport exists and otherwise do nothing
 * or answer with an empty value. Callbacks and listener notices are wrapped as tasks and put on
 * the transport's queues, while the outcome of authentication is reported directly through an
 * event, a callback or the transport's futures. The futures are tested before being completed, so
 * an outcome that is already set stays as it is.
 */
#include <memory>

#include "ssh/client/AuthenticationProtocolClient.h"
#include "ssh/client/AuthenticationTransport.h"
#include "ssh/client/SshClientContext.h"
#include "ssh/client/TransportProtocolClient.h"
#include "ssh/common/Event.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/EventListener.h"
#include "ssh/common/EventServiceImplementation.h"
#include "ssh/common/ExecutorOperationSupport.h"
#include "ssh/common/Log.h"
#include "ssh/common/SignaturePolicy.h"
#include "ssh/transport/Connection.h"

namespace tarnwell::ssh {

namespace {

// Adapts a function to the task interface of the transport's queues. A std::exception ends here
// with a log entry instead of reaching the thread that runs the task, and the rest of that
// function is skipped.
class FunctionTask : public Runnable {
  public:
    explicit FunctionTask(std::function<void()> f) : f_(std::move(f)) {}
    void run() override {
        try {
            f_();
        } catch (const std::exception& e) {
            Log::error("Authentication task failed", e);
        }
    }

  private:
    std::function<void()> f_;
};

// The transport is held weakly and locked anew for each use, so it may vanish between two calls
// but not in the middle of one. Code added here must go through lock() and settle what happens
// when it returns null.
class TransportAuthentication : public AuthenticationTransport {
  public:
    TransportAuthentication(const std::shared_ptr<TransportProtocolClient>& transport,
                            std::function<void(TransportProtocolClient&)> onAuthenticated)
        : transport_(transport), onAuthenticated_(std::move(onAuthenticated)) {}

    void postMessage(SshMessagePtr message) override {
        if (auto t = transport_.lock()) {
            t->postMessage(std::move(message));
        }
    }
    std::vector<std::uint8_t> getSessionIdentifier() const override {
        auto t = transport_.lock();
        return t ? t->getSessionIdentifier() : std::vector<std::uint8_t>{};
    }
    std::shared_ptr<SshPublicKey> getHostKey() const override {
        auto t = transport_.lock();
        return t ? t->getHostKey() : nullptr;
    }
    std::string getUsername() const override {
        auto t = transport_.lock();
        auto connection = t ? t->getConnectionEntry() : nullptr;
        return connection ? connection->getUsername() : std::string();
    }
    // The names come from the SignaturePolicy held by the context. The set is empty once the
    // transport or its context is gone.
    std::set<std::string> getServerSignatures() const override {
        auto t = transport_.lock();
        auto context = t ? t->getSshContext() : nullptr;
        if (!context) {
            return {};
        }
        return context->getPolicy<SignaturePolicy>()->getSupportedSignatures();
    }
    void disconnect(int reason, const std::string& description) override {
        if (auto t = transport_.lock()) {
            t->disconnect(reason, description);
        }
    }
    // A transport that no longer exists counts as disconnected, so a caller that polls this stops
    // instead of waiting for a future it can no longer reach.
    bool isDisconnected() const override {
        auto t = transport_.lock();
        return !t || t->getDisconnectFuture()->isDone();
    }
    std::string disconnectReason() const override {
        auto t = transport_.lock();
        return t ? t->getDisconnectReason() : std::string();
    }
    void runCallback(std::function<void()> task) override {
        run(ExecutorOperationSupport::CALLBACKS, std::move(task));
    }
    void runEvent(std::function<void()> task) override {
        run(ExecutorOperationSupport::EVENTS, std::move(task));
    }
    // Does nothing when the connect future is already done, so an earlier failure is not
    // overwritten by this success.
    void connectAnswered() override {
        if (auto t = transport_.lock(); t && !t->getConnectFuture()->isDone()) {
            t->getConnectFuture()->done(true);
        }
    }
    void authenticated(const std::vector<std::string>& methods,
                       std::chrono::system_clock::time_point started) override {
        auto t = transport_.lock();
        if (!t) {
            return;
        }
        // Compression is switched on before the callback runs or the future is completed, since
        // either can lead straight to further messages.
        t->enablePostAuthCompression();
        auto connection = t->getConnectionEntry();
        Event event(connection, EventCodes::EVENT_AUTHENTICATION_METHODS_RECEIVED, true);
        event.addAttribute(std::string(EventAttributes::CONNECTION), connection);
        event.addAttribute(std::string(EventAttributes::AUTHENTICATION_METHODS), methods);
        event.addAttribute(std::string(EventAttributes::OP_STARTED), started);
        event.addAttribute(std::string(EventAttributes::OP_FINISHED),
                           std::chrono::system_clock::now());
        EventServiceImplementation::getInstance().fireEvent(event);
        // With a callback set, completing the authenticated future is left to that callback;
        // without one the future is completed here, unless it already has a result.
        if (onAuthenticated_) {
            onAuthenticated_(*t);
        } else if (!t->getAuthenticatedFuture()->isDone()) {
            t->getAuthenticatedFuture()->done(true);
        }
    }
    // Failure completes the future with the value false, not with an exception, so a waiter has to
    // look at the value.
    void authenticationFailed() override {
        if (auto t = transport_.lock(); t && !t->getAuthenticatedFuture()->isDone()) {
            t->getAuthenticatedFuture()->done(false);
        }
    }
    void setUsername(const std::string& username) override {
        if (auto t = transport_.lock()) {
            if (auto connection = t->getConnectionEntry()) {
                connection->setUsername(username);
                // Still read by the connection's logging context.
                connection->setProperty("username", username);
            }
        }
    }
    void authenticationStarted() override {
        notify([](ClientStateListener& l, TransportProtocol& t) { l.authenticationStarted(t); });
    }
    void noMoreAuthenticators(bool partial) override {
        notify([partial](ClientStateListener& l, TransportProtocol& t) {
            l.noMoreAuthenticators(t, partial);
        });
    }

  private:
    // Once the transport is gone there is no queue to add to, and the task is dropped without
    // being run.
    void run(int32_t queue, std::function<void()> task) {
        if (auto t = transport_.lock()) {
            t->addTask(queue, std::make_shared<FunctionTask>(std::move(task)));
        }
    }
    // Tells the context's state listeners on the event queue, not on the calling thread. The call
    // object is copied into the task, so whatever it captures must still be valid later;
    // noMoreAuthenticators captures its flag by value for this reason.
    void notify(std::function<void(ClientStateListener&, TransportProtocol&)> call) {
        auto t = transport_.lock();
        auto context = t ? t->getClientContext() : nullptr;
        // With no listeners there is nothing to tell, and no task is queued.
        if (!context || context->getStateListeners().empty()) {
            return;
        }
        auto listeners = context->getStateListeners();
        // The queued task gets a copy of the listener list and only a weak reference to the
        // transport. A waiting notice therefore does not prolong the transport's life, and if the
        // transport is gone when the task runs, no listener is called.
        std::weak_ptr<TransportProtocolClient> weak = t;
        runEvent([listeners, weak, call] {
            if (auto transport = weak.lock()) {
                for (const auto& l : listeners) {
                    call(*l, *transport);
                }
            }
        });
    }

    std::weak_ptr<TransportProtocolClient> transport_;
    std::function<void(TransportProtocolClient&)> onAuthenticated_;
};

}  // namespace

// The class is local to this file, so other code obtains one here. An empty onAuthenticated is
// allowed and makes success complete the transport's authenticated future.
std::shared_ptr<AuthenticationTransport> makeTransportAuthentication(
    const std::shared_ptr<TransportProtocolClient>& transport,
    std::function<void(TransportProtocolClient&)> onAuthenticated) {
    return std::make_shared<TransportAuthentication>(transport, std::move(onAuthenticated));
}

}  // namespace tarnwell::ssh
