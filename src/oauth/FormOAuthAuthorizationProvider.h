#pragma once

#include <span>
#include <string_view>

#include "oauth/OAuthAuthorizationProvider.h"
#include "platform/SecureBytes.h"

namespace tarnwell::oauth {

// The consent form whose password is the configured bearer token. The password is kept as its
// UTF-8 bytes in a buffer that is wiped when the provider goes.
class FormOAuthAuthorizationProvider : public OAuthAuthorizationProvider {
  public:
    // Throws `ssh::IllegalArgumentException` "OAuth form password cannot be blank" for an empty
    // or white-space-only password.
    explicit FormOAuthAuthorizationProvider(std::string_view password);

    // Whether the supplied password equals the configured one; the time taken depends only on
    // the configured password's length.
    bool passwordMatches(std::string_view supplied) const;

  private:
    platform::SecureBytes password_;
};

}  // namespace tarnwell::oauth
