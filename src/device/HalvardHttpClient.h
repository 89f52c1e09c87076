#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::device {

// The wire side of the Halvard service: builds each request, sends it over libcurl and turns the
// reply into a JSON document, a status or an error. Holds only its settings, so one client may
// serve several threads; each call blocks its thread until the reply or a time-out.
//
// Trust: the system's roots, or the file named by SSL_CERT_FILE when set (or the CA file of the
// options). Skipping the certificate check (ignoreSslTrust) comes from a tool argument and is
// honoured only when the operator set the process property tarnwell.halvard.allowInsecureTls=true.
// No proxy, no redirects, http and https only, plain http only to loopback hosts.
class HalvardHttpClient {
  public:
    static constexpr const char* ALLOW_INSECURE_TLS_PROPERTY = "tarnwell.halvard.allowInsecureTls";

    struct Options {
        std::chrono::milliseconds connectTimeout{10000};
        std::chrono::milliseconds requestTimeout{20000};
        // Trusted roots instead of SSL_CERT_FILE or the system's.
        std::optional<std::filesystem::path> caFile;
        // A stop request ends a waiting call with InterruptedException.
        std::stop_token stop;
        // Longer replies fail with IOException.
        std::size_t maxReplyBytes = 4u << 20;
        // No request runs past it: both time-outs are cut to what is left, and a request with
        // nothing left fails at once with HttpTimeoutException.
        std::optional<std::chrono::steady_clock::time_point> deadline;
    };

    // Drops one trailing "/" from the base URL. Fails with IllegalArgumentException for a base
    // URL that is not https (or http to a loopback host), and with IllegalStateException naming
    // the property when ignoreSslTrust is asked for without the operator's permission.
    HalvardHttpClient(std::string_view baseUrl, bool ignoreSslTrust);
    HalvardHttpClient(std::string_view baseUrl, bool ignoreSslTrust, Options options);

    // POST form client_id, scope and, when not blank, device_name; operation "device_authorization".
    nlohmann::json deviceAuthorize(const std::string& clientId, const std::string& scope,
                                   const std::optional<std::string>& deviceName) const;
    // Device-code grant with the proof; the reply's document whatever its status.
    nlohmann::json pollToken(const std::string& clientId, const std::string& deviceCode,
                             const std::string& dpopProof) const;
    // Refresh-token grant with the proof; operation "refresh_token".
    nlohmann::json refreshToken(const std::string& refreshToken, const std::string& dpopProof) const;
    // JSON request for a user certificate; operation "sign".
    nlohmann::json sign(const std::string& accessToken, const std::string& dpopProof,
                        const std::string& publicKey, const std::string& principal,
                        const std::string& serverFingerprint,
                        const std::optional<std::string>& timezone,
                        const std::optional<std::string>& certificateType) const;
    // DELETE of the device; its status whatever it is.
    int revokeDevice(const std::string& deviceId, const std::string& accessToken,
                     const std::string& dpopProof) const;

    std::string deviceAuthorizationUrl() const;
    std::string tokenEndpointUrl() const;
    std::string signEndpointUrl() const;
    // The device id percent-encoded as one path segment. Ids that are empty, "." or "..", or hold
    // "/", "\", "?" or "#", are refused with IllegalArgumentException before anything is sent.
    std::string revokeDeviceUrl(const std::string& deviceId) const;

    const std::string& baseUrl() const { return baseUrl_; }
    bool ignoreSslTrust() const { return ignoreSslTrust_; }
    const Options& options() const { return options_; }
    // Sets the deadline (an earlier one already set stays).
    void limitTo(std::chrono::steady_clock::time_point deadline);

    // application/x-www-form-urlencoded, entries in the given order.
    static std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields);

  private:
    struct Reply {
        long status = 0;
        std::string body;
    };
    Reply execute(const char* method, const std::string& url, std::vector<std::string> headers,
                  std::string body) const;
    nlohmann::json executeJsonRequest(const char* method, const std::string& url,
                                      std::vector<std::string> headers, std::string body,
                                      const char* operation) const;

    std::string baseUrl_;
    bool ignoreSslTrust_;
    Options options_;
};

// How the device store and the service make a client for a server; tests point it at a stand-in
// with its own CA and shorter time-outs.
using HttpClientFactory =
    std::function<std::unique_ptr<HalvardHttpClient>(const std::string& server, bool ignoreSslTrust)>;

// The factory of the running program: default options.
HttpClientFactory defaultHttpClientFactory();

}  // namespace tarnwell::device
