#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <httplib.h>

#include "oauth/JsonMapper.h"
#include "oauth/OAuthAuthorizationProvider.h"
#include "oauth/OAuthClient.h"
#include "oauth/OAuthClientStore.h"

namespace tarnwell::oauth {

// The HTTP face of the OAuth authorization server beside the MCP endpoint, mounted under
// "/oauth/*" and "/.well-known/*". Construction checks the issuer and loads the registered
// clients; either failure stops the start of the HTTP transport.
//
// So far the endpoints themselves answer 404 and no access token is issued; authorization,
// registration, metadata and tokens complete the class in place.
class McpOAuthServlet {
  public:
    // Throws `ssh::IllegalArgumentException` for an invalid issuer or a missing argument
    // ("provider", "jsonMapper", "oauthStateDirectory"), and `ssh::IOException`
    // "Unable to load persistent OAuth clients from <state directory>" when the client file
    // exists but cannot be read or parsed.
    McpOAuthServlet(std::string endpointPath, const std::optional<std::string>& issuer,
                    std::shared_ptr<OAuthAuthorizationProvider> provider,
                    std::shared_ptr<const JsonMapper> jsonMapper,
                    const std::optional<std::filesystem::path>& oauthStateDirectory);

    // Every request under the two mounts.
    void service(const httplib::Request& request, httplib::Response& response);

    // Whether the token is an access token this server issued since the process started.
    bool acceptsAccessToken(const std::optional<std::string>& token) const;

    // The base URL, "/.well-known/oauth-protected-resource" and the endpoint path (nothing for
    // an endpoint of "/").
    std::string protectedResourceMetadataUrl(const httplib::Request& request) const;

    // The configured issuer, else the request's origin.
    std::string baseUrl(const httplib::Request& request) const;

    // X-Forwarded-Proto "://" X-Forwarded-Host when both are there, else the request's scheme,
    // "://", server name and a non-default port.
    static std::string requestOrigin(const httplib::Request& request);
    // The text before the first comma, trimmed; none for an absent or blank value.
    static std::optional<std::string> firstValue(const std::optional<std::string>& value);
    // Trimmed, trailing "/" removed; none when blank. Throws for an issuer that is not an
    // absolute http(s) URL with a host and without query, fragment or user information.
    static std::optional<std::string> normalizeIssuer(const std::optional<std::string>& issuer);

    const std::string& endpointPath() const { return endpointPath_; }
    const std::optional<std::string>& issuer() const { return issuer_; }
    std::size_t clientCount() const;

  private:
    std::string endpointPath_;
    std::optional<std::string> issuer_;
    std::shared_ptr<OAuthAuthorizationProvider> provider_;
    std::shared_ptr<const JsonMapper> jsonMapper_;
    std::unique_ptr<OAuthClientStore> clientStore_;

    mutable std::mutex tablesMutex_;
    std::unordered_map<std::string, OAuthClient> clients_;
    std::vector<std::string> accessTokens_;
};

}  // namespace tarnwell::oauth
