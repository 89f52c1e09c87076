/*
 * Runs the password method of an SSH login: authenticate asks the prompt for a password and posts
 * one request with it, and done passes the outcome back to that prompt. The constructors and
 * promptOf reduce a fixed password or a function to the same prompt interface, so the rest of the
 * code has one source to ask.
 */
#include "ssh/client/PasswordAuthenticator.h"

#include "ssh/common/Log.h"

namespace tarnwell::ssh {

namespace {

class FunctionPrompt : public PasswordAuthenticator::PasswordPrompt {
  public:
    explicit FunctionPrompt(std::function<std::optional<SecureString>()> f) : f_(std::move(f)) {}
    // An empty function counts as no answer, which makes authenticate cancel the method.
    std::optional<SecureString> get() override { return f_ ? f_() : std::nullopt; }

  private:
    std::function<std::optional<SecureString>()> f_;
};

// The request carries the password only inside the transport's buffer; our copy is wiped
// once it has gone out.
class PasswordMessage : public AuthenticationMessage {
  public:
    PasswordMessage(std::string username, SecureString password)
        : AuthenticationMessage(std::move(username), "password"), password_(std::move(password)) {}
    void messageSent() override {
        password_.clear();
        AuthenticationMessage::messageSent();
    }

  protected:
    void writeMethodData(ByteArrayWriter& buffer) override {
        // False marks a plain login; true would announce a password change with a second password
        // following.
        buffer.writeBoolean(false);
        buffer.writeBinaryString(password_.bytes());
    }

  private:
    SecureString password_;
};

}  // namespace

PasswordAuthenticator::PasswordAuthenticator(std::shared_ptr<PasswordPrompt> prompt)
    : prompt_(std::move(prompt)) {}

PasswordAuthenticator::PasswordAuthenticator(SecureString password)
    : prompt_(promptOf([password]() -> std::optional<SecureString> { return password; })) {}

std::shared_ptr<PasswordAuthenticator::PasswordPrompt> PasswordAuthenticator::promptOf(
    std::function<std::optional<SecureString>()> supplier) {
    return std::make_shared<FunctionPrompt>(std::move(supplier));
}

std::optional<SecureString> PasswordAuthenticator::askPassword() {
    return prompt_ ? prompt_->get() : std::nullopt;
}

void PasswordAuthenticator::authenticate(AuthenticationTransport& transport,
                                         const std::string& username) {
    auto password = askPassword();
    if (!password) {
        cancel();
        return;
    }
    transport.postMessage(std::make_shared<PasswordMessage>(username, std::move(*password)));
}

bool PasswordAuthenticator::processMessage(ByteArrayReader& message) {
    // Looks at the first byte without reading it, so a message left to the caller by returning
    // false is still whole.
    if (message.available() < 1 || message.remaining()[0] != 60) {
        return false;
    }
    Log::info("The server asks for a new password, which this client cannot set; password "
              "authentication fails");
    giveUp();
    return true;
}

void PasswordAuthenticator::done(bool success) {
    // The local copy keeps the prompt alive and no member is touched after the base call, so the
    // prompt can be told even if that call releases this object.
    std::shared_ptr<PasswordPrompt> prompt = prompt_;
    SimpleClientAuthenticator::done(success);
    if (prompt) {
        prompt->completed(success);
    }
}

}  // namespace tarnwell::ssh
