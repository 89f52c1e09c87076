#pragma once

namespace tarnwell::oauth {

// The consent step of the authorization server. The authorization flow's operations come with
// the OAuth endpoints, which complete the interface in place.
class OAuthAuthorizationProvider {
  public:
    virtual ~OAuthAuthorizationProvider() = default;
    virtual void close() {}
};

}  // namespace tarnwell::oauth
