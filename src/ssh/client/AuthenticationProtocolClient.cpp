/*
 * Runs the client side of SSH user authentication, one method at a time. Methods enter through
 * addAuthentication into queue_, and doNextAuthentication moves the front one to current_ and
 * sends its request. The server's replies come in through processMessage: a failure ends the
 * current method and starts the next, while a success ends the login and releases whatever is
 * still queued. mutex_ guards the queue, the current method, the phase and the method lists; it is
 * released before methods or the transport are called, since those calls may lead back here.
 */
#include "ssh/client/AuthenticationProtocolClient.h"

#include <typeinfo>

#include "ssh/client/KeyboardInteractiveAuthenticator.h"
#include "ssh/client/PasswordAuthenticator.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/common/Utils.h"

namespace tarnwell::ssh {

namespace {

constexpr int SSH_MSG_USERAUTH_FAILURE = 51;
constexpr int SSH_MSG_USERAUTH_SUCCESS = 52;
constexpr int SSH_MSG_USERAUTH_BANNER = 53;
constexpr int BY_APPLICATION = 11;

// The set drops duplicates and the server's order; later code only asks whether a name is present.
std::set<std::string> splitMethods(const std::string& list) {
    const auto names = Utils::splitNames(list);
    return std::set<std::string>(names.begin(), names.end());
}

// Lets several paths (a reply, a local failure, a disconnect) end the same method: one that is
// already done keeps its first outcome. Simple authenticators are ended through their own success
// and failure calls, others through done.
void completeOnce(ClientAuthenticator& a, bool success) {
    if (a.isDone()) {
        return;
    }
    if (auto* simple = dynamic_cast<SimpleClientAuthenticator*>(&a)) {
        success ? simple->success() : simple->failure();
    } else {
        a.done(success);
    }
}

}  // namespace

AuthenticationProtocolClient::AuthenticationProtocolClient(
    std::shared_ptr<AuthenticationTransport> transport, std::string username, Settings settings)
    : transport_(std::move(transport)),
      username_(std::move(username)),
      settings_(std::move(settings)),
      none_(std::make_shared<NoneAuthenticator>()),
      started_(std::chrono::system_clock::now()) {
    transport_->setUsername(username_);
    transport_->authenticationStarted();
}

void AuthenticationProtocolClient::start() {
    Log::debug("Starting Authentication Protocol");
    try {
        // "none" goes first because the server's refusal of it brings the list of methods it
        // accepts. The configured methods line up behind it while it is running.
        addAuthentication(none_, false);
        for (const auto& a : settings_.authenticators) {
            addAuthentication(a, false);
        }
    } catch (const IOException& e) {
        Log::error("Failed to send the none authentication request", e);
        transport_->authenticationFailed();
    }
}

void AuthenticationProtocolClient::addAuthentication(ClientAuthenticatorPtr a, bool checkFirst) {
    if (checkFirst) {
        // Waits without holding mutex_, because the reply that ends the wait needs that lock in
        // processMessage.
        checkReady();
    }
    bool running = false;
    bool authenticated = false;
    {
        std::lock_guard lock(mutex_);
        // Logged in already (a server may accept "none" at once): nothing would ever answer
        // the method, and its caller must not wait for it. Looked at as the method is queued,
        // since the success empties the queue.
        authenticated = phase_ == Phase::COMPLETE;
        if (!authenticated) {
            Log::debug("Adding {} authentication", a->getName());
            // Read under the same lock that queues the method. If one is running, its end starts
            // the next; otherwise this thread has to, after the block, because
            // doNextAuthentication takes mutex_ itself.
            running = current_ != nullptr;
            queueLocked(a);
        }
    }
    if (authenticated) {
        Log::debug("{} authentication is not needed: the user is authenticated", a->getName());
        // Reported as a failure even though the user is logged in, since this method was never
        // tried.
        completeOnce(*a, false);
    } else if (!running) {
        doNextAuthentication();
    }
}

// Call with mutex_ held. The choice is made when the method is queued, from the latest server
// list; before the first failure reply there is no list and a password method is queued as it is.
void AuthenticationProtocolClient::queueLocked(const ClientAuthenticatorPtr& a) {
    auto password = std::dynamic_pointer_cast<PasswordAuthenticator>(a);
    const ClientAuthenticator& method = *a;
    // Compares the exact type, so a class derived from PasswordAuthenticator is not replaced.
    const bool exactlyPassword = password && typeid(method) == typeid(PasswordAuthenticator);
    // If the server offers only keyboard-interactive, the password is sent through that alone. If
    // it offers both and the setting prefers keyboard-interactive, that runs first and the plain
    // password method follows. If it offers both without the preference, or only password, the
    // method is queued unchanged.
    if (exactlyPassword && serverMethods_ && serverMethods_->count("keyboard-interactive") &&
        (!serverMethods_->count("password") || settings_.preferKeyboardInteractive)) {
        Log::debug("We prefer keyboard-interactive over password so injecting "
                   "keyboard-interactive authenticator");
        const bool passwordFollows = serverMethods_->count("password") != 0;
        queue_.push_back(std::make_shared<PasswordOverKeyboardInteractiveAuthenticator>(
            password, passwordFollows));
        if (passwordFollows) {
            queue_.push_back(a);
        }
    } else {
        queue_.push_back(a);
    }
}

bool AuthenticationProtocolClient::doNextAuthentication() {
    ClientAuthenticatorPtr next;
    {
        std::lock_guard lock(mutex_);
        if (current_) {
            // The caller's thread and the read thread may both try to start the next method
            // (one queues it as the other finishes "none"): the running one starts it when done.
            return true;
        }
        if (queue_.empty()) {
            return false;
        }
        // Taking the method, marking it current and changing the phase form one step under the
        // lock, so a reply that arrives right after the request finds its method. "none" counts as
        // an attempt too.
        next = queue_.front();
        queue_.pop_front();
        current_ = next;
        phase_ = Phase::WAIT_METHOD_RESPONSE;
        ++attempts_;
        Log::debug("Starting {} authentication", next->getName());
    }
    if (auto* simple = dynamic_cast<SimpleClientAuthenticator*>(next.get())) {
        // The handler is kept by the method, which may outlive this client, so it holds only a
        // weak pointer. The raw method pointer is used for comparison alone and is not
        // dereferenced.
        std::weak_ptr<AuthenticationProtocolClient> self = weak_from_this();
        const ClientAuthenticator* method = next.get();
        simple->setGiveUpHandler([self, method] {
            if (auto client = self.lock()) {
                client->methodGaveUp(method);
            }
        });
    }
    try {
        next->authenticate(*transport_, username_);
    } catch (const std::exception& e) {
        // A method that cannot start (a key file that cannot be loaded) is a local failure, not
        // the server's: it fails with its error for the waiting caller, whichever thread started
        // it, and the next method runs; the connection stays.
        Log::debug("{} authentication could not start: {}", next->getName(), std::string(e.what()));
        // The cause is set before the method completes, so a caller woken by the completion can
        // already read it.
        next->setFailureCause(std::current_exception());
        completeOnce(*next, false);
        methodGaveUp(next.get());
    }
    // True means a method was running or was taken from the queue, even if it failed to start. In
    // that case methodGaveUp has already moved on and, with the queue empty, told the transport,
    // so the caller must not report the end again.
    return true;
}

void AuthenticationProtocolClient::methodGaveUp(const ClientAuthenticator* method) {
    {
        std::lock_guard lock(mutex_);
        // Ignores a report from a method that is no longer current. Giving up can be reported
        // twice, by the handler and by the catch block above, and the second report must not drop
        // the method that has started since.
        if (current_.get() != method || phase_ == Phase::COMPLETE) {
            return;
        }
        current_.reset();
    }
    if (!doNextAuthentication()) {
        transport_->noMoreAuthenticators(false);
    }
}

// Ready means that "none" has been answered, whatever the answer was. Throws IOException on a
// disconnect or when the timeout passes first.
void AuthenticationProtocolClient::checkReady(std::chrono::milliseconds timeout) {
    auto disconnected = [this] {
        const std::string why = transport_->disconnectReason();
        return IOException(why.empty() ? std::string("SSH client has been disconnected!")
                                       : "The connection ended during authentication: " + why);
    };
    if (transport_->isDisconnected()) {
        throw disconnected();
    }
    if (none_->isDone()) {
        return;
    }
    Log::debug("Authentication protocol is NOT ready");
    none_->waitFor(timeout);
    // Looked at again after the wait and before isDone, because disconnected also completes none_
    // to release this wait; without the check a lost connection would pass as ready.
    if (transport_->isDisconnected()) {
        throw disconnected();
    }
    if (!none_->isDone()) {
        throw IOException("Timeout waiting for authentication protocol to start");
    }
    Log::debug("Authentication protocol is ready");
}

bool AuthenticationProtocolClient::processMessage(std::vector<std::uint8_t>&& message) {
    if (message.empty()) {
        return false;
    }
    ByteArrayReader reader{std::span<const std::uint8_t>(message)};
    ClientAuthenticatorPtr current;
    {
        std::lock_guard lock(mutex_);
        current = current_;
    }
    // The running method sees each message first, so it can handle replies of its own. Only what
    // it declines is treated as a general authentication message.
    if (current && current->processMessage(reader)) {
        return true;
    }
    // The method may have read part of the message before declining it, so parsing starts over at
    // the message number.
    reader.setPosition(0);
    const int id = reader.read();
    switch (id) {
        case SSH_MSG_USERAUTH_FAILURE:
            onFailure(reader);
            return true;
        case SSH_MSG_USERAUTH_SUCCESS:
            onSuccess();
            return true;
        case SSH_MSG_USERAUTH_BANNER: {
            // Banners are accepted only until the login completes; a later one is a protocol
            // violation.
            if (getPhase() == Phase::COMPLETE) {
                throw SshException("SSH_MSG_USERAUTH_BANNER received after authentication",
                                   SshException::PROTOCOL_VIOLATION);
            }
            const std::string banner = reader.readString();
            Log::debug("SSH_MSG_USERAUTH_BANNER received");
            if (settings_.bannerListener) {
                settings_.bannerListener(banner);
            }
            return true;
        }
        default:
            return false;
    }
}

void AuthenticationProtocolClient::onFailure(ByteArrayReader& reader) {
    ClientAuthenticatorPtr current;
    {
        std::lock_guard lock(mutex_);
        // A failure must answer an outstanding request. After a completed login, or with no
        // current method, it is a protocol error.
        if (phase_ != Phase::WAIT_METHOD_RESPONSE || !current_) {
            throw SshException("Unexpected SSH_MSG_USERAUTH_FAILURE",
                               SshException::PROTOCOL_VIOLATION);
        }
        current = current_;
    }
    const std::string list = reader.readString();
    const int partialByte = reader.read();
    // A missing flag byte reads as negative and so counts as no partial success.
    const bool partial = partialByte > 0;
    Log::debug("SSH_MSG_USERAUTH_FAILURE received auths={}", list);
    auto methods = splitMethods(list);
    {
        std::lock_guard lock(mutex_);
        // The new list is stored before the method completes, so a caller woken by the outcome
        // queues its next method against what the server accepts now.
        serverMethods_ = methods;
        if (partial) {
            completed_.push_back(current->getName());
        }
    }
    if (current->getName() == "none") {
        transport_->connectAnswered();
    }
    if (partial) {
        if (auto* simple = dynamic_cast<SimpleClientAuthenticator*>(current.get()); simple && !simple->isDone()) {
            // Partial success: the server accepted this method but wants another, so the method
            // succeeds and is told which names remain.
            simple->success(true, std::vector<std::string>(methods.begin(), methods.end()));
        } else {
            completeOnce(*current, true);
        }
    } else {
        completeOnce(*current, false);
    }
    {
        std::lock_guard lock(mutex_);
        // The lock was released while the method completed, and in that time it may have given up
        // and another may have become current. Clearing without the comparison would lose that
        // one.
        if (current_ == current) {
            current_.reset();
        }
    }
    if (!doNextAuthentication()) {
        transport_->noMoreAuthenticators(partial);
    }
}

void AuthenticationProtocolClient::onSuccess() {
    ClientAuthenticatorPtr current;
    std::vector<std::string> completed;
    {
        std::lock_guard lock(mutex_);
        // As with a failure, a success that answers no request is refused, so the server cannot
        // end the login before a method was sent or a second time.
        if (phase_ != Phase::WAIT_METHOD_RESPONSE || !current_) {
            throw SshException("Unexpected SSH_MSG_USERAUTH_SUCCESS",
                               SshException::PROTOCOL_VIOLATION);
        }
        current = current_;
        completed = completed_;
        completed.push_back(current->getName());
    }
    Log::debug("SSH_MSG_USERAUTH_SUCCESS received");
    // The connection counts as authenticated before anyone can see this login end: a caller
    // woken by it (the connect wait, a method's outcome) asks that first.
    transport_->authenticated(completed, started_);
    std::deque<ClientAuthenticatorPtr> queued;
    {
        std::lock_guard lock(mutex_);
        // The phase change and the emptying of the queue share one lock. A method added at the
        // same moment is either in queued and released below, or finds COMPLETE in
        // addAuthentication; it cannot be left waiting. current_ stays set, so
        // doNextAuthentication starts nothing more.
        phase_ = Phase::COMPLETE;
        completed_ = completed;
        queued.swap(queue_);
    }
    if (current->getName() == "none") {
        transport_->connectAnswered();
    }
    completeOnce(*current, true);
    // Methods queued behind the one that succeeded never run; their callers stop waiting.
    for (const auto& a : queued) {
        completeOnce(*a, false);
    }
}

bool AuthenticationProtocolClient::idle() {
    transport_->disconnect(BY_APPLICATION, "Idle unauthenticated connection");
    return true;
}

void AuthenticationProtocolClient::stop() { Log::debug("Stopping Authentication Protocol"); }

// Ends every wait that the lost connection would leave hanging. The methods are taken out under
// the lock and completed after it, so woken callers can use this object.
void AuthenticationProtocolClient::disconnected() {
    ClientAuthenticatorPtr current;
    std::deque<ClientAuthenticatorPtr> queued;
    {
        std::lock_guard lock(mutex_);
        current = std::move(current_);
        current_.reset();
        queued.swap(queue_);
    }
    if (current) {
        completeOnce(*current, false);
    }
    // A caller may be waiting on a method that never got its turn (the server ended the
    // connection after the one before it).
    for (const auto& a : queued) {
        completeOnce(*a, false);
    }
    // Releases callers blocked in checkReady when the connection ended before "none" was answered;
    // otherwise it has no effect.
    completeOnce(*none_, false);
    // A disconnect after a completed login is not an authentication failure. getPhase takes mutex_
    // itself, so it must be called without the lock.
    if (getPhase() != Phase::COMPLETE) {
        transport_->authenticationFailed();
    }
}

AuthenticationProtocolClient::Phase AuthenticationProtocolClient::getPhase() const {
    std::lock_guard lock(mutex_);
    return phase_;
}

// Empty until the first failure reply; when the server accepts "none" at once it stays empty.
std::optional<std::set<std::string>> AuthenticationProtocolClient::getServerMethods() const {
    std::lock_guard lock(mutex_);
    return serverMethods_;
}

std::vector<std::string> AuthenticationProtocolClient::getCompletedMethods() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

int AuthenticationProtocolClient::getAttempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}

std::string AuthenticationProtocolClient::getIdleLogText() const {
    return std::to_string(getAttempts()) + " authentication attempts made";
}

}  // namespace tarnwell::ssh
