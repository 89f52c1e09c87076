#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "mcp/HttpMessage.h"

namespace tarnwell::oauth {

// The checked content of one authorization request; value semantics.
struct OAuthAuthorizationRequest {
    std::string clientId;
    std::string clientName;
    std::string redirectUri;  // one of the client's registered URIs, as the request sent it
    std::set<std::string> scopes;
    std::optional<std::string> state;
    std::string resource;  // the requested indicator, or the MCP endpoint's own

    bool operator==(const OAuthAuthorizationRequest&) const = default;
};

// One pending transaction and one HTTP exchange, as the servlet hands them to the consent step.
// Lives for the length of that exchange only.
class OAuthAuthorizationFlow {
  public:
    virtual ~OAuthAuthorizationFlow() = default;

    virtual const OAuthAuthorizationRequest& authorizationRequest() const = 0;
    // Where the consent step sends the browser back: the base URL,
    // "/oauth/provider/callback?transaction_id=" and the transaction's identifier.
    virtual std::string callbackUri() const = 0;
    // The redirect URI's origin, shown on the consent page and used for its form-action (the
    // redirect after the post must be allowed too): "scheme://host[:port]", or "scheme:" for a
    // URI without a host.
    virtual std::string redirectOrigin() const = 0;

    virtual const mcp::HttpRequest& request() const = 0;
    virtual mcp::HttpResponse& response() = 0;
    // A request parameter from the query string, else from a form-encoded body.
    virtual std::optional<std::string> parameter(std::string_view name) const = 0;

    // Ends the transaction with an authorization code for the subject and redirects to the
    // client; a transaction that is no longer pending answers 400 instead.
    virtual void approve(const std::string& subject) = 0;
    // Ends the transaction and redirects to the client with "access_denied" and the message.
    virtual void deny(const std::string& message) = 0;
    // Counts one more wrong password on this transaction; returns the count so far.
    virtual int recordFailedPassword() = 0;
};

// The consent step of the authorization server. Called on many worker threads at once.
class OAuthAuthorizationProvider {
  public:
    virtual ~OAuthAuthorizationProvider() = default;
    // A new transaction has passed its checks: start the user's consent.
    virtual void beginAuthorization(OAuthAuthorizationFlow& flow) = 0;
    // A request came back to the callback URI of a pending, unexpired transaction.
    virtual void continueAuthorization(OAuthAuthorizationFlow& flow) = 0;
    virtual void close() {}
};

}  // namespace tarnwell::oauth
