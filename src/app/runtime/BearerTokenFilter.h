#pragma once

#include <memory>
#include <optional>
#include <string>

#include "mcp/HttpMessage.h"
#include "oauth/McpOAuthServlet.h"

namespace tarnwell::app {

// Guards the MCP endpoint when a bearer token is configured: answers CORS preflights, passes a
// request that presents the token (or an access token the OAuth server issued) as a bearer
// token, and answers everything else with 401 pointing at the protected-resource metadata.
// Stateless beyond its two fixed values; called on many worker threads at once.
class BearerTokenFilter {
  public:
    BearerTokenFilter(std::string token, std::shared_ptr<oauth::McpOAuthServlet> oauth);
    ~BearerTokenFilter();

    mcp::FilterResult doFilter(const mcp::HttpRequest& request, mcp::HttpResponse& response) const;

    // The token after a "Bearer " prefix (compared ignoring case), neither trimmed nor decoded.
    static std::optional<std::string> presentedToken(const mcp::HttpRequest& request);

  private:
    std::string token_;
    std::shared_ptr<oauth::McpOAuthServlet> oauth_;
};

}  // namespace tarnwell::app
