#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnwell::device {

// One server's registration. An immutable value; the tokens are wiped when a copy goes and never
// appear in its text form.
class DeviceCredentials {
  public:
    DeviceCredentials(std::optional<std::string> serverUrl, std::optional<std::string> accessToken,
                      std::optional<std::string> refreshToken, std::int64_t accessTokenExpiresAt,
                      std::optional<std::string> keyId);
    DeviceCredentials(const DeviceCredentials&) = default;
    DeviceCredentials(DeviceCredentials&&) = default;
    DeviceCredentials& operator=(const DeviceCredentials&) = delete;
    DeviceCredentials& operator=(DeviceCredentials&&) = delete;
    ~DeviceCredentials();

    const std::optional<std::string>& serverUrl() const { return serverUrl_; }
    const std::optional<std::string>& accessToken() const { return accessToken_; }
    const std::optional<std::string>& refreshToken() const { return refreshToken_; }
    std::int64_t accessTokenExpiresAt() const { return accessTokenExpiresAt_; }
    const std::optional<std::string>& keyId() const { return keyId_; }

    // "DeviceCredentials{serverUrl='...', keyId='...'}", "null" for an absent value.
    std::string toString() const;
    bool operator==(const DeviceCredentials& other) const;
    std::size_t hash() const;

  private:
    std::optional<std::string> serverUrl_;
    std::optional<std::string> accessToken_;
    std::optional<std::string> refreshToken_;
    std::int64_t accessTokenExpiresAt_;
    std::optional<std::string> keyId_;
};

}  // namespace tarnwell::device
