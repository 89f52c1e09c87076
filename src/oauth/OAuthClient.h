#pragma once

#include <set>
#include <string>

namespace tarnwell::oauth {

// A registered public OAuth client; value semantics.
struct OAuthClient {
    std::string clientId;
    std::string clientName;
    std::set<std::string> redirectUris;  // never empty

    bool operator==(const OAuthClient&) const = default;
};

}  // namespace tarnwell::oauth
