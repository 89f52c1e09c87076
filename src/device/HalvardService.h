#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "device/DeviceCredentials.h"
#include "device/HalvardDeviceStore.h"

namespace tarnwell::device {

// The client of the Halvard device-registration service: registration through the device
// authorization grant with DPoP-bound tokens, the poll for the user's approval, the local
// registrations, user certificates and revocation. The application creates exactly one, at
// start-up before any SSH use builds the algorithm registry.
//
// Keeps nothing but its store: every call reads and writes the store and builds its own service
// client, on the caller's thread. Calls may come from several threads at once.
class HalvardService {
  public:
    // The outcome of starting or polling a registration.
    struct RegistrationResult {
        // "authorization_pending", "authorized", "access_denied", "expired_token" or "error".
        std::string status;
        std::string serverUrl;
        std::optional<std::string> verificationUri;
        std::optional<std::string> userCode;
        std::string deviceCode;
        std::string message;
        // Only when authorized.
        std::optional<std::int64_t> accessTokenExpiresAt;
        std::optional<std::string> keyId;
        std::optional<bool> defaultServerUpdated;
    };

    // One server as listRegistrations reports it; the last three only when registered.
    struct Registration {
        std::string server;
        bool isDefault = false;
        bool registered = false;
        std::optional<std::string> keyId;
        std::string accessTokenStatus;
        std::int64_t accessTokenExpiresAt = 0;
    };

    // Waits up to the time given; false when the stop request came first.
    using Sleeper = std::function<bool(std::chrono::milliseconds, std::stop_token)>;

    // Makes sure the process's cryptography providers are loaded (the default one and the extra
    // one the algorithm registry needs). An extra provider that cannot be loaded is no failure:
    // the algorithms that need it are left out of the registry. Touches neither the disk nor the
    // network. The sleeper paces the token polls (a real wait when empty).
    explicit HalvardService(std::shared_ptr<HalvardDeviceStore> store, Sleeper sleeper = {});

    const std::shared_ptr<HalvardDeviceStore>& store() const { return store_; }

    // Whether credentials are stored for the server (the default one when absent or blank).
    // Never fails: any failure on the way answers false.
    bool isRegistered(const std::optional<std::string>& server) const noexcept;
    // Every stored server (absent or blank argument), or the one server given.
    std::vector<Registration> listRegistrations(const std::optional<std::string>& server) const;

    // Starts a device authorization; with waitForAuthorization goes on polling in this call.
    RegistrationResult registerDevice(const std::string& server, const std::string& clientId,
                                      const std::string& scope,
                                      const std::optional<std::string>& deviceName,
                                      int pollIntervalSeconds, int maxWaitSeconds,
                                      bool waitForAuthorization, bool ignoreSslTrust,
                                      bool setDefault) const;
    // Polls the token endpoint with a fresh DPoP key until an outcome or the wait (at least 5 s)
    // has passed. No sleep reaches past the deadline, and close() ends the wait at once (the
    // result is then "authorization_pending"). Only an authorization writes the store: key and
    // credentials together, under the server's refresh lock.
    RegistrationResult pollRegistration(const std::string& server, const std::string& clientId,
                                        const std::string& deviceCode,
                                        const std::optional<std::string>& verificationUri,
                                        const std::optional<std::string>& userCode,
                                        int pollIntervalSeconds, int maxWaitSeconds,
                                        bool ignoreSslTrust, bool setDefault) const;

    using Deadline = std::chrono::steady_clock::time_point;

    // A user certificate (its OpenSSH line) signed by the service for the public key, with the
    // principal and bound to the SSH server's host-key fingerprint. May refresh the token; the
    // key that signs the proofs is the one the token is bound to. Nothing of it (the wait for
    // another refresh included) runs past `deadline`.
    std::string requestCertificate(const std::optional<std::string>& server, bool ignoreSslTrust,
                                   const std::string& principal,
                                   const std::string& serverFingerprint,
                                   const std::string& publicKey,
                                   const std::optional<std::string>& certificateType,
                                   const std::optional<std::string>& timezone,
                                   std::optional<Deadline> deadline = std::nullopt) const;
    // The HTTP status of the revocation; nothing local changes.
    int revokeDevice(const std::optional<std::string>& server, bool ignoreSslTrust,
                     const std::string& deviceId) const;

    // Ends every poll's wait now and from now on: the runtime is closing.
    void close() noexcept;

    // "missing", "valid", "expired" or "expired-refresh-available" at nowSeconds.
    static std::string tokenStatus(const DeviceCredentials& credentials, std::int64_t nowSeconds);
    // A required member's text; IllegalStateException "Missing expected field: <name>" when it is
    // missing, empty or blank.
    static std::string text(const nlohmann::json& doc, const std::string& name);
    // The identifier of the system's time zone ("UTC" when it cannot be told).
    static std::string systemTimezone();

  private:
    bool sleep(std::chrono::milliseconds duration) const;

    std::shared_ptr<HalvardDeviceStore> store_;
    Sleeper sleeper_;
    std::stop_source closing_;
};

}  // namespace tarnwell::device
