#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "oauth/OAuthAuthorizationProvider.h"
#include "platform/SecureBytes.h"

namespace tarnwell::oauth {

// The consent form whose password is the configured bearer token. The password is kept as its
// UTF-8 bytes in a buffer that is wiped when the provider goes. Holds no per-transaction state
// (the flow carries it); safe on any number of threads.
class FormOAuthAuthorizationProvider : public OAuthAuthorizationProvider {
  public:
    // Wrong passwords after which a transaction ends as refused.
    static constexpr int MAX_FAILED_PASSWORDS = 5;

    // Throws `ssh::IllegalArgumentException` "OAuth form password cannot be blank" for an empty
    // or white-space-only password.
    explicit FormOAuthAuthorizationProvider(std::string_view password);

    void beginAuthorization(OAuthAuthorizationFlow& flow) override;
    // "reject" refuses without a password; otherwise a wrong or missing password shows the page
    // with an alert, the right one with "allow" approves for "mcp-user".
    void continueAuthorization(OAuthAuthorizationFlow& flow) override;

    // Whether the supplied password equals the configured one; the time taken depends only on
    // the configured password's length.
    bool passwordMatches(std::string_view supplied) const;

    // The consent page (status 200): the client's name, marked as its own claim, and the origin of
    // the redirect URI the code goes to; with the error text as an alert when given.
    static void writeForm(OAuthAuthorizationFlow& flow, mcp::HttpResponse& response,
                          const std::optional<std::string>& error);
    // "&", "<", ">", '"' and "'" as HTML character references.
    static std::string escape(std::string_view text);

  private:
    platform::SecureBytes password_;
};

}  // namespace tarnwell::oauth
