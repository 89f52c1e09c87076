/*
 * Decides whether a request may reach the MCP endpoint. OPTIONS is answered here, a request with
 * an accepted token goes on, and the rest end with a 401. Nothing in the object changes between
 * construction and destruction, so doFilter takes no lock.
 */
#include "app/runtime/BearerTokenFilter.h"
#include "app/core/TextUtils.h"

#include <openssl/crypto.h>

#include <cctype>

namespace tarnwell::app {

namespace {

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much of
// a guess was right. The sizes must match first, because it reads a.size() bytes from both.
bool constantTimeEquals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

BearerTokenFilter::BearerTokenFilter(std::string token,
                                     std::shared_ptr<oauth::McpOAuthServlet> oauth)
    : token_(std::move(token)), oauth_(std::move(oauth)) {}

BearerTokenFilter::~BearerTokenFilter() {
    OPENSSL_cleanse(token_.data(), token_.size());
}

std::optional<std::string> BearerTokenFilter::presentedToken(const mcp::HttpRequest& request) {
    const auto value = request.headers.get("Authorization");
    // "bearer abc" yields "abc"; exactly "Bearer " yields an empty token, not nullopt.
    if (!value || value->size() < 7 ||
        !app::text::equalsIgnoreCase(value->substr(0, 7), "Bearer ")) {
        return std::nullopt;
    }
    return std::string(value->substr(7));
}

mcp::FilterResult BearerTokenFilter::doFilter(const mcp::HttpRequest& request,
                                              mcp::HttpResponse& response) const {
    // Comes before the token check because browsers send a CORS preflight without the
    // Authorization header.
    if (app::text::equalsIgnoreCase(request.method, "OPTIONS")) {
        response.status = 204;
        response.setHeader("Access-Control-Allow-Origin", "*");
        response.setHeader("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
        response.setHeader("Access-Control-Allow-Headers",
                           "Authorization, Content-Type, MCP-Protocol-Version, MCP-Session-Id, "
                           "Last-Event-ID");
        return mcp::FilterResult::Handled;
    }
    auto presented = presentedToken(request);
    const bool accepted = presented && (constantTimeEquals(*presented, token_) ||
                                        (oauth_ && oauth_->acceptsAccessToken(presented)));
    // Both outcomes pass here, so the copied token is wiped whether or not it was accepted.
    if (presented)
        OPENSSL_cleanse(presented->data(), presented->size());
    if (accepted)
        return mcp::FilterResult::Continue;
    response.status = 401;
    std::string challenge = "Bearer";
    if (oauth_) {
        challenge += " resource_metadata=\"" + oauth_->protectedResourceMetadataUrl(request) + "\"";
    }
    response.setHeader("WWW-Authenticate", challenge);
    response.setHeader("Access-Control-Allow-Origin", "*");
    response.setHeader("Access-Control-Expose-Headers", "WWW-Authenticate, MCP-Session-Id");
    response.setContent("Unauthorized", "text/plain;charset=UTF-8");
    return mcp::FilterResult::Handled;
}

}  // namespace tarnwell::app
