#include "oauth/McpOAuthServlet.h"
#include "app/core/TextUtils.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "oauth/Uri.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::oauth {

namespace {

std::optional<std::string> header(const httplib::Request& request, const char* name) {
    if (!request.has_header(name)) {
        return std::nullopt;
    }
    return request.get_header_value(name);
}

}  // namespace

std::optional<std::string> McpOAuthServlet::firstValue(const std::optional<std::string>& value) {
    if (!value || app::text::trim(*value).empty()) {
        return std::nullopt;
    }
    auto comma = value->find(',');
    return app::text::trim(comma == std::string::npos ? std::string_view(*value)
                                                      : std::string_view(*value).substr(0, comma));
}

std::optional<std::string> McpOAuthServlet::normalizeIssuer(
    const std::optional<std::string>& issuer) {
    if (!issuer) {
        return std::nullopt;
    }
    std::string text = app::text::trim(*issuer);
    if (text.empty()) {
        return std::nullopt;
    }
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    Uri uri = Uri::parse(text);
    if (!uri.scheme || uri.query || uri.fragment) {
        throw ssh::IllegalArgumentException(
            std::string("OAuth issuer must be an absolute URL without query or fragment"));
    }
    std::string scheme = app::text::asciiLower(*uri.scheme);
    if ((scheme != "http" && scheme != "https") || !uri.host || uri.userInfo) {
        throw ssh::IllegalArgumentException(
            std::string("OAuth issuer must be an absolute HTTP(S) URL with a host"));
    }
    return text;
}

McpOAuthServlet::McpOAuthServlet(std::string endpointPath, const std::optional<std::string>& issuer,
                                 std::shared_ptr<OAuthAuthorizationProvider> provider,
                                 std::shared_ptr<const JsonMapper> jsonMapper,
                                 const std::optional<std::filesystem::path>& oauthStateDirectory)
    : endpointPath_(std::move(endpointPath)),
      issuer_(normalizeIssuer(issuer)),
      provider_(std::move(provider)),
      jsonMapper_(std::move(jsonMapper)) {
    if (!provider_) {
        throw ssh::IllegalArgumentException(std::string("provider"));
    }
    if (!jsonMapper_) {
        throw ssh::IllegalArgumentException(std::string("jsonMapper"));
    }
    if (!oauthStateDirectory) {
        throw ssh::IllegalArgumentException(std::string("oauthStateDirectory"));
    }
    clientStore_ = std::make_unique<OAuthClientStore>(*oauthStateDirectory / "oauth-clients.json",
                                                      jsonMapper_);
    try {
        for (auto& [id, client] : clientStore_->load()) {
            clients_.emplace(id, std::move(client));
        }
    } catch (...) {
        throw ssh::IOException(
            "Unable to load persistent OAuth clients from " + oauthStateDirectory->string(),
            std::current_exception());
    }
}

void McpOAuthServlet::service(const httplib::Request&, httplib::Response& response) {
    // No OAuth endpoint is served yet.
    response.status = 404;
    response.set_content("Not Found", "text/plain;charset=UTF-8");
}

bool McpOAuthServlet::acceptsAccessToken(const std::optional<std::string>& token) const {
    if (!token) {
        return false;
    }
    std::lock_guard lock(tablesMutex_);
    bool found = false;
    for (const auto& issued : accessTokens_) {
        if (issued.size() == token->size() &&
            CRYPTO_memcmp(issued.data(), token->data(), issued.size()) == 0) {
            found = true;
        }
    }
    return found;
}

std::string McpOAuthServlet::requestOrigin(const httplib::Request& request) {
    auto proto = firstValue(header(request, "X-Forwarded-Proto"));
    auto host = firstValue(header(request, "X-Forwarded-Host"));
    if (proto && host) {
        return *proto + "://" + *host;
    }
    // The embedded server speaks plain HTTP only.
    std::string scheme = "http";
    int defaultPort = 80;
    std::string serverName;
    int serverPort = defaultPort;
    if (auto hostHeader = header(request, "Host");
        hostHeader && !app::text::trim(*hostHeader).empty()) {
        std::string h = app::text::trim(*hostHeader);
        std::size_t colon = std::string::npos;
        if (!h.empty() && h.front() == '[') {
            auto close = h.find(']');
            if (close != std::string::npos && close + 1 < h.size() && h[close + 1] == ':') {
                colon = close + 1;
            }
        } else {
            colon = h.rfind(':');
        }
        if (colon != std::string::npos) {
            serverName = h.substr(0, colon);
            std::string digits = h.substr(colon + 1);
            bool numeric = !digits.empty() && digits.size() <= 5 &&
                           std::all_of(digits.begin(), digits.end(), [](char c) {
                               return std::isdigit(static_cast<unsigned char>(c));
                           });
            serverPort = numeric ? std::stoi(digits) : defaultPort;
        } else {
            serverName = h;
        }
    } else {
        serverName = request.local_addr;
        if (serverName.find(':') != std::string::npos) {
            serverName = "[" + serverName + "]";
        }
        serverPort = request.local_port;
    }
    std::string origin = scheme + "://" + serverName;
    if (serverPort != defaultPort) {
        origin += ":" + std::to_string(serverPort);
    }
    return origin;
}

std::string McpOAuthServlet::baseUrl(const httplib::Request& request) const {
    return issuer_ ? *issuer_ : requestOrigin(request);
}

std::string McpOAuthServlet::protectedResourceMetadataUrl(const httplib::Request& request) const {
    std::string url = baseUrl(request) + "/.well-known/oauth-protected-resource";
    if (endpointPath_ != "/") {
        url += endpointPath_;
    }
    return url;
}

std::size_t McpOAuthServlet::clientCount() const {
    std::lock_guard lock(tablesMutex_);
    return clients_.size();
}

}  // namespace tarnwell::oauth
