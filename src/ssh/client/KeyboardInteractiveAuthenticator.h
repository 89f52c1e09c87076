#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/SecureString.h"
#include "ssh/client/ClientAuthenticator.h"

namespace tarnwell::ssh {

class PasswordAuthenticator;

// One prompt of an information request and the callback's answer to it.
struct KeyboardInteractivePrompt {
    std::string prompt;
    bool echo = false;
    platform::SecureString response;
};

// Sends the responses of one information request. Once per request, any thread.
class KeyboardInteractivePromptCompletor {
  public:
    virtual ~KeyboardInteractivePromptCompletor() = default;
    virtual void complete() = 0;
    // The callback will not answer: the method fails and the next one starts.
    virtual void refuse() = 0;
};

// Answers information requests; runs on the connection's callbacks queue, so it may block.
class KeyboardInteractiveCallback {
  public:
    virtual ~KeyboardInteractiveCallback() = default;
    virtual void showPrompts(const std::string& name, const std::string& instruction,
                             std::vector<KeyboardInteractivePrompt>& prompts,
                             KeyboardInteractivePromptCompletor& completor) = 0;
};

// "keyboard-interactive" (RFC 4256).
class KeyboardInteractiveAuthenticator : public SimpleClientAuthenticator {
  public:
    explicit KeyboardInteractiveAuthenticator(std::shared_ptr<KeyboardInteractiveCallback> callback);

    void authenticate(AuthenticationTransport& transport, const std::string& username) override;
    std::string getName() const override { return "keyboard-interactive"; }
    // SSH_MSG_USERAUTH_INFO_REQUEST (60). A prompt count beyond what the message can hold
    // (each prompt takes at least five bytes) is a protocol error, never an allocation.
    bool processMessage(ByteArrayReader& message) override;

  private:
    friend class InfoResponseCompletor;
    std::shared_ptr<KeyboardInteractiveCallback> callback_;
    std::weak_ptr<AuthenticationTransport> transport_;
    // The latest request's responder: it lives while the authenticator does.
    std::mutex responderMutex_;
    std::shared_ptr<KeyboardInteractivePromptCompletor> responder_;
};

// Answers keyboard-interactive with a password, as users of password logins expect: only
// prompts with echo off get the password (an echoed prompt asks for something else and gets
// an empty answer), and only in the first round that asks anything. A later round that asks
// again means the password was not accepted; answering it again could lock the account, so
// the method fails instead. A round without prompts is answered with no responses.
class PasswordOverKeyboardInteractiveCallback : public KeyboardInteractiveCallback {
  public:
    // Hidden prompts answered in one request; more fail the method.
    static constexpr std::size_t MAX_PASSWORD_PROMPTS = 8;

    explicit PasswordOverKeyboardInteractiveCallback(std::shared_ptr<PasswordAuthenticator> password);
    void showPrompts(const std::string& name, const std::string& instruction,
                     std::vector<KeyboardInteractivePrompt>& prompts,
                     KeyboardInteractivePromptCompletor& completor) override;

  private:
    std::shared_ptr<PasswordAuthenticator> password_;
    bool answered_ = false;
};

// Keyboard-interactive in place of a password authenticator: its outcome is passed on to the
// password authenticator (a failure only when `passwordFollows` is false, since otherwise the
// password method runs next and completes itself).
class PasswordOverKeyboardInteractiveAuthenticator : public KeyboardInteractiveAuthenticator {
  public:
    PasswordOverKeyboardInteractiveAuthenticator(std::shared_ptr<PasswordAuthenticator> password,
                                                 bool passwordFollows);
    void done(bool success) override;

  private:
    std::shared_ptr<PasswordAuthenticator> password_;
    bool passwordFollows_;
};

}  // namespace tarnwell::ssh
