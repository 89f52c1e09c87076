/*
 * Hands out a server's current access token, refreshing it at the token endpoint when it is about
 * to expire, and chooses which server a call means. The work from reading the credentials to
 * saving the new ones runs under a lock kept per server for the whole process. Storage, clock and
 * HTTP client come from the virtual methods. currentAccessTokenLocked takes no lock itself, so its
 * callers must hold the guard first.
 */
#include "device/DeviceStore.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>

#include "device/DeviceEncoding.h"
#include "device/DeviceJson.h"
#include "device/ServerUrlNormalizer.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::device {
namespace {

constexpr std::int64_t REFRESH_MARGIN_SECONDS = 60;
constexpr std::int64_t DEFAULT_LIFETIME_SECONDS = 86400;
// Longer than one refresh can take (connect and reply time-outs), so a waiter gives up only when
// something is wrong.
constexpr auto REFRESH_LOCK_WAIT = std::chrono::seconds(90);

// The refresh of one server's token, held by one caller at a time. A flag under a mutex rather
// than a timed mutex, so that waiting is bounded and sanitizers can follow it.
struct RefreshLock {
    std::mutex mutex;
    std::condition_variable released;
    bool busy = false;
};

// One lock per server's files, for the whole process; entries are never removed (one per server).
std::shared_ptr<RefreshLock> refreshLock(const std::string& key) {
    static std::mutex mapMutex;
    static std::map<std::string, std::shared_ptr<RefreshLock>> locks;
    // Covers the lookup only. Waiting happens on the entry's own lock, so a slow refresh of one
    // server does not hold up the others.
    std::lock_guard guard(mapMutex);
    auto& slot = locks[key];
    if (!slot) {
        slot = std::make_shared<RefreshLock>();
    }
    return slot;
}

// Owns the busy flag from construction to destruction; the mutex is held only while the flag
// changes, not during the request. It is not re-entrant: a thread that asks again for a server it
// already holds waits until the time-out and fails. Work given to withServerLock must therefore
// not ask for that server's token.
class RefreshGuard {
  public:
    RefreshGuard(std::shared_ptr<RefreshLock> lock, const std::string& server,
                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt)
        : lock_(std::move(lock)) {
        auto until = std::chrono::steady_clock::now() + REFRESH_LOCK_WAIT;
        if (deadline) {
            // A deadline can only shorten the wait: 10 seconds away it ends the wait then, five
            // minutes away the 90 seconds still apply.
            until = std::min(until, *deadline);
        }
        std::unique_lock held(lock_->mutex);
        if (!lock_->released.wait_until(held, until, [this] { return !lock_->busy; })) {
            // Thrown before busy is set, and the destructor does not run for a failed constructor,
            // so the holder's flag stays as it is.
            throw ssh::IOException("Timed out waiting for another token refresh of " + server);
        }
        lock_->busy = true;
    }
    ~RefreshGuard() {
        {
            std::lock_guard held(lock_->mutex);
            lock_->busy = false;
        }
        // One waiter is enough to wake, as only one can take the flag. Done after the mutex is
        // released, so that the woken thread need not wait for it.
        lock_->released.notify_one();
    }
    RefreshGuard(const RefreshGuard&) = delete;
    RefreshGuard& operator=(const RefreshGuard&) = delete;

  private:
    std::shared_ptr<RefreshLock> lock_;
};

}  // namespace

void DeviceStore::withServerLock(const std::string& server,
                                 const std::function<void()>& work) const {
    RefreshGuard guard(refreshLock(lockKey(server)), server);
    work();
}

std::string DeviceStore::resolveServer(const std::optional<std::string>& server) const {
    std::optional<std::string> chosen = server;
    // A blank name counts as none given and falls back to the default server.
    if (!chosen || DeviceEncoding::isBlank(*chosen)) {
        chosen = getDefaultServer();
        if (!chosen) {
            throw ssh::IllegalStateException(std::string(
                "No server specified and no default server configured. Run 'halvard init "
                "<server>' first."));
        }
    }
    std::string url = ServerUrlNormalizer::normalize(*chosen);
    lockKey(url);  // a server whose files could have no folder of their own fails here
    return url;
}

DpopSigner DeviceStore::loadDpopSigner(const std::string& server) const {
    std::string jwk = loadDpopPrivateKey(server);
    // Clears the private key text on return and also when parsing it throws.
    DeviceEncoding::ScopedWipe wipe(jwk);
    return DpopSigner::fromPrivateKeyJwk(jwk);
}

std::string DeviceStore::getCurrentAccessToken(const std::string& server, const DpopSigner& signer,
                                               bool ignoreSslTrust) const {
    RefreshGuard guard(refreshLock(lockKey(server)), server);
    return currentAccessTokenLocked(server, signer, ignoreSslTrust, std::nullopt);
}

DeviceStore::CurrentAccess DeviceStore::currentAccess(
    const std::string& server, bool ignoreSslTrust,
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
    RefreshGuard guard(refreshLock(lockKey(server)), server, deadline);
    DpopSigner signer = loadDpopSigner(server);
    std::string token = currentAccessTokenLocked(server, signer, ignoreSslTrust, deadline);
    return CurrentAccess{std::move(signer), std::move(token)};
}

std::string DeviceStore::currentAccessTokenLocked(
    const std::string& server, const DpopSigner& signer, bool ignoreSslTrust,
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
    // Read under the lock: a refresh that finished while this caller waited is seen here.
    std::optional<DeviceCredentials> creds = loadCredentials(server);
    if (!creds) {
        throw ssh::IllegalStateException("Not initialised for " + server +
                                         " \xE2\x80\x94 run 'halvard init " + server + "' first");
    }
    // With now at 1000, a token expiring at 1061 is still handed out, while one expiring at 1060
    // is refreshed.
    std::int64_t now = toSeconds(currentTimeMillis());
    // Written so that no stored expiry, however far off, overflows.
    if (creds->accessTokenExpiresAt() > now + REFRESH_MARGIN_SECONDS) {
        return creds->accessToken().value_or(std::string());
    }
    const std::optional<std::string>& refresh = creds->refreshToken();
    if (!refresh || DeviceEncoding::isBlank(*refresh)) {
        throw ssh::IllegalStateException(
            "Access token expired and no refresh token available. Run 'halvard init " + server +
            "' again.");
    }
    std::unique_ptr<HalvardHttpClient> client = httpClient(server, ignoreSslTrust);
    if (deadline) {
        client->limitTo(*deadline);
    }
    std::string proof = signer.createProof("POST", client->tokenEndpointUrl(), std::nullopt);
    nlohmann::json reply = client->refreshToken(*refresh, proof);
    // Clears the tokens in the reply on each way out, including the exceptions below. Declared
    // after reply, so it runs while reply still exists.
    struct Wipe {
        nlohmann::json& j;
        ~Wipe() { DeviceJson::wipe(j); }
    } wipeReply{reply};
    std::optional<std::string> access = DeviceJson::text(reply, "access_token");
    if (!access || DeviceEncoding::isBlank(*access)) {
        throw ssh::IllegalStateException(
            std::string("Token refresh failed: no access_token returned by server"));
    }
    // A reply without refresh_token keeps the one just used. A member that is present replaces it,
    // and null is stored as empty text.
    std::optional<std::string> newRefresh = DeviceJson::has(reply, "refresh_token")
                                                ? DeviceJson::textOrEmpty(reply, "refresh_token")
                                                : *refresh;
    // A missing or unreadable expires_in counts as one day.
    std::int64_t lifetime =
        DeviceJson::integer(reply, "expires_in").value_or(DEFAULT_LIFETIME_SECONDS);
    // Counted from the time read before the request, so a slow reply does not make the token seem
    // to last longer than it does.
    std::int64_t expiresAt = expiryAfter(now, lifetime);
    DeviceCredentials updated(server, *access, std::move(newRefresh), expiresAt, creds->keyId());
    // Saved while the guard is still held, so the next waiter loads these credentials and needs no
    // refresh of its own. If saving fails, the caller gets the exception and not the token.
    saveCredentials(updated);
    std::string result = *access;
    DeviceEncoding::wipe(*access);
    return result;
}

}  // namespace tarnwell::device
