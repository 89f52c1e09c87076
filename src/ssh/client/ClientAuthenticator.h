#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ssh/client/AuthenticationTransport.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/RequestFuture.h"
#include "ssh/transport/SshMessage.h"

namespace tarnwell::ssh {

// One authentication method, and the future of its outcome: the login waits on it.
//
// authenticate() runs on the thread that starts the method (the application's, or the message
// thread after a failure); processMessage() on the message thread.
class ClientAuthenticator : public AbstractRequestFuture,
                            public std::enable_shared_from_this<ClientAuthenticator> {
  public:
    // Sends the method's first request.
    virtual void authenticate(AuthenticationTransport& transport, const std::string& username) = 0;
    // The method name sent on the wire.
    virtual std::string getName() const = 0;
    // A message for the method (the reader stands at the id); true when consumed.
    virtual bool processMessage(ByteArrayReader& message) = 0;
    // Runs on the thread that asked for this method, once the connection is ready for it and
    // before the method is queued: work that blocks (a request to another service) belongs
    // here, never on the message thread, and ends by `deadline` (the login goes on after it).
    // A failure here is the method's own: it is not started.
    virtual void prepare(AuthenticationTransport& /*transport*/, const std::string& /*username*/,
                         std::chrono::steady_clock::time_point /*deadline*/) {}
};

using ClientAuthenticatorPtr = std::shared_ptr<ClientAuthenticator>;

// The common base: success, partial success, failure, cancel, and giving up.
class SimpleClientAuthenticator : public ClientAuthenticator {
  public:
    bool processMessage(ByteArrayReader&) override { return false; }

    void success();
    void success(bool partial, std::vector<std::string> remainingMethods);
    void failure();
    void cancel();
    const std::vector<std::string>& getRemainingMethods() const { return remaining_; }

    // Set by the authentication client when the method starts: called when the method ends by
    // itself with no request outstanding (no credentials left, a signing error, a question it
    // will not answer), so the next method starts at once instead of after a time-out.
    void setGiveUpHandler(std::function<void()> handler) { giveUp_ = std::move(handler); }

  protected:
    // failure(), then the give-up handler.
    void giveUp();

  private:
    std::vector<std::string> remaining_;
    std::function<void()> giveUp_;
};

// SSH_MSG_USERAUTH_REQUEST: user, "ssh-connection", method, then the method's data, which
// writeMethodData adds. The payload is written straight into the transport's buffer.
class AuthenticationMessage : public SshMessage {
  public:
    AuthenticationMessage(std::string username, std::string method)
        : username_(std::move(username)), method_(std::move(method)) {}

    bool writeMessageIntoBuffer(ByteArrayWriter& buffer) override;
    void messageSent() override;
    const char* messageName() const override { return "AuthenticationMessage"; }

  protected:
    virtual void writeMethodData(ByteArrayWriter&) {}

  private:
    std::string username_;
    std::string method_;
};

// A request whose method data is prepared in advance (never a secret: secrets are written by
// their own message types and wiped after sending).
class PreparedAuthenticationMessage : public AuthenticationMessage {
  public:
    PreparedAuthenticationMessage(std::string username, std::string method,
                                  std::vector<std::uint8_t> data)
        : AuthenticationMessage(std::move(username), std::move(method)), data_(std::move(data)) {}

  protected:
    void writeMethodData(ByteArrayWriter& buffer) override { buffer.write(data_); }

  private:
    std::vector<std::uint8_t> data_;
};

// "none": learns which methods the server offers.
class NoneAuthenticator : public SimpleClientAuthenticator {
  public:
    void authenticate(AuthenticationTransport& transport, const std::string& username) override;
    std::string getName() const override { return "none"; }
};

}  // namespace tarnwell::ssh
