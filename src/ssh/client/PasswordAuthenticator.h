#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/SecureString.h"
#include "ssh/client/ClientAuthenticator.h"

namespace tarnwell::ssh {

using platform::SecureString;

// The base of prompts whose answer a login uses; told the outcome once it is known.
class NotifiedPrompt {
  public:
    virtual ~NotifiedPrompt() = default;
    virtual void completed(bool /*success*/) {}
};

// "password" (RFC 4252 section 8). A password-change request (60) ends the method as failed:
// changing passwords is not supported, and leaving the request unanswered would hang the login.
class PasswordAuthenticator : public SimpleClientAuthenticator {
  public:
    // The password's source; none cancels the method.
    class PasswordPrompt : public NotifiedPrompt {
      public:
        virtual std::optional<SecureString> get() = 0;
    };

    explicit PasswordAuthenticator(std::shared_ptr<PasswordPrompt> prompt);
    explicit PasswordAuthenticator(SecureString password);
    // A prompt that calls `supplier`.
    static std::shared_ptr<PasswordPrompt> promptOf(
        std::function<std::optional<SecureString>()> supplier);

    void authenticate(AuthenticationTransport& transport, const std::string& username) override;
    std::string getName() const override { return "password"; }
    bool processMessage(ByteArrayReader& message) override;
    void done(bool success) override;

    // A fresh answer of the prompt (the keyboard-interactive stand-in asks per prompt).
    std::optional<SecureString> askPassword();

  private:
    std::shared_ptr<PasswordPrompt> prompt_;
};

}  // namespace tarnwell::ssh
