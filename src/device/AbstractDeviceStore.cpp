/*
 * Keeps device registrations as files below one base folder, with a subfolder per server, and
 * seals the secrets stored there. Paths of one server go through serverDir, which turns its URL
 * into a folder name or refuses it before a file is touched. Saving credentials passes the tokens
 * through encryptToken and loading passes them through decryptToken; these two and the DPoP key
 * methods build a new provider over the server's key store for each use. The shared state is
 * settings_, completed in the constructor and only read afterwards; initServer prepares the folder
 * that the saves write into.
 */
#include "device/AbstractDeviceStore.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>

#include "device/DeviceEncoding.h"
#include "device/KeyStoreSecret.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/SecureFiles.h"

namespace tarnwell::device {
namespace {

constexpr const char* DEFAULTS_FILE = "defaults.json";
constexpr const char* CONFIG_FILE = "config.json";
constexpr const char* DPOP_KEY_FILE = "dpop-key.enc";
// 1 << 20 is 1,048,576 bytes; the same limit is passed when the DPoP key envelope is read.
constexpr std::size_t MAX_JSON_BYTES = 1u << 20;

// Fails with IOException on text that is not JSON, but accepts any JSON value. That the top level
// is an object is checked later, by optionalText.
nlohmann::json readJson(const std::filesystem::path& file) {
    platform::SecureBytes bytes = ssh::SecureFiles::read(file, MAX_JSON_BYTES);
    try {
        return nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception& e) {
        // The parser's text may quote a token; keep the position only.
        std::string where;
        if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
            where = " (error at byte " + std::to_string(pe->byte) + ")";
        }
        throw ssh::IOException("Cannot read " + file.string() + ": not JSON" + where);
    }
}

void writeJson(const std::filesystem::path& file, const nlohmann::json& doc) {
    // With the replace handler, bytes that are not valid UTF-8 are written as the replacement
    // character; the default handler would throw and the save would fail.
    std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
    DeviceEncoding::ScopedWipe wipe(text);
    ssh::SecureFiles::writeAtomically(file, text);
    AbstractDeviceStore::restrictPermissions(file);
}

// A member that must be a string or null; absent reads as absent.
std::optional<std::string> optionalText(const nlohmann::json& doc, const char* name,
                                        const std::filesystem::path& file) {
    if (!doc.is_object()) {
        throw ssh::IOException("Cannot read " + file.string() + ": not a JSON object");
    }
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) {
        return std::nullopt;
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    // Numbers and booleans are accepted as their JSON text, so 42 reads as "42" and true as
    // "true". Arrays and objects fall through to the exception.
    if (it->is_number() || it->is_boolean()) {
        return it->dump();
    }
    throw ssh::IOException("Cannot read " + file.string() + ": member " + name +
                           " is not a string");
}

// An absent member gives 0, while a null or a string is refused. Callers run optionalText on the
// same document first, so a document that is not an object has already been rejected.
std::int64_t expiryOf(const nlohmann::json& doc, const std::filesystem::path& file) {
    auto it = doc.find("accessTokenExpiresAt");
    if (it == doc.end()) {
        return 0;
    }
    // The reader keeps integers from 2^63 to 2^64 - 1 unsigned; as signed they would wrap
    // negative (a token that never seems valid), so they are refused like the doubles below.
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw ssh::IOException("Cannot read " + file.string() +
                               ": accessTokenExpiresAt is out of range");
    }
    // This test also holds for unsigned values; those that get here are at most 2^63 - 1 and
    // convert unchanged.
    if (it->is_number_integer()) {
        return it->get<std::int64_t>();
    }
    if (it->is_number_float()) {
        // Converting a double outside the 64-bit range is undefined: refuse it as unreadable.
        double v = it->get<double>();
        // The bound lies just inside 2^63, about 9.223e18, so the cast is defined. The fraction is
        // cut off: 1700.9 becomes 1700.
        if (std::isfinite(v) && v > -9.2e18 && v < 9.2e18) {
            return static_cast<std::int64_t>(v);
        }
        throw ssh::IOException("Cannot read " + file.string() +
                               ": accessTokenExpiresAt is out of range");
    }
    throw ssh::IOException("Cannot read " + file.string() +
                           ": accessTokenExpiresAt is not an integer");
}

// The error_code overload does not throw on a failed lookup but returns false, so callers handle a
// path that cannot be checked like a missing file.
bool fileExists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

}  // namespace

AbstractDeviceStore::AbstractDeviceStore(Settings settings) : settings_(std::move(settings)) {
    if (!settings_.keyStorePassword) {
        std::filesystem::path dir = settings_.baseDir;
        // The function holds its own copy of the folder, not a reference into this object. The
        // secret is loaded or created when a provider is first built, not while the store is
        // constructed.
        settings_.keyStorePassword = [dir] { return KeyStoreSecret::loadOrCreate(dir); };
    }
    if (!settings_.httpClients) {
        settings_.httpClients = defaultHttpClientFactory();
    }
}

std::string AbstractDeviceStore::toServerKey(const std::string& server) {
    std::string key = server;
    if (key.rfind("https://", 0) == 0) {
        key.erase(0, 8);
    } else if (key.rfind("http://", 0) == 0) {
        key.erase(0, 7);
    }
    while (!key.empty() && key.back() == '/') {
        key.pop_back();
    }
    for (auto& c : key) {
        if (c == ':' || c == '/') {
            c = '_';
        }
    }
    return key;
}

std::filesystem::path AbstractDeviceStore::serverDir(const std::string& server) const {
    std::string key = toServerKey(server);
    if (key.empty() || key == "." || key == ".." || key.find('\0') != std::string::npos) {
        throw ssh::IllegalArgumentException("Invalid server URL: " + server);
    }
    // The base folder is also the program's state folder: a server folder named like one of
    // the files kept there would stand in that file's way (every later seal, or HTTP mode's
    // start, would fail).
    for (const char* own : {DEFAULTS_FILE, KeyStoreSecret::FILE_NAME, "oauth-clients.json",
                            "known_hosts", "tarnwell-ssh-mcp-available-version.json"}) {
        if (key == own || key == settings_.keyStoreFileName) {
            throw ssh::IllegalArgumentException("Server URL " + server +
                                                " is refused: its folder " + key +
                                                " would take the name of a state file");
        }
    }
    return settings_.baseDir / key;
}

void AbstractDeviceStore::ensureBaseDirExists() const {
    ssh::SecureFiles::ensurePrivateDirectory(settings_.baseDir);
}

void AbstractDeviceStore::initServer(const std::string& server) const {
    std::filesystem::path dir = serverDir(server);  // refused before anything is created
    ensureBaseDirExists();
    ssh::SecureFiles::ensurePrivateDirectory(dir);
}

std::optional<std::string> AbstractDeviceStore::getDefaultServer() const {
    std::filesystem::path file = settings_.baseDir / DEFAULTS_FILE;
    if (!fileExists(file)) {
        return std::nullopt;
    }
    nlohmann::json doc = readJson(file);
    // A missing, null or blank value all mean that no default is set; a file that cannot be parsed
    // is an error instead.
    std::optional<std::string> server = optionalText(doc, "defaultServer", file);
    if (!server || DeviceEncoding::isBlank(*server)) {
        return std::nullopt;
    }
    return server;
}

void AbstractDeviceStore::setDefaultServer(const std::string& server) const {
    ensureBaseDirExists();
    writeJson(settings_.baseDir / DEFAULTS_FILE, nlohmann::json{{"defaultServer", server}});
}

// Returns the URLs in directory order, which is unspecified. A missing base folder gives an empty
// list, but one unreadable config.json makes the whole call fail.
std::vector<std::string> AbstractDeviceStore::listServers() const {
    std::vector<std::string> servers;
    if (!fileExists(settings_.baseDir)) {
        return servers;
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(settings_.baseDir, ec);
    if (ec) {
        throw ssh::IOException("Cannot list " + settings_.baseDir.string() + ": " + ec.message());
    }
    for (const auto& entry : it) {
        std::error_code dirEc;
        if (!entry.is_directory(dirEc)) {
            continue;
        }
        std::filesystem::path config = entry.path() / CONFIG_FILE;
        // A folder that initServer has created but that holds no saved credentials yet is not
        // listed.
        if (!fileExists(config)) {
            continue;
        }
        // The URL must come from the file because the folder name cannot be turned back: the
        // scheme is gone, and a "_" may have been ":", "/" or "_".
        std::optional<std::string> url = optionalText(readJson(config), "serverUrl", config);
        if (url && !DeviceEncoding::isBlank(*url)) {
            servers.push_back(*url);
        }
    }
    return servers;
}

std::optional<DeviceCredentials> AbstractDeviceStore::loadCredentials(
    const std::string& server) const {
    std::filesystem::path file = serverDir(server) / CONFIG_FILE;
    if (!fileExists(file)) {
        return std::nullopt;
    }
    nlohmann::json doc = readJson(file);
    // Declared after doc, so it is destroyed first and clears the token strings while the document
    // still exists, also when a later step throws. For a document that is not an object, find
    // returns end() and nothing is touched.
    struct Wipe {
        nlohmann::json& d;
        ~Wipe() {
            for (const char* name : {"accessToken", "refreshToken"}) {
                auto it = d.find(name);
                if (it != d.end() && it->is_string()) {
                    DeviceEncoding::wipe(it->get_ref<std::string&>());
                }
            }
        }
    } wipe{doc};
    std::optional<std::string> serverUrl = optionalText(doc, "serverUrl", file);
    std::optional<std::string> access = optionalText(doc, "accessToken", file);
    std::optional<std::string> refresh = optionalText(doc, "refreshToken", file);
    std::int64_t expiry = expiryOf(doc, file);
    std::optional<std::string> keyId = optionalText(doc, "keyId", file);
    std::optional<std::string> accessPlain = decryptToken(server, access);
    std::optional<std::string> refreshPlain = decryptToken(server, refresh);
    // decryptToken returned separate strings, even for a value it passed through, so wiping the
    // stored forms leaves accessPlain and refreshPlain intact.
    if (access) DeviceEncoding::wipe(*access);
    if (refresh) DeviceEncoding::wipe(*refresh);
    return DeviceCredentials(std::move(serverUrl), std::move(accessPlain), std::move(refreshPlain),
                             expiry, std::move(keyId));
}

// Credentials without a server URL are refused with IllegalArgumentException: the empty name fails
// in serverDir, before config.json is written.
void AbstractDeviceStore::saveCredentials(const DeviceCredentials& credentials) const {
    std::string server = credentials.serverUrl().value_or(std::string());
    // An absent value is written as null, which optionalText reads back as absent.
    auto toJson = [](const std::optional<std::string>& s) {
        return s ? nlohmann::json(*s) : nlohmann::json();
    };
    // Both tokens are sealed before the file is replaced, so a failure of the key store leaves the
    // previous config.json as it was.
    std::optional<std::string> access = encryptToken(server, credentials.accessToken());
    std::optional<std::string> refresh = encryptToken(server, credentials.refreshToken());
    nlohmann::json doc = {{"accessToken", toJson(access)},
                          {"accessTokenExpiresAt", credentials.accessTokenExpiresAt()},
                          {"keyId", toJson(credentials.keyId())},
                          {"refreshToken", toJson(refresh)},
                          {"serverUrl", toJson(credentials.serverUrl())}};
    writeJson(serverDir(server) / CONFIG_FILE, doc);
}

// An absent or blank token is returned as it is, without opening the key store. Sealing the same
// token twice gives different text, since encrypt draws a new key and IV each time.
std::optional<std::string> AbstractDeviceStore::encryptToken(
    const std::string& server, const std::optional<std::string>& token) const {
    if (!token || DeviceEncoding::isBlank(*token)) {
        return token;
    }
    return TOKEN_PREFIX + buildHsm(server)->encrypt(*token);
}

std::optional<std::string> AbstractDeviceStore::decryptToken(
    const std::string& server, const std::optional<std::string>& stored) const {
    // The prefix decides: text without it is taken as a plain token and returned unchanged. The
    // next saveCredentials with that token stores it sealed.
    if (!stored || DeviceEncoding::isBlank(*stored) || stored->rfind(TOKEN_PREFIX, 0) != 0) {
        return stored;
    }
    // 5 is the length of TOKEN_PREFIX, "enc::"; the two must change together.
    return buildHsm(server)->decrypt(std::string_view(*stored).substr(5));
}

std::unique_ptr<SoftwareEncryptionProvider> AbstractDeviceStore::buildHsm(
    const std::string& server) const {
    std::filesystem::path path = serverDir(server) / settings_.keyStoreFileName;
    // The password is requested again for each provider and handed on to the builder; the store
    // keeps no copy of it in settings_.
    std::string password = settings_.keyStorePassword();
    SoftwareEncryptionProvider::Builder builder;
    builder.keyStorePath(path).keyAlias(KEY_ALIAS).keyStorePassword(std::move(password)).rsaKeySize(
        RSA_KEY_SIZE);
    return builder.build();
}

void AbstractDeviceStore::saveDpopPrivateKey(const std::string& server,
                                             const std::string& jwk) const {
    // This file holds the bare envelope without the "enc::" prefix, which is why
    // loadDpopPrivateKey calls decrypt directly and not decryptToken. Sealing comes first, so a
    // failure there leaves an existing key file in place.
    std::string envelope = buildHsm(server)->encrypt(jwk);
    std::filesystem::path file = serverDir(server) / DPOP_KEY_FILE;
    ssh::SecureFiles::writeAtomically(file, envelope);
    restrictPermissions(file);
}

std::string AbstractDeviceStore::loadDpopPrivateKey(const std::string& server) const {
    std::filesystem::path file = serverDir(server) / DPOP_KEY_FILE;
    if (!fileExists(file)) {
        throw ssh::IllegalStateException("DPoP key not found for " + server +
                                         " - run halvard_register first");
    }
    platform::SecureBytes bytes = ssh::SecureFiles::read(file, MAX_JSON_BYTES);
    std::string text(bytes.begin(), bytes.end());
    return buildHsm(server)->decrypt(text);
}

void AbstractDeviceStore::restrictPermissions(const std::filesystem::path& file) noexcept {
    ssh::SecureFiles::restrictPermissions(file);
}

std::int64_t AbstractDeviceStore::currentTimeMillis() const { return nowMillis(settings_.clock); }

std::unique_ptr<HalvardHttpClient> AbstractDeviceStore::httpClient(const std::string& server,
                                                                   bool ignoreSslTrust) const {
    return settings_.httpClients(server, ignoreSslTrust);
}

// Spellings of a server that share a folder also share a lock: with or without the scheme or a
// trailing "/", the result is the same. Normalizing also makes "a/./b" and "a/b" agree in the base
// folder.
std::string AbstractDeviceStore::lockKey(const std::string& server) const {
    return serverDir(server).lexically_normal().string();
}

}  // namespace tarnwell::device
