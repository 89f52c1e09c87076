#pragma once

#include <set>
#include <string>

namespace tarnwell::oauth {

// A registered public OAuth client; value semantics.
struct OAuthClient {
    std::string clientId;
    std::string clientName;
    std::set<std::string> redirectUris;  // never empty
    // Approved for an authorization at least once. Registration is open to anyone, so a full
    // registry makes room by dropping clients nobody ever approved; approved ones are kept.
    bool authorized = false;

    bool operator==(const OAuthClient&) const = default;
};

}  // namespace tarnwell::oauth
