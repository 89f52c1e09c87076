#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mcp/HttpMessage.h"
#include "mcp/Json.h"
#include "oauth/JsonMapper.h"
#include "oauth/OAuthAuthorizationProvider.h"
#include "oauth/OAuthClient.h"
#include "oauth/OAuthClientStore.h"

namespace tarnwell::oauth {

// The HTTP face of the OAuth authorization server beside the MCP endpoint, mounted under
// "/oauth/*" and "/.well-known/*": metadata (RFC 8414, RFC 9728), open client registration
// (RFC 7591, public clients only), the authorization-code grant with PKCE S256 and a consent
// step, and the token endpoint. Registered clients persist in "oauth-clients.json" of the state
// folder; transactions, codes and access tokens live in memory until the process ends.
//
// Threads: `service`, `acceptsAccessToken` and `protectedResourceMetadataUrl` run on any number
// of worker threads at once. `tablesMutex_` guards the four tables and is never held across I/O
// or a provider call; `persistMutex_` orders snapshot-and-save of the client file. Codes and
// access tokens are kept as their SHA-256 digests, so neither a lookup nor a dump of memory
// gives one away.
class McpOAuthServlet {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::size_t MAX_REGISTRATION_BODY = 64 * 1024;
    static constexpr std::size_t MAX_REDIRECT_URIS = 20;
    static constexpr std::size_t MAX_FIELD_CHARACTERS = 1000;
    // The registry's bounds. Registration is open, so a full registry makes room for a new
    // client by dropping the oldest clients that were never approved for an authorization; a
    // client that was approved once (and so may hold a code or a token) is never dropped.
    static constexpr std::size_t MAX_CLIENTS = 10000;
    // One client's name and redirect URIs together, and the whole client file: every
    // registration rewrites the file, so a full one stays small and a registration fast.
    static constexpr std::size_t MAX_CLIENT_RECORD_BYTES = 2048;
    static constexpr std::size_t MAX_CLIENT_FILE_BYTES = 1 << 20;
    static constexpr std::size_t MAX_PENDING_TRANSACTIONS = 10000;
    // What one authorization request may carry (its whole query, and the parameters a pending
    // transaction keeps), and what all pending transactions may hold together.
    static constexpr std::size_t MAX_AUTHORIZATION_QUERY_BYTES = 4096;
    static constexpr std::size_t MAX_STATE_BYTES = 1024;
    static constexpr std::size_t MAX_SCOPE_BYTES = 1024;
    static constexpr std::size_t MAX_SCOPE_NAMES = 32;
    static constexpr std::size_t MAX_PENDING_BYTES = 16 << 20;
    static constexpr std::chrono::seconds TRANSACTION_LIFETIME{600};
    static constexpr std::chrono::seconds CODE_LIFETIME{120};

    // Throws `ssh::IllegalArgumentException` for an invalid issuer or a missing argument
    // ("provider", "jsonMapper", "oauthStateDirectory"), and `ssh::IOException`
    // "Unable to load persistent OAuth clients from <state directory>" when the client file
    // exists but cannot be read or parsed.
    McpOAuthServlet(std::string endpointPath, const std::optional<std::string>& issuer,
                    std::shared_ptr<OAuthAuthorizationProvider> provider,
                    std::shared_ptr<const JsonMapper> jsonMapper,
                    const std::optional<std::filesystem::path>& oauthStateDirectory);
    ~McpOAuthServlet();

    // Every request under the two mounts. Never throws for anything a client sends.
    void service(const mcp::HttpRequest& request, mcp::HttpResponse& response);

    // Whether the token is an access token this server issued since the process started.
    bool acceptsAccessToken(const std::optional<std::string>& token) const;

    // The base URL, "/.well-known/oauth-protected-resource" and the endpoint path (nothing for
    // an endpoint of "/").
    std::string protectedResourceMetadataUrl(const mcp::HttpRequest& request) const;

    // The configured issuer, else the request's origin.
    std::string baseUrl(const mcp::HttpRequest& request) const;

    // X-Forwarded-Proto "://" X-Forwarded-Host when both are there, else "http://", the Host
    // header's name and its port unless 80.
    static std::string requestOrigin(const mcp::HttpRequest& request);
    // The text before the first comma, trimmed; none for an absent or blank value.
    static std::optional<std::string> firstValue(const std::optional<std::string>& value);
    // Trimmed, trailing "/" removed; none when blank. Throws for an issuer that is not an
    // absolute http(s) URL with a host and without query, fragment or user information.
    static std::optional<std::string> normalizeIssuer(const std::optional<std::string>& issuer);

    // RFC 7636 S256: 43 to 128 unreserved characters whose SHA-256, Base64url without padding,
    // equals the challenge (compared in constant time).
    static bool validVerifier(const std::optional<std::string>& verifier,
                              std::string_view challenge);
    // The distinct names of a space-separated scope parameter; empty for none or blank.
    static std::set<std::string> parseScopes(const std::optional<std::string>& scope);
    // n random bytes as Base64url without padding.
    static std::string randomToken(std::size_t n);

    // For tests: the time source of expiry (the system clock by default). Set before serving.
    void setClock(Clock clock) { clock_ = std::move(clock); }

    const std::string& endpointPath() const { return endpointPath_; }
    const std::optional<std::string>& issuer() const { return issuer_; }
    std::size_t clientCount() const;
    std::size_t pendingTransactionCount() const;
    std::size_t codeCount() const;

  private:
    struct Transaction {
        std::string id;
        OAuthAuthorizationRequest authorization;
        std::string codeChallenge;
        std::chrono::system_clock::time_point expiresAt;
        std::atomic<int> failedPasswords{0};
        std::size_t cost = 0;  // its share of MAX_PENDING_BYTES
    };
    struct AuthorizationCode {
        std::string clientId;
        std::string redirectUri;
        std::string codeChallenge;
        std::set<std::string> scopes;
        std::string subject;
        std::chrono::system_clock::time_point expiresAt;
    };
    struct RegisteredClient {
        OAuthClient client;
        std::uint64_t age = 0;      // its key in order_
        std::size_t fileBytes = 0;  // what it adds to the client file
    };
    class Exchange;
    class Flow;

    void doGet(Exchange& exchange);
    void doPost(Exchange& exchange);
    void doOptions(Exchange& exchange);
    void notFound(Exchange& exchange);

    void serveMetadata(Exchange& exchange);
    void registerClient(Exchange& exchange);
    void beginAuthorization(Exchange& exchange);
    void continueAuthorization(Exchange& exchange);
    void exchangeToken(Exchange& exchange);
    void complete(const std::shared_ptr<Transaction>& transaction, const std::string& subject,
                  Exchange& exchange);
    void deny(const std::shared_ptr<Transaction>& transaction, const std::string& message,
              Exchange& exchange);

    void writeJson(Exchange& exchange, int status, const mcp::Json& body) const;
    void oauthJsonError(Exchange& exchange, int status, const std::string& error,
                        const std::string& description) const;
    void oauthError(Exchange& exchange, const std::string& description, int status = 400) const;
    void redirect(
        Exchange& exchange, const std::string& target,
        const std::vector<std::pair<std::string, std::optional<std::string>>>& params) const;
    void redirectError(Exchange& exchange, const std::string& redirectUri,
                       const std::optional<std::string>& state, const std::string& error) const;

    bool expired(std::chrono::system_clock::time_point expiresAt) const;
    // Removes expired transactions and codes; tablesMutex_ held.
    void purgeExpiredLocked();
    // What the client adds to the client file.
    std::size_t fileBytesOf(const OAuthClient& client) const;
    // The client table's changes, tablesMutex_ held. `add` gives the client the next age unless
    // it brings its own (a dropped client put back).
    void addClientLocked(OAuthClient client, std::optional<std::uint64_t> age = std::nullopt);
    RegisteredClient removeClientLocked(const std::string& clientId);
    // The clients never approved that must go, oldest first, so that one more of `fileBytes`
    // fits the bounds; none when even all of them would not make room.
    std::optional<std::vector<std::string>> clientsToDropLocked(std::size_t fileBytes) const;
    // Every client, oldest first: the client file's content.
    std::vector<OAuthClient> clientSnapshotLocked() const;
    // Writes the client table; a failure leaves the previous file (the next save catches up).
    void saveClientsQuietly();
    // Removes the pending transaction, if there, with its cost; tablesMutex_ held.
    bool removeTransactionLocked(const std::string& id);

    std::string endpointPath_;
    std::optional<std::string> issuer_;
    std::shared_ptr<OAuthAuthorizationProvider> provider_;
    std::shared_ptr<const JsonMapper> jsonMapper_;
    std::unique_ptr<OAuthClientStore> clientStore_;
    Clock clock_;

    mutable std::mutex tablesMutex_;
    std::unordered_map<std::string, RegisteredClient> clients_;
    std::map<std::uint64_t, std::string> order_;  // client identifiers by age, oldest first
    std::uint64_t nextAge_ = 0;
    std::size_t clientFileBytes_ = 0;  // of clients_ as the client file holds them
    std::unordered_map<std::string, std::shared_ptr<Transaction>> transactions_;
    std::size_t pendingBytes_ = 0;                              // the costs of transactions_
    std::unordered_map<std::string, AuthorizationCode> codes_;  // by SHA-256 of the code
    std::unordered_set<std::string> accessTokens_;              // SHA-256 of each token
    std::mutex persistMutex_;
};

}  // namespace tarnwell::oauth
