/*
 * Serves an OAuth authorization server for public clients: metadata, registration, authorization
 * with a consent step, and the exchange of codes for tokens. service wraps each request in an
 * Exchange and routes it by method and path. A registered client starts a transaction, the
 * provider decides it through a Flow, approval turns it into a code, and the token endpoint turns
 * the code into an access token. The tables in between are shared by all requests under
 * tablesMutex_; persistMutex_ orders the writes of the client file and is taken before
 * tablesMutex_ where both are needed.
 */
#include "oauth/McpOAuthServlet.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "app/core/TextUtils.h"
#include "oauth/FormEncoding.h"
#include "oauth/Uri.h"
#include "ssh/common/Base64.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::oauth {

namespace {

constexpr std::string_view AUTHORIZATION_SERVER_METADATA =
    "/.well-known/oauth-authorization-server";
// Matched as a prefix, because the metadata URL handed out has the endpoint path appended.
constexpr std::string_view PROTECTED_RESOURCE_METADATA = "/.well-known/oauth-protected-resource";
constexpr std::string_view AUTHORIZE = "/oauth/authorize";
// Serves both a visit of the page by GET and the submitted form by POST, and is the one path
// answered without CORS headers.
constexpr std::string_view CALLBACK = "/oauth/provider/callback";
constexpr std::string_view REGISTER = "/oauth/register";
constexpr std::string_view TOKEN = "/oauth/token";
constexpr const char* SERVICE_DOCUMENTATION =
    "https://modelcontextprotocol.io/specification/2025-11-25/basic/authorization";
constexpr const char* INVALID_REDIRECT_URIS =
    "redirect_uris must contain absolute URIs without fragments";

// Base64 with "-" and "_" in place of "+" and "/" and without padding: 24 bytes give 32
// characters, and 32 bytes give 44 less one "=", so 43.
std::string base64Url(const unsigned char* data, std::size_t n) {
    std::string text = ssh::Base64::encodeBytes(std::span<const std::uint8_t>(data, n));
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    for (auto& c : text) {
        if (c == '+') {
            c = '-';
        } else if (c == '/') {
            c = '_';
        }
    }
    return text;
}

// Returns the 32 raw digest bytes, not hex. They may contain zero bytes, so the result must be
// handled by its length and not as a C string.
std::string sha256(std::string_view text) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    if (SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data()) ==
        nullptr) {
        throw ssh::IllegalStateException(std::string("SHA-256 is unavailable"));
    }
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Unequal lengths return at once, which is also what keeps the comparison from reading past the
// shorter text.
bool constantTimeEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isBase64UrlChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// The lower bound of 43 is the length of an unpadded base64url SHA-256 digest.
bool isValidCodeChallenge(std::string_view challenge) {
    return challenge.size() >= 43 && challenge.size() <= 128 &&
           std::all_of(challenge.begin(), challenge.end(), isBase64UrlChar);
}

// Absent, blank and malformed values all give nothing, so callers need a single test and no
// exception handling.
std::optional<Uri> parseUri(const std::optional<std::string>& value) {
    if (!value || app::text::isBlank(*value)) {
        return std::nullopt;
    }
    try {
        return Uri::parse(*value);
    } catch (const ssh::Exception&) {
        return std::nullopt;
    }
}

// UTF-8 code points; a byte that continues a sequence does not start a character.
std::size_t characterCount(std::string_view text) {
    // The mask keeps the top two bits, which are 10 in a continuation byte: a character stored as
    // C3 A9 counts once, for C3.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Compares text and resolves nothing, so another name that points to the same machine is not
// accepted. The IPv6 form is expected with its brackets.
bool isLoopbackHost(const std::optional<std::string>& host) {
    return host && (app::text::equalsIgnoreCase(*host, "localhost") || *host == "127.0.0.1" ||
                    *host == "[::1]");
}

// Registration's refusals. http is limited to loopback hosts (RFC 8252 section 7.3): a code
// sent over plain HTTP to any other host can be read on the way.
std::optional<std::string> invalidRedirectUri(const Uri& uri) {
    // A fragment is refused because redirect appends its parameters at the very end of the URI,
    // where they would become part of the fragment.
    if (!uri.scheme || uri.fragment || uri.userInfo) {
        return INVALID_REDIRECT_URIS;
    }
    const std::string scheme = app::text::asciiLower(*uri.scheme);
    // Consent ends in a redirect to this URI, and a browser would run or open these schemes itself
    // instead of passing the code to a client.
    if (scheme == "javascript" || scheme == "data" || scheme == "file" || scheme == "blob") {
        return INVALID_REDIRECT_URIS;
    }
    if (scheme == "http" || scheme == "https") {
        if (!uri.host) {
            return INVALID_REDIRECT_URIS;
        }
        if (scheme == "http" && !isLoopbackHost(uri.host)) {
            return std::string(
                "redirect_uris may use http only with a loopback host (localhost, 127.0.0.1 or "
                "[::1])");
        }
        return std::nullopt;
    }
    // Any other scheme, such as an application's own, passes when it is hierarchical and has a
    // host or a path.
    if (uri.isOpaque() || (!uri.host && uri.path.empty())) {
        return INVALID_REDIRECT_URIS;
    }
    return std::nullopt;
}

// Memory a pending transaction holds: its texts, a set node per scope, the table's node and the
// shared block, rounded up.
std::size_t transactionCost(const std::string& id, const OAuthAuthorizationRequest& request,
                            const std::string& challenge) {
    // An id of 32 characters and a challenge of 43 bring the fixed 512 to 587 before the client's
    // texts are added; a scope "mcp" adds 64 + 3 = 67.
    std::size_t bytes = 512 + id.size() + challenge.size() + request.clientId.size() +
                        request.clientName.size() + request.redirectUri.size() +
                        request.resource.size() + (request.state ? request.state->size() : 0);
    for (const auto& scope : request.scopes) {
        bytes += 64 + scope.size();
    }
    return bytes;
}

bool isFormBody(const mcp::HttpRequest& request) {
    auto type = request.headers.get("Content-Type");
    if (!type) {
        return false;
    }
    std::string value = app::text::asciiLower(app::text::trim(*type));
    // A prefix test, so a parameter such as "; charset=UTF-8" after the media type does not
    // matter.
    return value.rfind("application/x-www-form-urlencoded", 0) == 0;
}

}  // namespace

// One request and its answer, with the parameters read once and whether the answer carries
// CORS headers (the consent callback's never do: a cross-origin script must not be able to
// read whether a password guess was right).
class McpOAuthServlet::Exchange {
  public:
    // Query parameters are put before those of a form body, and lookups take the first match, so
    // the query wins when a name occurs in both. A JSON body is not parsed here; registration
    // reads it itself.
    Exchange(const mcp::HttpRequest& request, mcp::HttpResponse& response)
        : request(request), response(response) {
        cors = request.path != CALLBACK;
        params = form::parse(request.query);
        if (app::text::equalsIgnoreCase(request.method, "POST") && isFormBody(request)) {
            auto body = form::parse(request.body);
            params.insert(params.end(), std::make_move_iterator(body.begin()),
                          std::make_move_iterator(body.end()));
        }
    }
    // The values may include a password, a code or a verifier, so their memory is overwritten
    // before it is released.
    ~Exchange() {
        for (auto& [name, value] : params) {
            OPENSSL_cleanse(value.data(), value.size());
        }
    }
    // Returns a copy, which stays usable after the parameters are wiped.
    std::optional<std::string> param(std::string_view name) const {
        return form::first(params, name);
    }
    void addCorsHeaders() {
        if (!cors) {
            return;
        }
        response.setHeader("Access-Control-Allow-Origin", "*");
        response.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        response.setHeader("Access-Control-Allow-Headers",
                           "Content-Type, Authorization, MCP-Protocol-Version");
        response.setHeader("Access-Control-Expose-Headers", "WWW-Authenticate, Location");
    }

    // Only references are held, so the request and the response must outlive the exchange.
    const mcp::HttpRequest& request;
    mcp::HttpResponse& response;
    bool cors = true;
    std::vector<std::pair<std::string, std::string>> params;
};

// What a provider sees of one request: it reads the transaction and the parameters here and ends
// the transaction through approve or deny. It shares ownership of the transaction, so the data
// stays valid after the table has dropped its entry.
class McpOAuthServlet::Flow : public OAuthAuthorizationFlow {
  public:
    Flow(McpOAuthServlet& servlet, std::shared_ptr<Transaction> transaction, Exchange& exchange)
        : servlet_(servlet), transaction_(std::move(transaction)), exchange_(exchange) {}

    const OAuthAuthorizationRequest& authorizationRequest() const override {
        return transaction_->authorization;
    }
    std::string callbackUri() const override {
        // The id is form-encoded because it becomes a query value, which Exchange decodes again
        // when the form comes back.
        return servlet_.baseUrl(exchange_.request) + std::string(CALLBACK) +
               "?transaction_id=" + form::encode(transaction_->id);
    }
    // Scheme, host and explicit port without path or query. A URI without a host gives just the
    // scheme and a colon, and one that cannot be parsed gives an empty text, which the consent
    // page handles itself.
    std::string redirectOrigin() const override {
        auto uri = parseUri(transaction_->authorization.redirectUri);
        if (!uri || !uri->scheme) {
            return std::string();
        }
        if (!uri->host) {
            return *uri->scheme + ":";
        }
        return *uri->scheme + "://" + *uri->host + (uri->port ? ":" + *uri->port : "");
    }
    const mcp::HttpRequest& request() const override { return exchange_.request; }
    mcp::HttpResponse& response() override { return exchange_.response; }
    std::optional<std::string> parameter(std::string_view name) const override {
        return exchange_.param(name);
    }
    void approve(const std::string& subject) override {
        servlet_.complete(transaction_, subject, exchange_);
    }
    void deny(const std::string& message) override {
        servlet_.deny(transaction_, message, exchange_);
    }
    // Returns the count including this try. It is kept in the transaction, so tries add up over
    // separate requests.
    int recordFailedPassword() override { return ++transaction_->failedPasswords; }

  private:
    McpOAuthServlet& servlet_;
    std::shared_ptr<Transaction> transaction_;
    Exchange& exchange_;
};

// Takes the first entry of a comma-separated header value: "https, http" gives "https". Absent and
// blank values give nothing.
std::optional<std::string> McpOAuthServlet::firstValue(const std::optional<std::string>& value) {
    if (!value || app::text::isBlank(*value)) {
        return std::nullopt;
    }
    auto comma = value->find(',');
    return app::text::trim(comma == std::string::npos ? std::string_view(*value)
                                                      : std::string_view(*value).substr(0, comma));
}

// An absent or blank issuer gives nothing, and the base URL is then derived from each request. An
// unusable issuer throws, which makes construction fail instead of publishing bad metadata.
std::optional<std::string> McpOAuthServlet::normalizeIssuer(
    const std::optional<std::string>& issuer) {
    if (!issuer) {
        return std::nullopt;
    }
    std::string text = app::text::trim(*issuer);
    if (text.empty()) {
        return std::nullopt;
    }
    // The served paths begin with "/", so a slash left here would be doubled in every URL built
    // from the issuer.
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    Uri uri = Uri::parse(text);
    if (!uri.scheme || uri.query || uri.fragment) {
        throw ssh::IllegalArgumentException(
            std::string("OAuth issuer must be an absolute URL without query or fragment"));
    }
    std::string scheme = app::text::asciiLower(*uri.scheme);
    // The scheme is compared in lower case, but the returned text keeps the spelling that was
    // configured.
    if ((scheme != "http" && scheme != "https") || !uri.host || uri.userInfo) {
        throw ssh::IllegalArgumentException(
            std::string("OAuth issuer must be an absolute HTTP(S) URL with a host"));
    }
    return text;
}

// The issuer is normalised in the initialiser list, so a bad one throws before the client file is
// touched. Expiry times are set and tested through clock_, so both sides use the same time source.
McpOAuthServlet::McpOAuthServlet(std::string endpointPath, const std::optional<std::string>& issuer,
                                 std::shared_ptr<OAuthAuthorizationProvider> provider,
                                 std::shared_ptr<const JsonMapper> jsonMapper,
                                 const std::optional<std::filesystem::path>& oauthStateDirectory)
    : endpointPath_(std::move(endpointPath)),
      issuer_(normalizeIssuer(issuer)),
      provider_(std::move(provider)),
      jsonMapper_(std::move(jsonMapper)),
      clock_([] { return std::chrono::system_clock::now(); }) {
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
        // The file lists the clients oldest first; a file of older builds, in no particular
        // order, counts as older than every registration made from now on.
        for (auto& [id, client] : clientStore_->load()) {
            // Without an explicit age each client gets the next number, so the order of the file
            // becomes the order of age. The lock is not needed yet, since no other thread can have
            // the object during construction.
            addClientLocked(std::move(client));
        }
    } catch (...) {
        // Fails construction and keeps the original exception as the cause. Going on with an empty
        // table would let the next save replace the stored clients.
        throw ssh::IOException(
            "Unable to load persistent OAuth clients from " + oauthStateDirectory->string(),
            std::current_exception());
    }
}

McpOAuthServlet::~McpOAuthServlet() = default;

// Entry point for a request. The Exchange lives on this stack frame, so its parameters are wiped
// on every way out, including an exception.
void McpOAuthServlet::service(const mcp::HttpRequest& request, mcp::HttpResponse& response) {
    Exchange exchange(request, response);
    const std::string& method = request.method;
    try {
        if (method == "GET" || method == "HEAD") {
            doGet(exchange);
            if (method == "HEAD") {
                // HEAD runs the complete GET handling and then drops the body, so status and
                // headers are those of the GET.
                response.body.clear();
            }
        } else if (method == "POST") {
            doPost(exchange);
        } else if (method == "OPTIONS") {
            doOptions(exchange);
        } else {
            response.status = 405;
            response.setHeader("Allow", "GET, HEAD, POST, OPTIONS");
            response.setContent("Method Not Allowed", "text/plain;charset=UTF-8");
        }
    } catch (const std::exception&) {
        // An internal fault (random generator, digest) ends this request only.
        response = mcp::HttpResponse{};
        // The response was replaced just before, so headers or content set before the failure do
        // not leak into this answer. The exception's text is not sent to the client.
        response.status = 500;
        response.setHeader("Cache-Control", "no-store");
        response.setContent("server_error", "text/plain;charset=UTF-8");
    }
}

// The protected-resource path matches by prefix, with or without the endpoint path behind it; the
// other paths must match exactly.
void McpOAuthServlet::doGet(Exchange& exchange) {
    const std::string& path = exchange.request.path;
    if (path == AUTHORIZATION_SERVER_METADATA ||
        std::string_view(path).starts_with(PROTECTED_RESOURCE_METADATA)) {
        serveMetadata(exchange);
    } else if (path == AUTHORIZE) {
        beginAuthorization(exchange);
    } else if (path == CALLBACK) {
        continueAuthorization(exchange);
    } else {
        notFound(exchange);
    }
}

void McpOAuthServlet::doPost(Exchange& exchange) {
    const std::string& path = exchange.request.path;
    if (path == REGISTER) {
        registerClient(exchange);
    } else if (path == TOKEN) {
        exchangeToken(exchange);
    } else if (path == CALLBACK) {
        continueAuthorization(exchange);
    } else {
        notFound(exchange);
    }
}

// Answers a preflight for any path without checking that it exists. For the callback
// addCorsHeaders does nothing, so the browser gets no permission there.
void McpOAuthServlet::doOptions(Exchange& exchange) {
    exchange.addCorsHeaders();
    exchange.response.status = 204;
    exchange.response.setHeader("Access-Control-Max-Age", "600");
    exchange.response.body.clear();
}

void McpOAuthServlet::notFound(Exchange& exchange) {
    exchange.response.status = 404;
    exchange.response.setContent("Not Found", "text/plain;charset=UTF-8");
}

// --- helpers -------------------------------------------------------------------------------

std::string McpOAuthServlet::requestOrigin(const mcp::HttpRequest& request) {
    auto header = [&](std::string_view name) -> std::optional<std::string> {
        auto value = request.headers.get(name);
        return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
    };
    auto proto = firstValue(header("X-Forwarded-Proto"));
    auto host = firstValue(header("X-Forwarded-Host"));
    // Both forwarded headers are needed. If one is missing the pair is ignored and the Host header
    // decides.
    if (proto && host) {
        return *proto + "://" + *host;
    }
    // The embedded server speaks plain HTTP only; the server name and port are the Host
    // header's, as a servlet container reports them.
    std::string serverName = "localhost";
    int serverPort = 80;
    if (auto hostHeader = header("Host"); hostHeader && !app::text::isBlank(*hostHeader)) {
        std::string h = app::text::trim(*hostHeader);
        std::size_t colon = std::string::npos;
        // An IPv6 literal contains colons of its own, so only one directly after the bracket
        // starts a port: "[::1]:8443" splits at index 5. Without a port colon stays npos and the
        // whole text is the name.
        if (h.front() == '[') {
            auto close = h.find(']');
            if (close != std::string::npos && close + 1 < h.size() && h[close + 1] == ':') {
                colon = close + 1;
            }
        } else {
            colon = h.rfind(':');
        }
        serverName = h.substr(0, colon);
        if (colon != std::string::npos) {
            std::string digits = h.substr(colon + 1);
            // At most five digits keep std::stoi within the range of int. An empty or non-numeric
            // port falls back to 80.
            bool numeric = !digits.empty() && digits.size() <= 5 &&
                           std::all_of(digits.begin(), digits.end(), [](char c) {
                               return std::isdigit(static_cast<unsigned char>(c));
                           });
            serverPort = numeric ? std::stoi(digits) : 80;
        }
    }
    std::string origin = "http://" + serverName;
    // Port 80 is the default for http and is left out, so "localhost:80" and "localhost" give the
    // same origin.
    if (serverPort != 80) {
        origin += ":" + std::to_string(serverPort);
    }
    return origin;
}

// A configured issuer fixes the URLs for all requests. Without one they follow the address that
// the client used.
std::string McpOAuthServlet::baseUrl(const mcp::HttpRequest& request) const {
    return issuer_ ? *issuer_ : requestOrigin(request);
}

std::string McpOAuthServlet::protectedResourceMetadataUrl(const mcp::HttpRequest& request) const {
    std::string url = baseUrl(request) + std::string(PROTECTED_RESOURCE_METADATA);
    // An endpoint of "/" adds nothing, which avoids a trailing slash. With "/mcp" the URL ends in
    // "/oauth-protected-resource/mcp", which doGet accepts through its prefix test.
    if (endpointPath_ != "/") {
        url += endpointPath_;
    }
    return url;
}

// Looks the token up by the digest that exchangeToken stored. Hashing happens before the lock is
// taken, so the lock covers just the search.
bool McpOAuthServlet::acceptsAccessToken(const std::optional<std::string>& token) const {
    if (!token) {
        return false;
    }
    // The set holds digests: the lookup compares digests of the presented token, which tell
    // nothing about any issued token.
    const std::string digest = sha256(*token);
    std::lock_guard lock(tablesMutex_);
    auto it = accessTokens_.find(digest);
    return it != accessTokens_.end() && constantTimeEquals(*it, digest);
}

// n counts random bytes, not characters: 24 give a token of 32 characters and 32 give one of 43. A
// generator failure throws, so no weak token is handed out.
std::string McpOAuthServlet::randomToken(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
        throw ssh::IllegalStateException(std::string("Secure random generator failed"));
    }
    std::string token = base64Url(bytes.data(), bytes.size());
    // The raw bytes are the token in another form, so they are wiped as soon as the text exists.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return token;
}

// The S256 check of PKCE: the verifier is hashed, encoded like the challenge and compared with it.
// A missing verifier or one of the wrong length fails before any hashing.
bool McpOAuthServlet::validVerifier(const std::optional<std::string>& verifier,
                                    std::string_view challenge) {
    if (!verifier || verifier->size() < 43 || verifier->size() > 128) {
        return false;
    }
    for (char c : *verifier) {
        // A verifier may also contain "." and "~", which a base64url challenge cannot.
        if (!isBase64UrlChar(c) && c != '.' && c != '~') {
            return false;
        }
    }
    const std::string digest = sha256(*verifier);
    const std::string expected =
        base64Url(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
    return constantTimeEquals(challenge, expected);
}

// Splits at any run of white space. The set drops repeats and sorts, so "read mcp  read" gives
// "mcp" and "read".
std::set<std::string> McpOAuthServlet::parseScopes(const std::optional<std::string>& scope) {
    std::set<std::string> scopes;
    if (!scope || app::text::isBlank(*scope)) {
        return scopes;
    }
    std::string_view rest = *scope;
    while (!rest.empty()) {
        std::size_t start = rest.find_first_not_of(app::text::WHITE_SPACE);
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        std::size_t end = rest.find_first_of(app::text::WHITE_SPACE);
        // For the last name end is npos, and substr then takes the rest of the text.
        scopes.emplace(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    return scopes;
}

bool McpOAuthServlet::expired(std::chrono::system_clock::time_point expiresAt) const {
    // Strictly later, so an entry is still valid at its exact expiry time. purgeExpiredLocked
    // draws the line at the same point.
    return clock_() > expiresAt;
}

// The caller holds tablesMutex_. The time is read once, so transactions and codes are judged by
// the same moment.
void McpOAuthServlet::purgeExpiredLocked() {
    const auto now = clock_();
    std::erase_if(transactions_, [&](const auto& entry) {
        if (now <= entry.second->expiresAt) {
            return false;
        }
        // Taken off while the entry still exists; pendingBytes_ must stay the sum of the costs in
        // the table.
        pendingBytes_ -= entry.second->cost;
        return true;
    });
    std::erase_if(codes_, [&](const auto& entry) { return now > entry.second.expiresAt; });
}

std::size_t McpOAuthServlet::fileBytesOf(const OAuthClient& client) const {
    // Measured by really encoding the client, so it must be computed again whenever a stored field
    // changes, as complete does.
    return jsonMapper_->write(OAuthClientStore::encode(client)).size() + 1;  // and its comma
}

// Keeps three things in step under tablesMutex_: the client table, the order by age and the byte
// total. A given age puts a client back in its former place.
void McpOAuthServlet::addClientLocked(OAuthClient client, std::optional<std::uint64_t> age) {
    // value_or evaluates its argument even when an age is given, so nextAge_ may skip numbers.
    // Only the order of ages matters, not their being consecutive.
    RegisteredClient entry{std::move(client), age.value_or(nextAge_++), 0};
    entry.fileBytes = fileBytesOf(entry.client);
    // Copied now because the entry is moved into the table below while the id serves as its key.
    const std::string id = entry.client.clientId;
    order_.emplace(entry.age, id);
    clientFileBytes_ += entry.fileBytes;
    clients_.emplace(id, std::move(entry));
}

// The id must be in the table: for a missing one extract gives an empty node, and mapped may not
// be called on that. The returned entry keeps its age, which lets a failed registration restore
// it.
McpOAuthServlet::RegisteredClient McpOAuthServlet::removeClientLocked(const std::string& clientId) {
    auto node = clients_.extract(clientId);
    RegisteredClient entry = std::move(node.mapped());
    order_.erase(entry.age);
    clientFileBytes_ -= entry.fileBytes;
    return entry;
}

// Only plans and removes nothing. It walks from the oldest client on, skips authorized ones, and
// gives the ids to drop so that a client of fileBytes fits, or nothing when dropping every
// unauthorized client would not be enough.
std::optional<std::vector<std::string>> McpOAuthServlet::clientsToDropLocked(
    std::size_t fileBytes) const {
    std::vector<std::string> drop;
    std::size_t count = clients_.size();
    std::size_t bytes = clientFileBytes_;
    auto next = order_.begin();
    // The count test uses >= because one more client is coming: with exactly MAX_CLIENTS present,
    // one must go, and the loop then ends if the bytes fit too.
    while (count >= MAX_CLIENTS || bytes + fileBytes > MAX_CLIENT_FILE_BYTES) {
        if (next == order_.end()) {
            return std::nullopt;
        }
        const RegisteredClient& entry = clients_.at(next->second);
        ++next;
        if (entry.client.authorized) {
            continue;
        }
        drop.push_back(entry.client.clientId);
        --count;
        bytes -= entry.fileBytes;
    }
    return drop;
}

// Copies in order of age, so that loading the saved file gives the clients the same order again.
std::vector<OAuthClient> McpOAuthServlet::clientSnapshotLocked() const {
    std::vector<OAuthClient> snapshot;
    snapshot.reserve(order_.size());
    for (const auto& [age, id] : order_) {
        snapshot.push_back(clients_.at(id).client);
    }
    return snapshot;
}

// The snapshot is taken under both locks, but the file is written with only persistMutex_ held, so
// other requests can use the tables during the write. The caller must not hold tablesMutex_.
void McpOAuthServlet::saveClientsQuietly() {
    std::lock_guard persist(persistMutex_);
    std::vector<OAuthClient> snapshot;
    {
        std::lock_guard lock(tablesMutex_);
        snapshot = clientSnapshotLocked();
    }
    try {
        // A failed write is ignored because the approval already stands in memory, and a later
        // successful save writes the whole table anyway.
        clientStore_->save(snapshot);
    } catch (const ssh::Exception&) {
    }
}

// The result tells whether this call removed the transaction. complete relies on it so that of two
// simultaneous approvals only one gets a code.
bool McpOAuthServlet::removeTransactionLocked(const std::string& id) {
    auto it = transactions_.find(id);
    if (it == transactions_.end()) {
        return false;
    }
    pendingBytes_ -= it->second->cost;
    transactions_.erase(it);
    return true;
}

// Marked as not cacheable throughout, since the same path carries access tokens.
void McpOAuthServlet::writeJson(Exchange& exchange, int status, const mcp::Json& body) const {
    exchange.addCorsHeaders();
    exchange.response.status = status;
    exchange.response.setHeader("Cache-Control", "no-store");
    exchange.response.setHeader("Pragma", "no-cache");
    exchange.response.setContent(jsonMapper_->write(body), "application/json;charset=UTF-8");
}

void McpOAuthServlet::oauthJsonError(Exchange& exchange, int status, const std::string& error,
                                     const std::string& description) const {
    mcp::Json body = mcp::Json::object();
    body["error"] = error;
    body["error_description"] = description;
    writeJson(exchange, status, body);
}

// Plain text for failures that are shown in the browser instead of being redirected, because the
// redirect URI is not confirmed yet or the transaction is gone.
void McpOAuthServlet::oauthError(Exchange& exchange, const std::string& description,
                                 int status) const {
    exchange.addCorsHeaders();
    exchange.response.status = status;
    exchange.response.setHeader("Cache-Control", "no-store");
    exchange.response.setContent(
        (status == 503 ? "temporarily_unavailable: " : "invalid_request: ") + description,
        "text/plain;charset=UTF-8");
}

// Appends encoded parameters to the target and leaves the target's own text unchanged. A target
// ending in "/cb" continues with "?code=", and one ending in "/cb?x=1" with "&code=".
void McpOAuthServlet::redirect(
    Exchange& exchange, const std::string& target,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& params) const {
    exchange.addCorsHeaders();
    std::string location = target;
    bool hasQuery = false;
    try {
        hasQuery = Uri::parse(target).query.has_value();
    } catch (const ssh::Exception&) {
        // If the target cannot be parsed, a plain search for "?" decides.
        hasQuery = target.find('?') != std::string::npos;
    }
    location += hasQuery ? '&' : '?';
    bool firstPair = true;
    for (const auto& [name, value] : params) {
        if (!firstPair) {
            location += '&';
        }
        firstPair = false;
        location += form::encode(name) + "=" + form::encode(value.value_or(""));
    }
    // A browser follows a 302 after the form's POST with a GET, so the password is not posted on
    // to the client.
    exchange.response.status = 302;
    exchange.response.setHeader("Location", location);
    exchange.response.setHeader("Cache-Control", "no-store");
    exchange.response.body.clear();
}

// Call only after the redirect URI has matched a registered one. The client's state goes back only
// if it was sent, so a client that sent none sees none.
void McpOAuthServlet::redirectError(Exchange& exchange, const std::string& redirectUri,
                                    const std::optional<std::string>& state,
                                    const std::string& error) const {
    std::vector<std::pair<std::string, std::optional<std::string>>> params{{"error", error}};
    if (state) {
        params.emplace_back("state", state);
    }
    redirect(exchange, redirectUri, params);
}

// --- metadata --------------------------------------------------------------------------------

void McpOAuthServlet::serveMetadata(Exchange& exchange) {
    const std::string base = baseUrl(exchange.request);
    mcp::Json doc = mcp::Json::object();
    if (std::string_view(exchange.request.path).starts_with(PROTECTED_RESOURCE_METADATA)) {
        // The same text that beginAuthorization expects as resource, so a client can send this
        // value back unchanged.
        doc["resource"] = base + endpointPath_;
        doc["authorization_servers"] = mcp::Json::array({base});
        doc["scopes_supported"] = mcp::Json::array({"mcp"});
        doc["bearer_methods_supported"] = mcp::Json::array({"header"});
    } else {
        doc["issuer"] = base;
        doc["authorization_endpoint"] = base + std::string(AUTHORIZE);
        doc["token_endpoint"] = base + std::string(TOKEN);
        doc["registration_endpoint"] = base + std::string(REGISTER);
        doc["response_types_supported"] = mcp::Json::array({"code"});
        doc["response_modes_supported"] = mcp::Json::array({"query"});
        doc["grant_types_supported"] = mcp::Json::array({"authorization_code"});
        doc["token_endpoint_auth_methods_supported"] = mcp::Json::array({"none"});
        // Only S256 is announced because beginAuthorization refuses every other method.
        doc["code_challenge_methods_supported"] = mcp::Json::array({"S256"});
        doc["scopes_supported"] = mcp::Json::array({"mcp"});
        doc["service_documentation"] = SERVICE_DOCUMENTATION;
    }
    writeJson(exchange, 200, doc);
}

// --- registration ----------------------------------------------------------------------------

void McpOAuthServlet::registerClient(Exchange& exchange) {
    // Checked before parsing, so an oversized body costs no parsing work.
    if (exchange.request.body.size() > MAX_REGISTRATION_BODY) {
        oauthJsonError(
            exchange, 413, "invalid_client_metadata",
            "Request body must be at most " + std::to_string(MAX_REGISTRATION_BODY) + " bytes");
        return;
    }
    mcp::Json body;
    try {
        body = jsonMapper_->read(exchange.request.body);
    } catch (const ssh::Exception&) {
        // null is not an object, so malformed JSON gets the same answer as JSON of another type.
        body = nullptr;
    }
    if (!body.is_object()) {
        oauthJsonError(exchange, 400, "invalid_client_metadata",
                       "Request body must be a JSON object");
        return;
    }

    auto uris = body.find("redirect_uris");
    if (uris == body.end() || !uris->is_array() || uris->empty()) {
        oauthJsonError(exchange, 400, "invalid_redirect_uri",
                       "redirect_uris must be a non-empty array");
        return;
    }
    std::vector<std::string> sent;
    for (const auto& element : *uris) {
        if (!element.is_string() || app::text::isBlank(element.get<std::string>())) {
            oauthJsonError(exchange, 400, "invalid_redirect_uri",
                           "redirect_uris must contain strings");
            return;
        }
        // Keeps the client's order and repeats for the answer; the stored client holds the URIs as
        // a set.
        sent.push_back(element.get<std::string>());
    }
    if (sent.size() > MAX_REDIRECT_URIS) {
        oauthJsonError(
            exchange, 400, "invalid_redirect_uri",
            "redirect_uris must hold at most " + std::to_string(MAX_REDIRECT_URIS) + " URIs");
        return;
    }
    std::vector<Uri> parsed;
    for (const auto& text : sent) {
        // Counted in characters, of which one may take up to four bytes. The limit in bytes
        // follows once the record is complete.
        if (characterCount(text) > MAX_FIELD_CHARACTERS) {
            oauthJsonError(exchange, 400, "invalid_redirect_uri",
                           "redirect_uris entries must be at most " +
                               std::to_string(MAX_FIELD_CHARACTERS) + " characters");
            return;
        }
        try {
            parsed.push_back(Uri::parse(text));
        } catch (const ssh::Exception& e) {
            oauthJsonError(exchange, 400, "invalid_redirect_uri", e.what());
            return;
        }
    }
    for (const auto& uri : parsed) {
        if (auto refusal = invalidRedirectUri(uri)) {
            oauthJsonError(exchange, 400, "invalid_redirect_uri", *refusal);
            return;
        }
    }

    // A missing, blank or non-string name is replaced by this default, while one that is too long
    // is refused.
    std::string name = "MCP client";
    if (auto it = body.find("client_name");
        it != body.end() && it->is_string() && !app::text::isBlank(it->get<std::string>())) {
        name = it->get<std::string>();
        if (characterCount(name) > MAX_FIELD_CHARACTERS) {
            oauthJsonError(exchange, 400, "invalid_client_metadata",
                           "client_name must be at most " + std::to_string(MAX_FIELD_CHARACTERS) +
                               " characters");
            return;
        }
    }

    // The id is 24 random bytes, so 32 characters. Repeated URIs collapse in the set and are
    // counted once in recordBytes below.
    OAuthClient client{randomToken(24), name, std::set<std::string>(sent.begin(), sent.end())};
    std::size_t recordBytes = client.clientName.size();
    for (const auto& uri : client.redirectUris) {
        recordBytes += uri.size();
    }
    if (recordBytes > MAX_CLIENT_RECORD_BYTES) {
        oauthJsonError(exchange, 400, "invalid_client_metadata",
                       "client_name and redirect_uris must together be at most " +
                           std::to_string(MAX_CLIENT_RECORD_BYTES) + " bytes");
        return;
    }
    bool saved = false;
    {
        // Snapshot and write under one lock, so a later save never writes an older table.
        std::lock_guard persist(persistMutex_);
        std::vector<OAuthClient> snapshot;
        // Keeps the removed clients with their ages until the file is written, so a failed write
        // can put them back.
        std::vector<RegisteredClient> dropped;
        {
            std::lock_guard lock(tablesMutex_);
            // A flood of registrations must not lock registration out: the oldest clients
            // nobody ever approved make room. Only a registry of approved clients is full.
            auto drop = clientsToDropLocked(fileBytesOf(client));
            // Nothing has been changed yet at this point, so returning needs no undoing.
            if (!drop) {
                oauthJsonError(exchange, 503, "temporarily_unavailable",
                               "Too many registered OAuth clients");
                return;
            }
            // The list is complete before the first removal, since removing erases from the same
            // order_ that the planning walks through.
            for (const auto& id : *drop) {
                dropped.push_back(removeClientLocked(id));
            }
            addClientLocked(client);
            snapshot = clientSnapshotLocked();
        }
        try {
            // tablesMutex_ is free again here, so other requests are not held up by the file
            // write.
            clientStore_->save(snapshot);
            saved = true;
        } catch (const ssh::Exception&) {
            // The file still holds the table as it was: so does memory again.
            std::lock_guard lock(tablesMutex_);
            // The table was unlocked during the write, so the entry is looked up afresh and
            // removed only if it still equals the client added above.
            if (auto it = clients_.find(client.clientId);
                it != clients_.end() && it->second.client == client) {
                removeClientLocked(client.clientId);
            }
            for (auto& entry : dropped) {
                // The old age puts the client back in its place in the order. Without it the
                // client would count as the newest and be dropped last.
                addClientLocked(std::move(entry.client), entry.age);
            }
        }
    }
    if (!saved) {
        oauthJsonError(exchange, 500, "server_error",
                       "Unable to persist OAuth client registration");
        return;
    }

    mcp::Json answer = mcp::Json::object();
    answer["client_id"] = client.clientId;
    answer["client_name"] = client.clientName;
    // The list as the client sent it, not the sorted set.
    answer["redirect_uris"] = sent;
    answer["grant_types"] = mcp::Json::array({"authorization_code"});
    answer["response_types"] = mcp::Json::array({"code"});
    answer["token_endpoint_auth_method"] = "none";
    answer["client_id_issued_at"] = std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
    writeJson(exchange, 201, answer);
}

// --- authorization ---------------------------------------------------------------------------

void McpOAuthServlet::beginAuthorization(Exchange& exchange) {
    // Whatever a pending transaction keeps comes from the query: bounded here, answered before
    // anything else is looked at.
    if (exchange.request.query.size() > MAX_AUTHORIZATION_QUERY_BYTES) {
        oauthError(exchange, "Authorization request must be at most " +
                                 std::to_string(MAX_AUTHORIZATION_QUERY_BYTES) + " bytes");
        return;
    }
    // Copied under the lock, because another request may drop the client while this one goes on.
    std::optional<OAuthClient> client;
    if (auto clientId = exchange.param("client_id")) {
        std::lock_guard lock(tablesMutex_);
        if (auto it = clients_.find(*clientId); it != clients_.end()) {
            client = it->second.client;
        }
    }
    // This failure and the next are answered directly. Redirecting to a URI not tied to a known
    // client would send the browser wherever the request says.
    if (!client) {
        oauthError(exchange, "Unknown client_id");
        return;
    }
    // Matched exactly (OAuth 2.1 section 2.3.1): simple string comparison, no normalisation.
    auto redirectUri = exchange.param("redirect_uri");
    // parseUri gives nothing for an absent value, so the dereference on the right happens only
    // when the parameter exists.
    if (!parseUri(redirectUri) || !client->redirectUris.contains(*redirectUri)) {
        oauthError(exchange, "Unregistered redirect_uri");
        return;
    }
    const auto state = exchange.param("state");
    if (state && state->size() > MAX_STATE_BYTES) {
        // Not redirected: the answer would have to carry the state back.
        oauthError(exchange, "state must be at most " + std::to_string(MAX_STATE_BYTES) + " bytes");
        return;
    }
    // From here on the redirect URI is known to be registered, so most refusals go back to the
    // client through it. An absent parameter differs from "code" and is refused too.
    if (exchange.param("response_type") != "code") {
        redirectError(exchange, *redirectUri, state, "unsupported_response_type");
        return;
    }
    auto challenge = exchange.param("code_challenge");
    // The challenge is compulsory, and a missing method does not fall back to another one.
    if (exchange.param("code_challenge_method") != "S256" || !challenge ||
        !isValidCodeChallenge(*challenge)) {
        redirectError(exchange, *redirectUri, state, "invalid_request");
        return;
    }
    const std::string expectedResource = baseUrl(exchange.request) + endpointPath_;
    std::string resource = expectedResource;
    if (auto requested = parseUri(exchange.param("resource"))) {
        std::optional<Uri> expected;
        try {
            expected = Uri::parse(expectedResource);
        } catch (const ssh::Exception&) {
        }
        // Also refused when the expected resource itself does not parse, which can happen when it
        // is built from an odd Host header.
        if (!expected || !Uri::equivalent(*requested, *expected)) {
            redirectError(exchange, *redirectUri, state, "invalid_target");
            return;
        }
        // Keeps the client's own spelling, which is equivalent to the expected resource but need
        // not be identical.
        resource = *exchange.param("resource");
    }
    const auto scope = exchange.param("scope");
    std::set<std::string> scopes = parseScopes(scope);
    // The number of names is limited apart from the bytes, because each name also costs a set
    // node: many one-letter scopes take far more memory than text.
    if ((scope && scope->size() > MAX_SCOPE_BYTES) || scopes.size() > MAX_SCOPE_NAMES) {
        redirectError(exchange, *redirectUri, state, "invalid_scope");
        return;
    }

    auto transaction = std::make_shared<Transaction>();
    transaction->id = randomToken(24);
    transaction->authorization = OAuthAuthorizationRequest{
        client->clientId, client->clientName, *redirectUri, std::move(scopes), state, resource};
    transaction->codeChallenge = *challenge;
    transaction->expiresAt = clock_() + TRANSACTION_LIFETIME;
    transaction->cost =
        transactionCost(transaction->id, transaction->authorization, transaction->codeChallenge);
    {
        std::lock_guard lock(tablesMutex_);
        // Expired transactions go first, so that they do not use up the limits tested next.
        purgeExpiredLocked();
        if (transactions_.size() >= MAX_PENDING_TRANSACTIONS ||
            pendingBytes_ + transaction->cost > MAX_PENDING_BYTES) {
            oauthError(exchange, "Too many pending authorization requests", 503);
            return;
        }
        // Entered before the provider writes its page, so the transaction id in the form can
        // already be found when the answer comes.
        transactions_.emplace(transaction->id, transaction);
        pendingBytes_ += transaction->cost;
    }
    Flow flow(*this, transaction, exchange);
    // Called with tablesMutex_ released, because a provider may approve or deny at once and both
    // take that lock. The flow is a local object, so a provider must not keep a reference to it.
    provider_->beginAuthorization(flow);
}

void McpOAuthServlet::continueAuthorization(Exchange& exchange) {
    auto id = exchange.param("transaction_id");
    if (!id || app::text::isBlank(*id)) {
        oauthError(exchange, "Missing authorization transaction");
        return;
    }
    std::shared_ptr<Transaction> transaction;
    {
        std::lock_guard lock(tablesMutex_);
        if (auto it = transactions_.find(*id); it != transactions_.end()) {
            if (expired(it->second->expiresAt)) {
                // Removed on sight, so that an expired transaction frees its bytes without waiting
                // for the next purge.
                removeTransactionLocked(*id);
            } else {
                transaction = it->second;
            }
        }
    }
    // An unknown id and an expired one get the same answer.
    if (!transaction) {
        oauthError(exchange, "Authorization request expired");
        return;
    }
    Flow flow(*this, transaction, exchange);
    // Other requests may use the same transaction at this moment; which one ends it is settled by
    // the removal under the lock in complete.
    provider_->continueAuthorization(flow);
}

void McpOAuthServlet::complete(const std::shared_ptr<Transaction>& transaction,
                               const std::string& subject, Exchange& exchange) {
    const OAuthAuthorizationRequest& request = transaction->authorization;
    // Made before the lock, so that random generation does not hold up other requests. A failure
    // here leaves the transaction pending.
    const std::string code = randomToken(32);
    bool firstApproval = false;
    {
        std::lock_guard lock(tablesMutex_);
        auto client = clients_.find(request.clientId);
        // A client dropped to make room while its consent page was open is gone for good.
        if (!removeTransactionLocked(transaction->id) || client == clients_.end()) {
            oauthError(exchange, "Authorization request is no longer pending");
            return;
        }
        if (RegisteredClient& entry = client->second; !entry.client.authorized) {
            // From now on it may hold a code or a token: it is kept when the registry is full.
            entry.client.authorized = true;
            // The record changed, so its size is measured again and the total corrected by the
            // difference. Without this the total would drift away from the stored sizes.
            clientFileBytes_ -= entry.fileBytes;
            entry.fileBytes = fileBytesOf(entry.client);
            clientFileBytes_ += entry.fileBytes;
            firstApproval = true;
        }
        purgeExpiredLocked();
        // Only the digest is stored; the code itself goes to the client. The entry ties the code
        // to the client, redirect URI and challenge that exchangeToken compares.
        codes_.emplace(sha256(code), AuthorizationCode{request.clientId, request.redirectUri,
                                                       transaction->codeChallenge, request.scopes,
                                                       subject, clock_() + CODE_LIFETIME});
    }
    if (firstApproval) {
        // Called after the block has released tablesMutex_, since it takes persistMutex_ first and
        // tablesMutex_ second. Calling it with the tables locked would reverse that order and
        // could deadlock.
        saveClientsQuietly();
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> params{{"code", code}};
    if (request.state) {
        params.emplace_back("state", request.state);
    }
    redirect(exchange, request.redirectUri, params);
}

void McpOAuthServlet::deny(const std::shared_ptr<Transaction>& transaction,
                           const std::string& message, Exchange& exchange) {
    {
        std::lock_guard lock(tablesMutex_);
        // The result is not needed: a refusal is answered the same way if the transaction is
        // already gone. Its data stays readable through the shared pointer.
        removeTransactionLocked(transaction->id);
    }
    const OAuthAuthorizationRequest& request = transaction->authorization;
    std::vector<std::pair<std::string, std::optional<std::string>>> params{
        {"error", "access_denied"}};
    if (!app::text::isBlank(message)) {
        params.emplace_back("error_description", message);
    }
    if (request.state) {
        params.emplace_back("state", request.state);
    }
    redirect(exchange, request.redirectUri, params);
}

// --- tokens ----------------------------------------------------------------------------------

void McpOAuthServlet::exchangeToken(Exchange& exchange) {
    // An absent grant type differs from the expected text and is refused here as well.
    if (exchange.param("grant_type") != "authorization_code") {
        oauthJsonError(exchange, 400, "unsupported_grant_type",
                       "Only authorization_code is supported");
        return;
    }
    auto code = exchange.param("code");
    if (!code || app::text::isBlank(*code)) {
        oauthJsonError(exchange, 400, "invalid_grant", "Authorization code is required");
        return;
    }
    std::optional<AuthorizationCode> issued;
    {
        const std::string digest = sha256(*code);
        std::lock_guard lock(tablesMutex_);
        if (auto it = codes_.find(digest); it != codes_.end()) {
            // Moved out and erased under one lock, so of two simultaneous requests with the same
            // code only one finds it. The erasure comes before the checks below, so a failed
            // attempt also uses up the code.
            issued = std::move(it->second);
            codes_.erase(it);
        }
    }
    if (!issued || expired(issued->expiresAt)) {
        oauthJsonError(exchange, 400, "invalid_grant", "Authorization code is invalid or expired");
        return;
    }
    // Comparing an optional with a text fails when the parameter is absent, so all three values
    // are compulsory. One message covers them and does not tell which was wrong.
    if (exchange.param("client_id") != issued->clientId ||
        exchange.param("redirect_uri") != issued->redirectUri ||
        !validVerifier(exchange.param("code_verifier"), issued->codeChallenge)) {
        oauthJsonError(exchange, 400, "invalid_grant", "Authorization code validation failed");
        return;
    }
    std::string token = randomToken(32);
    {
        const std::string digest = sha256(token);
        std::lock_guard lock(tablesMutex_);
        // As with codes, only the digest is kept, so the answer below is the one place that hands
        // out the token text.
        accessTokens_.insert(digest);
    }
    mcp::Json answer = mcp::Json::object();
    answer["access_token"] = token;
    answer["token_type"] = "Bearer";
    // Scopes are joined with single spaces, so "mcp" and "read" give "mcp read". The member is
    // left out when none were requested.
    if (!issued->scopes.empty()) {
        std::string scope;
        for (const auto& s : issued->scopes) {
            scope += (scope.empty() ? "" : " ") + s;
        }
        answer["scope"] = scope;
    }
    writeJson(exchange, 200, answer);
    // Wiped only after the answer has been written, since the answer is built from it.
    OPENSSL_cleanse(token.data(), token.size());
}

std::size_t McpOAuthServlet::clientCount() const {
    std::lock_guard lock(tablesMutex_);
    return clients_.size();
}

// May include expired transactions, which stay until they are used again or purged; codeCount
// likewise includes expired codes until a purge or their use.
std::size_t McpOAuthServlet::pendingTransactionCount() const {
    std::lock_guard lock(tablesMutex_);
    return transactions_.size();
}

std::size_t McpOAuthServlet::codeCount() const {
    std::lock_guard lock(tablesMutex_);
    return codes_.size();
}

}  // namespace tarnwell::oauth
