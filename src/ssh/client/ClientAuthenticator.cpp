/*
 * Ends authentication methods by completing their futures, and writes the USERAUTH_REQUEST payload
 * in wire order with the method's own fields last; success, failure and cancel each end in done(),
 * so what a waiter may read is set before it.
 */
#include "ssh/client/ClientAuthenticator.h"

#include "ssh/common/Log.h"

namespace tarnwell::ssh {

void SimpleClientAuthenticator::success() {
    Log::debug("{} authentication succeeded", getName());
    remaining_.clear();
    done(true);
}

void SimpleClientAuthenticator::success(bool partial, std::vector<std::string> remainingMethods) {
    Log::debug("{} authentication succeeded partial={}", getName(), partial);
    remaining_ = std::move(remainingMethods);
    done(true);
}

void SimpleClientAuthenticator::failure() {
    Log::debug("{} authentication failed", getName());
    done(false);
}

void SimpleClientAuthenticator::cancel() {
    // Set before done(false), so a waiter woken by it can tell a cancel from a failure.
    setCancelled(true);
    Log::debug("{} authentication cancelled", getName());
    done(false);
}

void SimpleClientAuthenticator::giveUp() {
    if (!isDone()) {
        failure();
    }
    if (auto handler = std::move(giveUp_)) {
        // Cleared before the call, since a moved-from std::function has no guaranteed state; a
        // second giveUp() then finds no handler to run.
        giveUp_ = nullptr;
        handler();
    }
}

bool AuthenticationMessage::writeMessageIntoBuffer(ByteArrayWriter& buffer) {
    buffer.write(50);
    buffer.writeString(username_);
    buffer.writeString("ssh-connection");
    buffer.writeString(method_);
    writeMethodData(buffer);
    return true;
}

void AuthenticationMessage::messageSent() {
    Log::debug("SSH_MSG_USERAUTH_REQUEST sent method={} username={}", method_, username_);
}

void NoneAuthenticator::authenticate(AuthenticationTransport& transport,
                                     const std::string& username) {
    transport.postMessage(std::make_shared<AuthenticationMessage>(username, "none"));
}

}  // namespace tarnwell::ssh
