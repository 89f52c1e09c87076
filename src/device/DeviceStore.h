#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/DeviceCredentials.h"
#include "device/DpopSigner.h"
#include "device/HalvardHttpClient.h"

namespace tarnwell::device {

// The device credentials of every registered server. The file layout is the implementer's
// (AbstractDeviceStore); the three operations at the end work only through the others.
class DeviceStore {
  public:
    virtual ~DeviceStore() = default;

    virtual std::optional<std::string> getDefaultServer() const = 0;
    virtual void setDefaultServer(const std::string& server) const = 0;
    virtual std::vector<std::string> listServers() const = 0;
    virtual void initServer(const std::string& server) const = 0;
    virtual std::optional<DeviceCredentials> loadCredentials(const std::string& server) const = 0;
    virtual void saveCredentials(const DeviceCredentials& credentials) const = 0;
    virtual void saveDpopPrivateKey(const std::string& server, const std::string& jwk) const = 0;
    // The caller wipes the result.
    virtual std::string loadDpopPrivateKey(const std::string& server) const = 0;

    // A present, non-blank server normalized; else the default server normalized. Fails with
    // IllegalStateException when neither exists, and with IllegalArgumentException for a server
    // whose files could not have a folder of their own.
    std::string resolveServer(const std::optional<std::string>& server) const;
    // The server's stored DPoP key as a signer.
    DpopSigner loadDpopSigner(const std::string& server) const;
    // The stored access token while it expires more than 60 seconds from now, else one refreshed
    // at the token endpoint (and saved). Refreshes of one server are serialised in the process,
    // and a caller that waited for another's refresh uses its result instead of spending the
    // refresh token again. An absent stored token gives "". The caller wipes the result.
    std::string getCurrentAccessToken(const std::string& server, const DpopSigner& signer,
                                      bool ignoreSslTrust) const;

    // The stored DPoP key and a current access token bound to it. Both are read under the
    // server's refresh lock, so a registration that replaces the key never falls between them
    // (a refresh proof or a request signed with the replaced key would be refused, or would
    // store a token bound to a key that is gone). `deadline` bounds the wait for the lock and
    // the refresh. The caller wipes the token.
    struct CurrentAccess {
        DpopSigner signer;
        std::string accessToken;
    };
    CurrentAccess currentAccess(
        const std::string& server, bool ignoreSslTrust,
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;

    // Runs work while holding the server's refresh lock (bounded wait, as a refresh waits): a
    // registration saves its key and credentials under it, so no refresh in between saves
    // tokens of the key it replaces.
    void withServerLock(const std::string& server, const std::function<void()>& work) const;

    // Seams shared with the registration service: the wall clock (milliseconds since the epoch)
    // and a new service client for a server (time-outs, trusted roots).
    virtual std::int64_t currentTimeMillis() const = 0;
    virtual std::unique_ptr<HalvardHttpClient> httpClient(const std::string& server,
                                                          bool ignoreSslTrust) const = 0;

  protected:
    // getCurrentAccessToken's work; the refresh lock is held.
    std::string currentAccessTokenLocked(
        const std::string& server, const DpopSigner& signer, bool ignoreSslTrust,
        std::optional<std::chrono::steady_clock::time_point> deadline) const;
    // The key that identifies one server's files (the refresh lock is taken per key); fails for
    // a server whose files could not have a folder of their own.
    virtual std::string lockKey(const std::string& server) const = 0;
};

}  // namespace tarnwell::device
