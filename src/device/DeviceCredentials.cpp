/*
 * Holds one server's registration values and clears the tokens from memory on destruction.
 * Equality and hash cover the same five fields, tokens included, while toString leaves out the
 * tokens and the expiry.
 */
#include "device/DeviceCredentials.h"

#include <functional>

#include "device/DeviceEncoding.h"

namespace tarnwell::device {

DeviceCredentials::DeviceCredentials(std::optional<std::string> serverUrl,
                                     std::optional<std::string> accessToken,
                                     std::optional<std::string> refreshToken,
                                     std::int64_t accessTokenExpiresAt,
                                     std::optional<std::string> keyId)
    : serverUrl_(std::move(serverUrl)),
      accessToken_(std::move(accessToken)),
      refreshToken_(std::move(refreshToken)),
      accessTokenExpiresAt_(accessTokenExpiresAt),
      keyId_(std::move(keyId)) {}

// Runs for moved-from objects as well: a moved-from optional still holds a string, which is valid
// to wipe.
DeviceCredentials::~DeviceCredentials() {
    if (accessToken_) {
        DeviceEncoding::wipe(*accessToken_);
    }
    if (refreshToken_) {
        DeviceEncoding::wipe(*refreshToken_);
    }
}

std::string DeviceCredentials::toString() const {
    return "DeviceCredentials{serverUrl='" + serverUrl_.value_or("null") + "', keyId='" +
           keyId_.value_or("null") + "'}";
}

bool DeviceCredentials::operator==(const DeviceCredentials& other) const {
    return serverUrl_ == other.serverUrl_ && accessToken_ == other.accessToken_ &&
           refreshToken_ == other.refreshToken_ &&
           accessTokenExpiresAt_ == other.accessTokenExpiresAt_ && keyId_ == other.keyId_;
}

// Must use the same fields as operator==, so that equal values hash alike. Order counts, and an
// absent text adds 0: three absent texts take h from 1 to 31, 961 and 29791. std::hash may differ
// between program runs, so the result is not fit for storing.
std::size_t DeviceCredentials::hash() const {
    std::size_t h = 1;
    auto mix = [&h](std::size_t v) { h = h * 31 + v; };
    auto text = [](const std::optional<std::string>& s) {
        return s ? std::hash<std::string>{}(*s) : 0;
    };
    mix(text(serverUrl_));
    mix(text(accessToken_));
    mix(text(refreshToken_));
    mix(std::hash<std::int64_t>{}(accessTokenExpiresAt_));
    mix(text(keyId_));
    return h;
}

}  // namespace tarnwell::device
