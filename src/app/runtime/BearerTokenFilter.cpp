#include "app/runtime/BearerTokenFilter.h"
#include "app/core/TextUtils.h"

#include <openssl/crypto.h>

#include <cctype>

namespace tarnwell::app {

namespace {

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

std::optional<std::string> BearerTokenFilter::presentedToken(const httplib::Request& request) {
    if (!request.has_header("Authorization")) {
        return std::nullopt;
    }
    const std::string value = request.get_header_value("Authorization");
    if (value.size() < 7 ||
        !app::text::equalsIgnoreCase(std::string_view(value).substr(0, 7), "Bearer ")) {
        return std::nullopt;
    }
    return value.substr(7);
}

mcp::FilterResult BearerTokenFilter::doFilter(const httplib::Request& request,
                                              httplib::Response& response) const {
    if (app::text::equalsIgnoreCase(request.method, "OPTIONS")) {
        response.status = 204;
        response.set_header("Access-Control-Allow-Origin", "*");
        response.set_header("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
        response.set_header("Access-Control-Allow-Headers",
                            "Authorization, Content-Type, MCP-Protocol-Version, MCP-Session-Id, "
                            "Last-Event-ID");
        return mcp::FilterResult::Handled;
    }
    auto presented = presentedToken(request);
    if (presented && (constantTimeEquals(*presented, token_) ||
                      (oauth_ && oauth_->acceptsAccessToken(presented)))) {
        return mcp::FilterResult::Continue;
    }
    response.status = 401;
    std::string challenge = "Bearer";
    if (oauth_) {
        challenge += " resource_metadata=\"" + oauth_->protectedResourceMetadataUrl(request) + "\"";
    }
    response.set_header("WWW-Authenticate", challenge);
    response.set_header("Access-Control-Allow-Origin", "*");
    response.set_header("Access-Control-Expose-Headers", "WWW-Authenticate, MCP-Session-Id");
    response.set_content("Unauthorized", "text/plain;charset=UTF-8");
    return mcp::FilterResult::Handled;
}

}  // namespace tarnwell::app
