#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/Clock.h"
#include "device/DeviceStore.h"
#include "device/HalvardHttpClient.h"
#include "device/SoftwareEncryptionProvider.h"

namespace tarnwell::device {

// The file layout of the device store below one base folder:
//   defaults.json                      {"defaultServer": ...}
//   <server key>/config.json           the stored credentials, tokens as "enc::" envelopes
//   <server key>/dpop-key.enc          the envelope of the DPoP key's private JWK
//   <server key>/<key-store file>      the server's PKCS#12 key store
//   keystore-secret                    the key-store password (when no other source is given)
// Every file is replaced whole (temporary file, then rename), mode 0600; folders are 0700. The
// store keeps only its settings in memory; it may be used from several threads.
class AbstractDeviceStore : public DeviceStore {
  public:
    static constexpr const char* KEY_ALIAS = "halvard-mcp";
    static constexpr int RSA_KEY_SIZE = 2048;
    static constexpr const char* TOKEN_PREFIX = "enc::";

    struct Settings {
        std::filesystem::path baseDir;
        std::string keyStoreFileName = "halvard-mcp-hsm.p12";
        // The key-store password; by default the installation's secret file in baseDir. The
        // caller of the function wipes what it returns.
        std::function<std::string()> keyStorePassword;
        // Wall clock for token expiry; the system clock when empty.
        Clock clock;
        // The service client of a refresh; the default options when empty.
        HttpClientFactory httpClients;
    };

    explicit AbstractDeviceStore(Settings settings);

    // The folder name of a server: scheme dropped, trailing "/" dropped, ":" and "/" to "_".
    static std::string toServerKey(const std::string& server);
    // The base folder joined with the server key. Fails with IllegalArgumentException for a
    // server whose key would not name a folder of its own ("", ".", "..").
    std::filesystem::path serverDir(const std::string& server) const;
    void ensureBaseDirExists() const;
    void initServer(const std::string& server) const override;

    std::optional<std::string> getDefaultServer() const override;
    void setDefaultServer(const std::string& server) const override;
    std::vector<std::string> listServers() const override;
    std::optional<DeviceCredentials> loadCredentials(const std::string& server) const override;
    void saveCredentials(const DeviceCredentials& credentials) const override;
    std::optional<std::string> encryptToken(const std::string& server,
                                            const std::optional<std::string>& token) const;
    std::optional<std::string> decryptToken(const std::string& server,
                                            const std::optional<std::string>& stored) const;
    // A new provider over the server's key store (created on first use).
    std::unique_ptr<SoftwareEncryptionProvider> buildHsm(const std::string& server) const;
    void saveDpopPrivateKey(const std::string& server, const std::string& jwk) const override;
    std::string loadDpopPrivateKey(const std::string& server) const override;
    static void restrictPermissions(const std::filesystem::path& file) noexcept;

    const std::filesystem::path& baseDir() const { return settings_.baseDir; }
    const std::string& keyStoreFileName() const { return settings_.keyStoreFileName; }

    std::int64_t currentTimeMillis() const override;
    std::unique_ptr<HalvardHttpClient> httpClient(const std::string& server,
                                                  bool ignoreSslTrust) const override;

  protected:
    std::string lockKey(const std::string& server) const override;

  private:
    Settings settings_;
};

}  // namespace tarnwell::device
