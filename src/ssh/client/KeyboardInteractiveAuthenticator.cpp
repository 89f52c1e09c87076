/*
 * Runs the client side of keyboard-interactive authentication, and can answer its prompts with a
 * password taken from a password authenticator. authenticate() posts the request; each information
 * request is then parsed by processMessage(), which queues the callback together with a completor
 * for that one round. The callback fills in the responses and calls complete() or refuse(),
 * possibly later and from another thread, and the completor posts the answer or gives the method
 * up. The prompt vector is shared between callback and completor, so answers are written in place
 * and moved into the outgoing message.
 */
#include "ssh/client/KeyboardInteractiveAuthenticator.h"

#include <atomic>

#include "ssh/client/PasswordAuthenticator.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"

namespace tarnwell::ssh {

namespace {

constexpr int SSH_MSG_USERAUTH_INFO_REQUEST = 60;
constexpr int AUTH_CANCELLED_BY_USER = 13;

// SSH_MSG_USERAUTH_INFO_RESPONSE; the responses are wiped once sent.
class InfoResponseMessage : public SshMessage {
  public:
    explicit InfoResponseMessage(std::vector<KeyboardInteractivePrompt> prompts)
        : prompts_(std::move(prompts)) {}
    // Writes the message number, the count and one string per prompt in the order received. A
    // prompt left unanswered still contributes an empty string, since the server pairs answers
    // with prompts by position.
    bool writeMessageIntoBuffer(ByteArrayWriter& buffer) override {
        buffer.write(61);
        buffer.writeInt(static_cast<std::int64_t>(prompts_.size()));
        for (const auto& p : prompts_) {
            buffer.writeBinaryString(p.response.bytes());
        }
        return true;
    }
    void messageSent() override {
        prompts_.clear();
        Log::debug("SSH_MSG_USERAUTH_INFO_RESPONSE sent");
    }
    const char* messageName() const override { return "InfoResponseMessage"; }

  private:
    std::vector<KeyboardInteractivePrompt> prompts_;
};

void readInfoRequest(ByteArrayReader& message, std::string& name, std::string& instruction,
                     std::vector<KeyboardInteractivePrompt>& prompts) {
    name = message.readString();
    instruction = message.readString();
    message.readString();  // language tag
    // The count comes from the server and sizes the reservation below, so it is held against the
    // bytes left first. With 12 bytes remaining, 12 / 5 allows at most 2 prompts.
    const std::int64_t count = message.readInt();
    // A prompt is at least a 4-byte length and a boolean.
    if (count < 0 || static_cast<std::uint64_t>(count) > message.available() / 5) {
        throw SshException("The server's keyboard-interactive request announces " +
                               std::to_string(count) + " prompts, more than the message holds",
                           SshException::PROTOCOL_VIOLATION);
    }
    prompts.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        KeyboardInteractivePrompt p;
        p.prompt = message.readString();
        p.echo = message.readBoolean();
        prompts.push_back(std::move(p));
    }
}

}  // namespace

// Answers one information request. The authenticator keeps the latest one, so a callback that
// answers later, from another thread, still finds it; it holds its prompts itself.
class InfoResponseCompletor : public KeyboardInteractivePromptCompletor {
  public:
    // The owner is held weakly because the authenticator keeps its latest completor in responder_;
    // a strong pointer back would form a cycle and neither would be freed.
    InfoResponseCompletor(std::weak_ptr<KeyboardInteractiveAuthenticator> owner,
                          std::shared_ptr<std::vector<KeyboardInteractivePrompt>> prompts)
        : owner_(std::move(owner)), prompts_(std::move(prompts)) {}

    void complete() override {
        // The flag is shared by complete() and refuse(): whichever comes first decides the round,
        // and later calls from any thread do nothing.
        if (used_.exchange(true)) {
            return;
        }
        auto owner = owner_.lock();
        auto transport = owner ? owner->transport_.lock() : nullptr;
        // When the authenticator or its connection is already gone there is nobody to answer, so
        // the call ends quietly.
        if (!transport) {
            return;
        }
        try {
            // The prompts are moved out here, so a callback must not read or change its prompt
            // vector after calling complete().
            transport->postMessage(std::make_shared<InfoResponseMessage>(std::move(*prompts_)));
        } catch (const std::exception& e) {
            Log::error("Error during showPrompts", e);
            owner->failure();
            transport->disconnect(AUTH_CANCELLED_BY_USER, "User cancelled auth.");
        }
    }
    void refuse() override {
        if (used_.exchange(true)) {
            return;
        }
        if (auto owner = owner_.lock()) {
            owner->giveUp();
        }
    }

  private:
    std::weak_ptr<KeyboardInteractiveAuthenticator> owner_;
    std::shared_ptr<std::vector<KeyboardInteractivePrompt>> prompts_;
    std::atomic<bool> used_{false};
};

KeyboardInteractiveAuthenticator::KeyboardInteractiveAuthenticator(
    std::shared_ptr<KeyboardInteractiveCallback> callback)
    : callback_(std::move(callback)) {
    if (!callback_) {
        throw IllegalArgumentException("A keyboard-interactive authenticator needs a callback");
    }
}

void KeyboardInteractiveAuthenticator::authenticate(AuthenticationTransport& transport,
                                                    const std::string& username) {
    // Kept weakly so that a waiting prompt does not hold the connection open. The transport must
    // be owned by a shared_ptr, or the later lock() yields nothing and requests go unanswered.
    transport_ = transport.weak_from_this();
    ByteArrayWriter data;
    data.writeString("");  // language tag
    data.writeString("");  // submethods
    transport.postMessage(std::make_shared<PreparedAuthenticationMessage>(
        username, "keyboard-interactive", data.toByteArray()));
}

// Returns false for a message number other than 60, having already consumed that byte from the
// reader; true means the request was taken over, even if its answer comes later.
bool KeyboardInteractiveAuthenticator::processMessage(ByteArrayReader& message) {
    if (message.read() != SSH_MSG_USERAUTH_INFO_REQUEST) {
        return false;
    }
    Log::debug("SSH_MSG_USERAUTH_INFO_REQUEST received");
    std::string name, instruction;
    auto prompts = std::make_shared<std::vector<KeyboardInteractivePrompt>>();
    // The prompt-count error passes through with its own text; other read errors mean the data ran
    // out and are reported as a protocol violation.
    try {
        readInfoRequest(message, name, instruction, *prompts);
    } catch (const SshException&) {
        throw;
    } catch (const std::exception&) {
        throw SshException("The server's keyboard-interactive request is truncated",
                           SshException::PROTOCOL_VIOLATION);
    }
    auto self = std::static_pointer_cast<KeyboardInteractiveAuthenticator>(shared_from_this());
    auto transport = transport_.lock();
    if (!transport) {
        return true;
    }
    auto completor = std::make_shared<InfoResponseCompletor>(self, prompts);
    {
        // Replacing the responder drops the reference to the previous round's completor.
        std::lock_guard lock(responderMutex_);
        responder_ = completor;
    }
    // The lambda may run after this function has returned, so it copies the strings and holds
    // strong references to the authenticator, the prompts and the completor.
    transport->runCallback([self, prompts, completor, name, instruction] {
        try {
            self->callback_->showPrompts(name, instruction, *prompts, *completor);
        } catch (const std::exception& e) {
            Log::error("Error during showPrompts", e);
            // An earlier failure cause is kept. The cause is stored before refuse(), so it is
            // already in place when the method gives up.
            if (!self->getFailureCause()) {
                self->setFailureCause(std::current_exception());
            }
            completor->refuse();
        }
    });
    return true;
}

PasswordOverKeyboardInteractiveCallback::PasswordOverKeyboardInteractiveCallback(
    std::shared_ptr<PasswordAuthenticator> password)
    : password_(std::move(password)) {}

void PasswordOverKeyboardInteractiveCallback::showPrompts(
    const std::string&, const std::string&, std::vector<KeyboardInteractivePrompt>& prompts,
    KeyboardInteractivePromptCompletor& completor) {
    // Hidden prompts are counted before the password is requested, so an excessive request fails
    // without bothering the user. The exception reaches the handler in processMessage(), which
    // records it as the failure cause and refuses the round.
    std::size_t secrets = 0;
    for (const auto& p : prompts) {
        secrets += p.echo ? 0 : 1;
    }
    const bool asksSecret = secrets > 0;
    if (secrets > MAX_PASSWORD_PROMPTS) {
        // Each answer is a copy of the password: a server may not ask for thousands.
        throw SshException("The server asks for the password " + std::to_string(secrets) +
                               " times in one keyboard-interactive request (at most " +
                               std::to_string(MAX_PASSWORD_PROMPTS) + " are answered)",
                           SshException::PROTOCOL_VIOLATION);
    }
    // Such a round leaves answered_ untouched, so an informational or echo-only round before the
    // real password prompt does not use up the single attempt.
    if (!asksSecret) {
        completor.complete();
        return;
    }
    if (answered_) {
        Log::debug("The server asks for the password again; keyboard-interactive fails");
        completor.refuse();
        return;
    }
    answered_ = true;
    for (auto& p : prompts) {
        if (p.echo) {
            continue;
        }
        // Asked once per hidden prompt. An empty result refuses the whole round, and responses
        // already filled in are not sent.
        auto password = password_->askPassword();
        if (!password) {
            completor.refuse();
            return;
        }
        p.response = std::move(*password);
    }
    completor.complete();
}

// The base class is initialized before the members, so the callback receives its copy of
// `password` before the member initializer moves the pointer away.
PasswordOverKeyboardInteractiveAuthenticator::PasswordOverKeyboardInteractiveAuthenticator(
    std::shared_ptr<PasswordAuthenticator> password, bool passwordFollows)
    : KeyboardInteractiveAuthenticator(
          std::make_shared<PasswordOverKeyboardInteractiveCallback>(password)),
      password_(std::move(password)),
      passwordFollows_(passwordFollows) {}

// Success completes the password authenticator in either setup. A failure is passed on only when
// no password method follows, and the cause is copied before done(false) so that it is there when
// the waiting caller wakes; a cause already set is kept.
void PasswordOverKeyboardInteractiveAuthenticator::done(bool success) {
    if (success) {
        password_->done(true);
    } else if (!passwordFollows_) {
        // The password's caller waits on the password: why this failed is its answer (a server
        // that asks for the password more often than is answered, say).
        if (auto cause = getFailureCause(); cause && !password_->getFailureCause()) {
            password_->setFailureCause(cause);
        }
        password_->done(false);
    }
    KeyboardInteractiveAuthenticator::done(success);
}

}  // namespace tarnwell::ssh
