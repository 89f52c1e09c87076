/*
 * Obtains device tokens by polling a token endpoint and later spends them on user certificates and
 * device revocation. Starting a registration yields a device code, which is either handed back to
 * the caller or polled on at once. A poll makes its own signing key, alternates sleeping and
 * asking, and on approval stores that key and the tokens under the server's lock. Certificate and
 * revocation calls take the token and its signer together from the store, so that proof and token
 * match. The waits share one stop source, which closing trips for good.
 */
#include "device/HalvardService.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "device/DeviceEncoding.h"
#include "device/DeviceJson.h"
#include "device/DpopSigner.h"
#include "device/ServerUrlNormalizer.h"
#include "ssh/common/CryptoProviders.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::device {
namespace {

// Used when a token reply gives no integer expires_in, so such a token counts as living one day.
constexpr std::int64_t DEFAULT_LIFETIME_SECONDS = 86400;
constexpr std::int64_t MIN_WAIT_SECONDS = 5;
constexpr std::int64_t SLOW_DOWN_STEP_MS = 5000;
constexpr const char* PENDING = "authorization_pending";

// Wipes the document on every way out of the scope, exceptions included. It holds only a
// reference, so declare it after the document: locals are destroyed in reverse order, and the
// document must still exist when the wipe runs.
struct JsonWipe {
    nlohmann::json& doc;
    ~JsonWipe() { DeviceJson::wipe(doc); }
};

// Adds without wrapping: a result out of range sticks at the nearest limit. Overflow needs both
// operands to have the same sign, so the sign of b alone tells which limit applies; the maximum
// plus 5000 stays the maximum.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

bool realSleep(std::chrono::milliseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // The predicate is constantly false, so spurious wake-ups go back to waiting and wait_for
    // returns false for a time-out and a stop alike. The second test tells them apart: true means
    // the full time passed with no stop requested.
    return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

// The DPoP key file, read back so a failed save of the credentials can put it back.
std::optional<std::string> storedKey(const DeviceStore& store, const std::string& server) {
    try {
        return store.loadDpopPrivateKey(server);
    } catch (...) {
        // A key that cannot be read counts as no previous key, so a first registration goes ahead;
        // a failed save then has nothing to put back.
        return std::nullopt;
    }
}

}  // namespace

HalvardService::HalvardService(std::shared_ptr<HalvardDeviceStore> store, Sleeper sleeper)
    : store_(std::move(store)), sleeper_(std::move(sleeper)) {
    if (!store_) {
        throw ssh::IllegalArgumentException(std::string("store"));
    }
    if (!sleeper_) {
        // An empty std::function would throw when called, so the real wait takes its place here
        // and sleep() can call the member unchecked.
        sleeper_ = realSleep;
    }
    ssh::CryptoProviders::initialize();
    // The build provides no service extensions.
}

std::string HalvardService::text(const nlohmann::json& doc, const std::string& name) {
    std::string value = DeviceJson::textOrEmpty(doc, name);
    if (DeviceEncoding::isBlank(value)) {
        throw ssh::IllegalStateException("Missing expected field: " + name);
    }
    return value;
}

// Tests in order: no access token, then still valid, then whether a refresh token is at hand. With
// an expiry of 1000, a clock of 999 gives "valid", while 1000 already gives one of the expired
// answers. A blank token counts as absent.
std::string HalvardService::tokenStatus(const DeviceCredentials& credentials,
                                        std::int64_t nowSeconds) {
    const auto& access = credentials.accessToken();
    if (!access || DeviceEncoding::isBlank(*access)) {
        return "missing";
    }
    // "At least one second after now", written so that no stored value overflows.
    if (credentials.accessTokenExpiresAt() > nowSeconds) {
        return "valid";
    }
    const auto& refresh = credentials.refreshToken();
    if (!refresh || DeviceEncoding::isBlank(*refresh)) {
        return "expired";
    }
    return "expired-refresh-available";
}

// Tries TZ first, then the target of the /etc/localtime link. A leading colon is dropped, so
// ":Europe/Paris" gives "Europe/Paris"; a value that is a file path is passed over, because it is
// no zone name.
std::string HalvardService::systemTimezone() {
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
        std::string zone = tz[0] == ':' ? tz + 1 : tz;
        if (!zone.empty() && zone[0] != '/') {
            return zone;
        }
    }
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink("/etc/localtime", ec);
    if (!ec) {
        std::string text = target.lexically_normal().string();
        auto at = text.find("zoneinfo/");
        if (at != std::string::npos && at + 9 < text.size()) {
            // The 9 is the length of "zoneinfo/": a link to /usr/share/zoneinfo/Europe/Paris
            // yields "Europe/Paris". If /etc/localtime is a plain file, read_symlink reports an
            // error and the answer is UTC.
            return text.substr(at + 9);
        }
    }
    return "UTC";
}

void HalvardService::close() noexcept { closing_.request_stop(); }

bool HalvardService::sleep(std::chrono::milliseconds duration) const {
    auto stop = closing_.get_token();
    // Checked before the sleeper runs, so that after close() even a replaced sleeper that ignores
    // its stop token is not called.
    if (stop.stop_requested()) {
        return false;
    }
    return sleeper_(duration, stop);
}

bool HalvardService::isRegistered(const std::optional<std::string>& server) const noexcept {
    try {
        return store_->loadCredentials(store_->resolveServer(server)).has_value();
    } catch (...) {
        return false;
    }
}

std::vector<HalvardService::Registration> HalvardService::listRegistrations(
    const std::optional<std::string>& server) const {
    std::optional<std::string> defaultServer = store_->getDefaultServer();
    std::vector<std::string> servers;
    if (!server || DeviceEncoding::isBlank(*server)) {
        servers = store_->listServers();
    } else {
        servers.push_back(store_->resolveServer(server));
    }
    std::vector<Registration> entries;
    // Read once for the whole list, so all entries are judged against the same moment.
    const std::int64_t now = toSeconds(store_->currentTimeMillis());
    for (const auto& s : servers) {
        Registration entry;
        entry.server = s;
        entry.isDefault = defaultServer && *defaultServer == s;
        std::optional<DeviceCredentials> creds = store_->loadCredentials(s);
        // A server without credentials still gets an entry, with registered false and an empty
        // token status, so asking for one unregistered server returns one entry and not an empty
        // list.
        entry.registered = creds.has_value();
        if (creds) {
            entry.keyId = creds->keyId();
            entry.accessTokenStatus = tokenStatus(*creds, now);
            entry.accessTokenExpiresAt = creds->accessTokenExpiresAt();
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

HalvardService::RegistrationResult HalvardService::registerDevice(
    const std::string& server, const std::string& clientId, const std::string& scope,
    const std::optional<std::string>& deviceName, int pollIntervalSeconds, int maxWaitSeconds,
    bool waitForAuthorization, bool ignoreSslTrust, bool setDefault) const {
    std::string serverUrl = ServerUrlNormalizer::normalize(server);
    store_->initServer(serverUrl);
    std::unique_ptr<HalvardHttpClient> client = store_->httpClient(serverUrl, ignoreSslTrust);
    nlohmann::json reply = client->deviceAuthorize(clientId, scope, deviceName);
    JsonWipe wipe{reply};
    // Both codes are required: a missing or blank one throws here, before any polling starts.
    std::string deviceCode = text(reply, "device_code");
    std::string userCode = text(reply, "user_code");
    // The complete URI saves the user typing the code; the plain one is the required member.
    std::string verificationUri = DeviceJson::textOrEmpty(reply, "verification_uri_complete");
    if (DeviceEncoding::isBlank(verificationUri)) {
        verificationUri = DeviceJson::textOrEmpty(reply, "verification_uri");
    }
    if (waitForAuthorization) {
        return pollRegistration(serverUrl, clientId, deviceCode, verificationUri, userCode,
                                pollIntervalSeconds, maxWaitSeconds, ignoreSslTrust, setDefault);
    }
    RegistrationResult result;
    result.status = PENDING;
    result.serverUrl = serverUrl;
    result.verificationUri = verificationUri;
    result.userCode = userCode;
    // The caller needs this code to resume with pollRegistration. No key has to be carried over,
    // since the poll makes its own.
    result.deviceCode = deviceCode;
    result.message =
        "Open verificationUri, complete approval, then call halvard_register_poll with "
        "deviceCode.";
    return result;
}

HalvardService::RegistrationResult HalvardService::pollRegistration(
    const std::string& server, const std::string& clientId, const std::string& deviceCode,
    const std::optional<std::string>& verificationUri, const std::optional<std::string>& userCode,
    int pollIntervalSeconds, int maxWaitSeconds, bool ignoreSslTrust, bool setDefault) const {
    std::string serverUrl = ServerUrlNormalizer::normalize(server);
    store_->initServer(serverUrl);
    std::unique_ptr<HalvardHttpClient> client = store_->httpClient(serverUrl, ignoreSslTrust);
    // One key for the whole call: it signs each poll's proof and is the key saved beside the
    // tokens, so it must not be replaced inside the loop.
    DpopSigner signer = DpopSigner::generate();

    auto outcome = [&](const char* status, std::string message) {
        RegistrationResult r;
        r.status = status;
        r.serverUrl = serverUrl;
        r.verificationUri = verificationUri;
        r.userCode = userCode;
        r.deviceCode = deviceCode;
        r.message = std::move(message);
        return r;
    };

    // In 64 bits: neither a large wait nor a large interval wraps.
    const std::int64_t waitMs =
        std::max<std::int64_t>(MIN_WAIT_SECONDS, maxWaitSeconds) * 1000;
    // A maxWaitSeconds of 2 is raised to 5, so with the clock at 1000000 ms the deadline is
    // 1005000 ms.
    const std::int64_t deadline = saturatingAdd(store_->currentTimeMillis(), waitMs);
    // Zero and negative intervals become one second, which keeps the loop from polling without a
    // pause.
    std::int64_t intervalMs = std::max<std::int64_t>(1, pollIntervalSeconds) * 1000;

    for (std::int64_t now = store_->currentTimeMillis(); now < deadline;
         now = store_->currentTimeMillis()) {
        // Never past the deadline, however long the interval has grown.
        if (!sleep(std::chrono::milliseconds(std::min(intervalMs, deadline - now)))) {
            break;
        }
        // Made anew for each request. There is no access token to tie it to yet, hence the empty
        // last argument.
        std::string proof = signer.createProof("POST", client->tokenEndpointUrl(), std::nullopt);
        nlohmann::json reply = client->pollToken(clientId, deviceCode, proof);
        JsonWipe wipe{reply};
        // Tested before the error member, so a reply that carries a token counts as authorized
        // whatever else it holds.
        if (DeviceJson::has(reply, "access_token")) {
            const std::int64_t nowSeconds = toSeconds(store_->currentTimeMillis());
            const std::int64_t lifetime =
                DeviceJson::integer(reply, "expires_in").value_or(DEFAULT_LIFETIME_SECONDS);
            const std::int64_t expiresAt = expiryAfter(nowSeconds, lifetime);
            // A token that is present but blank throws here, before the stored key or credentials
            // are touched.
            std::string access = text(reply, "access_token");
            DeviceEncoding::ScopedWipe wipeAccess(access);
            std::optional<std::string> refresh;
            if (DeviceJson::has(reply, "refresh_token")) {
                refresh = DeviceJson::textOrEmpty(reply, "refresh_token");
            }
            std::string jwk = signer.privateJwkJson();
            DeviceEncoding::ScopedWipe wipeJwk(jwk);
            // Carries the signer's key id, so the stored credentials name the key that is saved
            // with them.
            DeviceCredentials credentials(serverUrl, access, refresh, expiresAt, signer.keyId());
            if (refresh) {
                DeviceEncoding::wipe(*refresh);
            }
            // Key and credentials change together, and never between a refresh's read and
            // its save: a refresh beside us would otherwise store tokens of the old key.
            store_->withServerLock(serverUrl, [&] {
                // Read inside the lock, so it is the key that the stored credentials go with at
                // this moment.
                std::optional<std::string> previousKey = storedKey(*store_, serverUrl);
                struct KeyWipe {
                    std::optional<std::string>& key;
                    ~KeyWipe() {
                        if (key) DeviceEncoding::wipe(*key);
                    }
                } wipePrevious{previousKey};
                store_->saveDpopPrivateKey(serverUrl, jwk);
                try {
                    store_->saveCredentials(credentials);
                } catch (...) {
                    // The stored credentials still belong to the previous key: put it back.
                    if (previousKey) {
                        // A failure to restore is swallowed so that the rethrow below still
                        // reports the original save error.
                        try {
                            store_->saveDpopPrivateKey(serverUrl, *previousKey);
                        } catch (...) {
                        }
                    }
                    throw;
                }
            });
            // The first server to be authorized becomes the default even when the caller did not
            // ask for it.
            bool defaultUpdated = setDefault || !store_->getDefaultServer();
            if (defaultUpdated) {
                store_->setDefaultServer(serverUrl);
            }
            RegistrationResult r = outcome("authorized", "Device authorized and credentials saved.");
            r.accessTokenExpiresAt = expiresAt;
            r.keyId = signer.keyId();
            r.defaultServerUpdated = defaultUpdated;
            return r;
        }
        std::string error = DeviceJson::textOrEmpty(reply, "error");
        if (error == "authorization_pending") {
            continue;
        }
        if (error == "slow_down") {
            // The longer interval stays for the rest of the call: starting from 5 s, two such
            // replies make it 10 s and then 15 s.
            intervalMs = saturatingAdd(intervalMs, SLOW_DOWN_STEP_MS);
            continue;
        }
        if (error == "access_denied") {
            return outcome("access_denied", "Authorization was denied by the user.");
        }
        if (error == "expired_token") {
            return outcome("expired_token", "Authorization code expired. Re-run halvard_register.");
        }
        // Any other answer ends the poll, including a reply with neither token nor error, where
        // the message stops after the colon.
        return outcome("error", "Unexpected registration error: " + error);
    }
    // Reached when the deadline passes or the sleep is cut short by close(). Stored key and
    // credentials are unchanged, and a later call can go on with the same device code.
    return outcome(PENDING,
                   "Authorization still pending. Complete approval and call "
                   "halvard_register_poll again.");
}

std::string HalvardService::requestCertificate(const std::optional<std::string>& server,
                                               bool ignoreSslTrust, const std::string& principal,
                                               const std::string& serverFingerprint,
                                               const std::string& publicKey,
                                               const std::optional<std::string>& certificateType,
                                               const std::optional<std::string>& timezone,
                                               std::optional<Deadline> deadline) const {
    std::string serverUrl = store_->resolveServer(server);
    std::unique_ptr<HalvardHttpClient> client = store_->httpClient(serverUrl, ignoreSslTrust);
    // Set before any request is made. The same deadline also goes to currentAccess below, because
    // getting a usable token can take time of its own.
    if (deadline) {
        client->limitTo(*deadline);
    }
    DeviceStore::CurrentAccess current = store_->currentAccess(serverUrl, ignoreSslTrust, deadline);
    // A reference and not a copy, so the wipe clears the string held in current itself.
    std::string& access = current.accessToken;
    DeviceEncoding::ScopedWipe wipeAccess(access);
    std::string zone =
        timezone && !DeviceEncoding::isBlank(*timezone) ? *timezone : systemTimezone();
    // The proof covers the method, the URL and the access token, so it has to come from the signer
    // returned with that token and name the endpoint that sign() posts to.
    std::string proof = current.signer.createProof("POST", client->signEndpointUrl(), access);
    std::string type = certificateType && !DeviceEncoding::isBlank(*certificateType)
                           ? *certificateType
                           : std::string("ED25519");
    nlohmann::json reply =
        client->sign(access, proof, publicKey, principal, serverFingerprint, zone, type);
    std::string certificate = DeviceJson::textOrEmpty(reply, "certificate");
    auto first = certificate.find_first_not_of(" \t\r\n\f\v");
    auto last = certificate.find_last_not_of(" \t\r\n\f\v");
    // Trims both ends: in two blanks, "abc" and a newline, first is 2 and last is 4, so three
    // characters are kept. Text of white space alone has no first position and becomes empty,
    // which is then handled as no certificate.
    certificate = first == std::string::npos ? std::string()
                                             : certificate.substr(first, last - first + 1);
    if (certificate.empty()) {
        throw ssh::IllegalStateException(DeviceJson::textOrEmpty(reply, "error"));
    }
    return certificate;
}

int HalvardService::revokeDevice(const std::optional<std::string>& server, bool ignoreSslTrust,
                                 const std::string& deviceId) const {
    std::string serverUrl = store_->resolveServer(server);
    std::unique_ptr<HalvardHttpClient> client = store_->httpClient(serverUrl, ignoreSslTrust);
    DeviceStore::CurrentAccess current = store_->currentAccess(serverUrl, ignoreSslTrust);
    std::string& access = current.accessToken;
    DeviceEncoding::ScopedWipe wipeAccess(access);
    // The URL is built before the DELETE goes out, so a device id that cannot form a path segment
    // fails here with nothing revoked.
    std::string proof =
        current.signer.createProof("DELETE", client->revokeDeviceUrl(deviceId), access);
    return client->revokeDevice(deviceId, access, proof);
}

}  // namespace tarnwell::device
