/*
 * Exercises the per-server state folder of the device store: names, permissions, sealing of tokens
 * and of the DPoP key, and the refresh of access tokens. The layout tests work on a temporary
 * folder alone and inspect the files that the store writes. The refresh tests register a device at
 * a node service shared by the suite and save its tokens with a chosen expiry; then they ask for
 * the current token and compare the stored file and the service's refresh count. Their clock is
 * frozen, so expiry limits can be checked to the second.
 */
#include "device/HalvardDeviceStore.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <limits>
#include <thread>

#include "device/DeviceEncoding.h"
#include "device/DeviceExceptions.h"
#include "device/DeviceTestSupport.h"
#include "device/KeyStoreSecret.h"
#include "ssh/common/SecureFiles.h"
#include "device/ServerUrlNormalizer.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Properties.h"

namespace tarnwell::device {
namespace {

using test::failureOf;

using nlohmann::json;

// A supplied password keeps the secret file out of these tests; those about that file use the
// constructor that takes a folder and a file name.
AbstractDeviceStore::Settings fastSettings(const std::filesystem::path& base) {
    AbstractDeviceStore::Settings s;
    s.baseDir = base;
    s.keyStorePassword = [] { return std::string("test key-store secret"); };
    return s;
}

TEST(DeviceStoreLayoutTest, ServerKeysNameOneFolderEach) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://HOST:8443/", "HOST_8443"},
        {"http://HOST//", "HOST"},
        {"HTTPS://Host:1", "HTTPS___Host_1"},
        {"https://[::1]:9", "[__1]_9"},
        {"halvard.example", "halvard.example"},
    };
    for (const auto& [url, key] : cases) {
        EXPECT_EQ(AbstractDeviceStore::toServerKey(url), key) << url;
    }
    test::TempDir dir;
    HalvardDeviceStore store(fastSettings(dir.path()));
    EXPECT_EQ(store.serverDir("https://h.example:8443"), dir / "h.example_8443");
    // Keys that would name the base folder or its parent are refused.
    for (const char* bad : {"", "https://", "https://.", "https://..", "http://..//"}) {
        EXPECT_THROW(store.serverDir(bad), ssh::IllegalArgumentException) << bad;
    }
}

TEST(DeviceStoreLayoutTest, DefaultServerAndListing) {
    test::TempDir dir;
    // Two levels are missing here, so the first write has to create both, and both are checked for
    // mode 0700.
    auto base = dir / "state" / ".halvard-mcp";
    HalvardDeviceStore store(fastSettings(base));
    EXPECT_TRUE(store.listServers().empty());
    EXPECT_FALSE(store.getDefaultServer());
    // A blank server name counts as none given and falls back to the default, which is not set
    // yet.
    EXPECT_EQ(failureOf<ssh::IllegalStateException>([&] { store.resolveServer(std::string("  ")); }),
              "No server specified and no default server configured. Run 'halvard init <server>' first.");
    // Resolving trims blanks, lowers the scheme and drops the trailing slash, but leaves the host
    // as typed.
    EXPECT_EQ(store.resolveServer(std::string(" HTTPS://H.example/ ")), "https://H.example");

    store.setDefaultServer("halvard.example");
    EXPECT_EQ(test::modeOf(base), 0700u);
    EXPECT_EQ(test::modeOf(dir / "state"), 0700u);
    EXPECT_EQ(test::modeOf(base / "defaults.json"), 0600u);
    EXPECT_EQ(json::parse(test::readText(base / "defaults.json")), json({{"defaultServer", "halvard.example"}}));
    // The default is kept as it was given; the scheme is added only when it is resolved.
    EXPECT_EQ(store.getDefaultServer(), "halvard.example");
    EXPECT_EQ(store.resolveServer(std::nullopt), "https://halvard.example");

    test::writeText(base / "defaults.json", R"({"defaultServer":" \t","other":1})");
    EXPECT_FALSE(store.getDefaultServer());
    EXPECT_THROW(store.resolveServer(std::nullopt), ssh::IllegalStateException);

    store.initServer("https://a.example");
    // This is the only folder whose config names a server, so it alone is listed. A folder without
    // a config, one with a blank URL and a plain file are passed over in silence.
    store.saveCredentials(DeviceCredentials("https://a.example", std::nullopt, std::nullopt, 5, std::nullopt));
    std::filesystem::create_directories(base / "no-config");
    std::filesystem::create_directories(base / "blank");
    test::writeText(base / "blank" / "config.json", R"({"serverUrl":"  "})");
    test::writeText(base / "stray-file", "x");
    EXPECT_EQ(store.listServers(), std::vector<std::string>{"https://a.example"});
    // A config that cannot be parsed is different: it stops the listing, so damage does not look
    // like a missing server.
    test::writeText(base / "blank" / "config.json", "{not json");
    EXPECT_THROW(store.listServers(), ssh::IOException);
}

TEST(DeviceStoreLayoutTest, CredentialsAreSealedAtRestAndReadBack) {
    test::TempDir dir;
    HalvardDeviceStore store(fastSettings(dir.path()));
    const std::string server = "https://h.example:8443";
    store.initServer(server);
    DeviceCredentials creds(server, std::string("access-secret"), std::string("refresh-secret"),
                            1767000000, std::string("kid-1"));
    store.saveCredentials(creds);
    auto file = dir / "h.example_8443" / "config.json";
    EXPECT_EQ(test::modeOf(file), 0600u);
    EXPECT_EQ(test::modeOf(dir / "h.example_8443"), 0700u);
    EXPECT_EQ(test::modeOf(dir / "h.example_8443" / "halvard-mcp-hsm.p12"), 0600u);
    std::string text = test::readText(file);
    // Both tokens contain the word "secret" and no other value does, so one search shows that
    // neither is readable.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    json doc = json::parse(text);
    std::vector<std::string> names;
    // The JSON type keeps object members sorted by name, so the list below fixes the exact set in
    // alphabetical order.
    for (auto& [k, v] : doc.items()) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"accessToken", "accessTokenExpiresAt", "keyId",
                                               "refreshToken", "serverUrl"}));
    // rfind with position 0 matches only at the start, which makes this a prefix test.
    EXPECT_EQ(doc["accessToken"].get<std::string>().rfind("enc::", 0), 0u);
    EXPECT_EQ(doc["keyId"], "kid-1");
    EXPECT_EQ(doc["serverUrl"], server);
    EXPECT_EQ(doc["accessTokenExpiresAt"], 1767000000);
    EXPECT_EQ(store.loadCredentials(server), creds);
    // The text form leaves out both tokens, so printing credentials does not reveal them.
    EXPECT_EQ(creds.toString(), "DeviceCredentials{serverUrl='https://h.example:8443', keyId='kid-1'}");
    EXPECT_EQ(DeviceCredentials(std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt).toString(),
              "DeviceCredentials{serverUrl='null', keyId='null'}");
    EXPECT_EQ(creds.hash(), DeviceCredentials(creds).hash());

    // Blank tokens are stored unchanged, absent ones as null; tokens in the clear stay readable.
    store.saveCredentials(DeviceCredentials(server, std::string(" "), std::nullopt, 0, std::nullopt));
    doc = json::parse(test::readText(file));
    EXPECT_EQ(doc["accessToken"], " ");
    EXPECT_TRUE(doc["refreshToken"].is_null());
    test::writeText(file, R"({"serverUrl":"x","accessToken":"plain-a","refreshToken":"plain-r","extra":[1]})");
    auto plain = store.loadCredentials(server);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->accessToken(), "plain-a");
    EXPECT_EQ(plain->refreshToken(), "plain-r");
    // A missing expiry reads as 0, far in the past, and the unknown member "extra" is ignored.
    EXPECT_EQ(plain->accessTokenExpiresAt(), 0);
    EXPECT_FALSE(plain->keyId());
    // An explicit null is not the same as a missing member: it is refused.
    test::writeText(file, R"({"accessTokenExpiresAt":null})");
    EXPECT_THROW(store.loadCredentials(server), ssh::IOException);
    // Expiries no 64-bit count of seconds can hold are unreadable, not converted.
    for (const char* far : {"1e300", "-1e300", "9.3e18", "9223372036854775808",
                            "18446744073709551615", "18446744073709551616", "-9223372036854775809"}) {
        test::writeText(file, std::string(R"({"accessTokenExpiresAt":)") + far + "}");
        EXPECT_THROW(store.loadCredentials(server), ssh::IOException) << far;
    }
    // Floating-point notation alone is no reason to refuse: this value is in range and becomes
    // 1700000000.
    test::writeText(file, R"({"accessTokenExpiresAt":1.7e9})");
    EXPECT_EQ(store.loadCredentials(server)->accessTokenExpiresAt(), 1700000000);
    // A server without a config gives an empty result here, not a failure.
    EXPECT_FALSE(store.loadCredentials("https://never.example"));
}

TEST(DeviceStoreLayoutTest, DpopKeyIsOneEnvelopeAndAReplacedKeyStoreCannotOpenIt) {
    test::TempDir dir;
    HalvardDeviceStore store(fastSettings(dir.path()));
    const std::string server = "https://h.example";
    EXPECT_EQ(failureOf<ssh::IllegalStateException>([&] { store.loadDpopPrivateKey(server); }),
              "DPoP key not found for https://h.example - run halvard_register first");
    store.initServer(server);
    DpopSigner signer = DpopSigner::generate();
    store.saveDpopPrivateKey(server, signer.privateJwkJson());
    std::string stored = test::readText(dir / "h.example" / "dpop-key.enc");
    EXPECT_EQ(test::modeOf(dir / "h.example" / "dpop-key.enc"), 0600u);
    // Only characters of standard base64 may appear, so no JSON of the key shows through.
    EXPECT_EQ(stored.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(store.loadDpopSigner(server).keyId(), signer.keyId());
    // Seals the tokens under the first key store as well, so that the swap below affects both
    // files.
    store.saveCredentials(DeviceCredentials(server, std::string("a"), std::string("r"), 1, std::nullopt));

    // A key store replaced by a new one (same password) no longer opens the envelopes.
    std::filesystem::remove(dir / "h.example" / "halvard-mcp-hsm.p12");
    // With the file gone this makes a new key store. The password is unchanged, so what fails
    // below is the key inside and not access to the store.
    store.buildHsm(server);
    EXPECT_THROW(store.loadDpopPrivateKey(server), GeneralSecurityException);
    EXPECT_THROW(store.loadCredentials(server), GeneralSecurityException);
    // A damaged envelope fails too.
    test::writeText(dir / "h.example" / "dpop-key.enc", "AAAA");
    // The text is valid base64 but only three bytes long. It is reported as a bad argument,
    // whereas an envelope sealed under another key is a security failure.
    EXPECT_THROW(store.loadDpopPrivateKey(server), ssh::IllegalArgumentException);
}

TEST(DeviceStoreLayoutTest, KeyStoreSecretIsPerInstallationAndCreatedOnce) {
    test::TempDir one, two;
    // This constructor is given no password, so the key store's password comes from the secret
    // file in the base folder.
    HalvardDeviceStore a(one.path(), "halvard-mcp-hsm.p12");
    // Building the store touches nothing; the first seal creates the secret.
    EXPECT_FALSE(std::filesystem::exists(one / "keystore-secret"));
    a.initServer("https://h.example");
    std::string sealed = *a.encryptToken("https://h.example", std::string("t"));
    auto secretFile = one / "keystore-secret";
    EXPECT_EQ(test::modeOf(secretFile), 0600u);
    std::string secret = test::readText(secretFile);
    // 32 bytes in padded base64 take 44 characters: eleven groups of four.
    EXPECT_EQ(secret.size(), 44u);
    EXPECT_EQ(DeviceEncoding::decodeBase64(secret).size(), 32u);
    // Another store over the same folder reads the same secret and opens the token.
    HalvardDeviceStore again(one.path(), "halvard-mcp-hsm.p12");
    EXPECT_EQ(again.decryptToken("https://h.example", sealed), "t");
    // Another installation has its own secret.
    EXPECT_NE(KeyStoreSecret::loadOrCreate(two.path()), secret);

    // Concurrent first uses agree on one secret.
    test::TempDir three;
    // Sized before the threads start, so each one writes to its own element and no lock is needed;
    // the joins come before the elements are read.
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] { seen[i] = KeyStoreSecret::loadOrCreate(three.path()); });
    }
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);

    // An emptied secret file is an error and is not filled anew, since a new secret could not open
    // key stores protected by the old one.
    test::writeText(secretFile, "");
    EXPECT_THROW(KeyStoreSecret::loadOrCreate(one.path()), ssh::IllegalStateException);
}

TEST(DeviceStoreLayoutTest, DefaultStoreKeepsEverythingBelowTheHomeFolder) {
    test::TempDir home;
    // user.home is shared by the whole process. It is changed only while the default store is
    // built and then put back; the store goes on using the folder it took from it.
    std::string saved = ssh::Properties::get("user.home", "");
    ssh::Properties::set("user.home", home.path().string());
    auto store = HalvardDeviceStore::defaultStore();
    ssh::Properties::set("user.home", saved);
    // Normalised first, so that the listing and the resolved default can be compared with the same
    // text.
    const std::string server = ServerUrlNormalizer::normalize("halvard.example:8443");
    store->initServer(server);
    store->saveDpopPrivateKey(server, DpopSigner::generate().privateJwkJson());
    store->saveCredentials(DeviceCredentials(server, std::string("a"), std::string("r"), 7, std::string("k")));
    store->setDefaultServer(server);
    auto base = home / ".halvard-mcp";
    for (const char* f : {"keystore-secret", "defaults.json", "halvard.example_8443/config.json",
                          "halvard.example_8443/dpop-key.enc", "halvard.example_8443/halvard-mcp-hsm.p12"}) {
        EXPECT_EQ(test::modeOf(base / f), 0600u) << f;
    }
    EXPECT_EQ(test::modeOf(base), 0700u);
    EXPECT_EQ(test::modeOf(base / "halvard.example_8443"), 0700u);
    EXPECT_EQ(store->listServers(), std::vector<std::string>{server});
    EXPECT_EQ(store->resolveServer(std::nullopt), server);
    EXPECT_EQ(store->loadCredentials(server)->accessToken(), "a");
}

TEST(DeviceStoreLayoutTest, OpenFoldersOfOursAreMadePrivateBeforeUse) {
    test::TempDir dir;
    auto base = dir / ".halvard-mcp";
    const std::string server = "https://h.example";
    std::filesystem::create_directories(base / "h.example");
    for (const auto& p : {base, base / "h.example"}) {
        // Setting the mode directly gives a full 0777, which the process's umask could have
        // narrowed at creation.
        std::filesystem::permissions(p, std::filesystem::perms::all);
    }
    HalvardDeviceStore store(base, "halvard-mcp-hsm.p12");  // the secret file in the base folder
    ASSERT_TRUE(store.encryptToken(server, std::string("t")));
    EXPECT_EQ(test::modeOf(base), 0700u);
    EXPECT_EQ(test::modeOf(base / "h.example"), 0700u);
    // Opened up a second time to show that saving the default server tightens the folder too, and
    // not only sealing a token.
    std::filesystem::permissions(base, std::filesystem::perms::all);
    store.setDefaultServer(server);
    EXPECT_EQ(test::modeOf(base), 0700u);
}

TEST(DeviceStoreLayoutTest, AServerNamedLikeAStateFileIsRefusedBeforeAnythingIsWritten) {
    test::TempDir dir;
    auto base = dir / ".halvard-mcp";
    HalvardDeviceStore store(fastSettings(base));
    for (const char* url : {"https://keystore-secret", "https://oauth-clients.json",
                            "https://defaults.json", "https://halvard-mcp-hsm.p12",
                            "http://tarnwell-ssh-mcp-available-version.json", "https://known_hosts"}) {
        EXPECT_THROW(store.resolveServer(std::string(url)), ssh::IllegalArgumentException) << url;
        EXPECT_THROW(store.initServer(url), ssh::IllegalArgumentException) << url;
        EXPECT_THROW(store.saveCredentials(DeviceCredentials(url, std::string("a"), std::nullopt, 1,
                                                             std::nullopt)),
                     ssh::IllegalArgumentException)
            << url;
    }
    // The bare name is completed to a URL before the check, so leaving out the scheme does not get
    // round it.
    EXPECT_EQ(failureOf<ssh::IllegalArgumentException>(
                  [&] { store.resolveServer(std::string("keystore-secret")); }),
              "Server URL https://keystore-secret is refused: its folder keystore-secret would take "
              "the name of a state file");
    // Even the base folder is absent, so the refusals came before the first step that creates
    // anything.
    EXPECT_FALSE(std::filesystem::exists(base));
    // Names that only resemble them are ordinary servers.
    EXPECT_EQ(store.resolveServer(std::string("keystore-secret.example")),
              "https://keystore-secret.example");
}

TEST(DeviceStoreLayoutTest, CrashBetweenWriteAndRenameLeavesTheOldFileWhole) {
    test::TempDir dir;
    HalvardDeviceStore store(fastSettings(dir.path()));
    const std::string server = "https://h.example";
    store.initServer(server);
    DeviceCredentials old(server, std::string("old-access"), std::string("old-refresh"), 100, std::string("k"));
    store.saveCredentials(old);
    auto file = dir / "h.example" / "config.json";
    std::string before = test::readText(file);

    // The hook is set only in the child, whose memory is separate, so the parent's later saves run
    // without it. Leaving through _exit also skips destructors; otherwise the child would remove
    // the temporary folder that the parent still checks.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The process dies after the new bytes are on disk and before they replace the file.
        ssh::SecureFiles::beforeRename = [](const std::filesystem::path&) { ::_exit(42); };
        // If the save never reached the hook, the child would go on to exit with 0 and the check
        // for 42 would fail.
        store.saveCredentials(DeviceCredentials(server, std::string("new"), std::string("new"), 200, std::nullopt));
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
    EXPECT_EQ(test::readText(file), before);
    EXPECT_EQ(store.loadCredentials(server), old);
    // Whatever the dead child left behind is neither listed as a server nor in the way of the next
    // save.
    EXPECT_EQ(store.listServers(), std::vector<std::string>{server});
    // The next save goes through as usual.
    store.saveCredentials(DeviceCredentials(server, std::string("n"), std::nullopt, 300, std::nullopt));
    EXPECT_EQ(store.loadCredentials(server)->accessTokenExpiresAt(), 300);

    auto loose = dir / "loose.txt";
    test::writeText(loose, "x");
    // This is mode 0744. The result must be 0600, so the owner's execute bit goes as well as the
    // access of others.
    std::filesystem::permissions(loose, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                            std::filesystem::perms::others_read);
    AbstractDeviceStore::restrictPermissions(loose);
    EXPECT_EQ(test::modeOf(loose), 0600u);
    AbstractDeviceStore::restrictPermissions(dir / "missing");  // no failure
}

// The access-token refresh against the stand-in service, with a fixed clock.
class TokenRefreshTest : public ::testing::Test {
  protected:
    // One service process for the suite, so what a test changes in it lasts until SetUp resets it.
    static void SetUpTestSuite() { standIn_ = new test::StandIn(); }
    static void TearDownTestSuite() { delete standIn_; }

    void SetUp() override {
        standIn_->command({{"cmd", "clear"}});
        // Sent without "overrides", this command returns refresh replies to normal, so no test
        // inherits another's changes.
        standIn_->command({{"cmd", "refreshOverrides"}});
        standIn_->command({{"cmd", "lifetime"}, {"seconds", 3600}});
        now_ = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
        auto s = fastSettings(dir_.path());
        // Half a second past a full second: 1767000000 would become 1767000000500. A store that
        // rounded up would save expiries one second later than the tests expect.
        std::int64_t nowMs = now_ * 1000 + 500;
        s.clock = [nowMs] { return nowMs; };
        s.httpClients = standIn_->factory();
        store_ = std::make_unique<HalvardDeviceStore>(std::move(s));
        server_ = standIn_->url();
    }

    // A registration at the stand-in whose access token expires `offset` seconds from now.
    json registerDevice(std::int64_t offset) {
        // Goes through the HTTP client directly so that the test, not the server's reply, decides
        // the stored expiry. The same signer_ makes the proof and is saved as the DPoP key, so the
        // tokens belong to the key used for later refreshes.
        auto client = standIn_->factory()(server_, false);
        standIn_->command({{"cmd", "outcomes"}, {"outcomes", {"success"}}});
        json auth = client->deviceAuthorize("halvard-cli", "signing", std::nullopt);
        json tokens = client->pollToken("halvard-cli", auth["device_code"],
                                        signer_.createProof("POST", client->tokenEndpointUrl()));
        store_->initServer(server_);
        store_->saveDpopPrivateKey(server_, signer_.privateJwkJson());
        store_->saveCredentials(DeviceCredentials(server_, tokens["access_token"].get<std::string>(),
                                                  tokens["refresh_token"].get<std::string>(),
                                                  now_ + offset, signer_.keyId()));
        return tokens;
    }
    // Tests compare this with a value read beforehand and do not rely on it starting at zero.
    int refreshes() { return standIn_->log()["refreshCount"]; }
    std::filesystem::path config() { return store_->serverDir(server_) / "config.json"; }

    static test::StandIn* standIn_;
    test::TempDir dir_;
    std::int64_t now_ = 0;
    std::unique_ptr<HalvardDeviceStore> store_;
    std::string server_;
    DpopSigner signer_ = DpopSigner::generate();
};

test::StandIn* TokenRefreshTest::standIn_ = nullptr;

TEST_F(TokenRefreshTest, SixtyOneSecondsBeforeExpiryTheStoredTokenIsUsed) {
    // 61 seconds left is just above the margin of 60, so the service must not be asked.
    json tokens = registerDevice(61);
    int before = refreshes();
    EXPECT_EQ(store_->getCurrentAccessToken(server_, signer_, false), tokens["access_token"]);
    EXPECT_EQ(refreshes(), before);
}

TEST_F(TokenRefreshTest, SixtySecondsBeforeExpiryTheTokenIsRefreshedAndSavedSealed) {
    // Exactly 60 seconds left already counts as due; together with the test above this pins the
    // limit.
    json tokens = registerDevice(60);
    int before = refreshes();
    std::string fresh = store_->getCurrentAccessToken(server_, signer_, false);
    EXPECT_NE(fresh, tokens["access_token"]);
    EXPECT_EQ(refreshes(), before + 1);
    json req = standIn_->lastRequest();
    EXPECT_EQ(req["dpop"]["ok"], true) << req;
    // A refresh presents no access token, so its proof has no token hash to carry.
    EXPECT_FALSE(req["dpop"]["claims"].contains("ath"));
    auto saved = store_->loadCredentials(server_);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->accessToken(), fresh);
    EXPECT_NE(saved->refreshToken(), tokens["refresh_token"]);
    // 3600 is the lifetime set in SetUp, counted from the frozen clock.
    EXPECT_EQ(saved->accessTokenExpiresAt(), now_ + 3600);
    EXPECT_EQ(saved->keyId(), signer_.keyId());
    EXPECT_EQ(saved->serverUrl(), server_);
    std::string text = test::readText(config());
    EXPECT_EQ(text.find(fresh), std::string::npos);
    // Now valid for an hour: the next call uses it as stored.
    EXPECT_EQ(store_->getCurrentAccessToken(server_, signer_, false), fresh);
    EXPECT_EQ(refreshes(), before + 1);
}

TEST_F(TokenRefreshTest, RefreshRepliesWithoutOptionalMembersKeepOrDefault) {
    struct Case {
        // lifetime is the number of seconds expected on top of now_. A missing or unusable
        // "expires_in" counts as 86400, one day, while digits given as text, such as "120", are
        // accepted.
        json overrides;
        bool keepsOldRefresh;
        std::int64_t lifetime;
    } cases[] = {
        {{{"omit", {"refresh_token"}}}, true, 3600},
        {{{"omit", {"expires_in"}}}, false, 86400},
        {{{"set", {{"expires_in", "120"}}}}, false, 120},
        // Beyond the signed 64-bit range: ignored like a lifetime that is not a number.
        {{{"set", {{"expires_in", 9223372036854775808ULL}}}}, false, 86400},
        {{{"set", {{"refresh_token", nullptr}}}}, false, 3600},
    };
    for (const auto& c : cases) {
        // Already expired, so each round has to refresh; registering anew also gives it a refresh
        // token of its own to compare with.
        json tokens = registerDevice(-5);
        standIn_->command({{"cmd", "refreshOverrides"}, {"overrides", c.overrides}});
        store_->getCurrentAccessToken(server_, signer_, false);
        auto saved = store_->loadCredentials(server_);
        ASSERT_TRUE(saved) << c.overrides;
        if (c.keepsOldRefresh) {
            EXPECT_EQ(saved->refreshToken(), tokens["refresh_token"]) << c.overrides;
        } else {
            EXPECT_NE(saved->refreshToken(), tokens["refresh_token"]) << c.overrides;
        }
        EXPECT_EQ(saved->accessTokenExpiresAt(), now_ + c.lifetime) << c.overrides;
    }
    // The last case: a null refresh token in the reply is kept as the empty text.
    EXPECT_EQ(store_->loadCredentials(server_)->refreshToken(), "");
}

TEST_F(TokenRefreshTest, ExtremeExpiriesNeitherOverflowNorWrap) {
    json tokens = registerDevice(0);
    // The smallest possible expiry: subtracting the current time from it would wrap to a large
    // positive number and make the token look valid for ages.
    store_->saveCredentials(DeviceCredentials(server_, tokens["access_token"].get<std::string>(),
                                              tokens["refresh_token"].get<std::string>(),
                                              std::numeric_limits<std::int64_t>::min(), signer_.keyId()));
    standIn_->command({{"cmd", "refreshOverrides"},
                       {"overrides", {{"set", {{"expires_in", "9223372036854775807"}}}}}});
    int before = refreshes();
    // As far back as it goes is expired; a lifetime as long as it goes saturates.
    std::string fresh = store_->getCurrentAccessToken(server_, signer_, false);
    EXPECT_EQ(refreshes(), before + 1);
    // The current time plus the largest lifetime does not fit into 64 bits, so the sum must stop
    // at the maximum. The token then has to count as valid, as the next call shows.
    EXPECT_EQ(store_->loadCredentials(server_)->accessTokenExpiresAt(),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(store_->getCurrentAccessToken(server_, signer_, false), fresh);
    EXPECT_EQ(refreshes(), before + 1);
}

TEST_F(TokenRefreshTest, FailedRefreshesChangeNothing) {
    registerDevice(0);
    std::string before = test::readText(config());
    // Empty, null and blank tokens are all treated as no token at all.
    for (json set : {json{{"access_token", ""}}, json{{"access_token", nullptr}}, json{{"access_token", "  "}}}) {
        standIn_->command({{"cmd", "refreshOverrides"}, {"overrides", {{"set", set}}}});
        EXPECT_EQ(failureOf<ssh::IllegalStateException>(
                      [&] { store_->getCurrentAccessToken(server_, signer_, false); }),
                  "Token refresh failed: no access_token returned by server");
        // The stand-in rotated the refresh token, but nothing here was saved.
        EXPECT_EQ(test::readText(config()), before);
        // The failed attempt used up the stored refresh token, so the next round needs a new
        // registration, and the text to compare with has to be read again.
        registerDevice(0);
        before = test::readText(config());
    }
    // Clears the last bad token reply, so that the failure below comes from the 500 status alone.
    standIn_->command({{"cmd", "refreshOverrides"}});
    standIn_->fault("/oauth2/token", {{"status", 500}, {"body", "{}"}});
    EXPECT_EQ(failureOf<HalvardApiException>([&] { store_->getCurrentAccessToken(server_, signer_, false); }),
              "Server returned 500 for refresh_token: {}");
    EXPECT_EQ(test::readText(config()), before);

    // An expiry of now is due, and a refresh token of one blank counts as none, so the user is
    // told to start again.
    store_->saveCredentials(DeviceCredentials(server_, std::string("a"), std::string(" "), now_, std::nullopt));
    EXPECT_EQ(failureOf<ssh::IllegalStateException>([&] { store_->getCurrentAccessToken(server_, signer_, false); }),
              "Access token expired and no refresh token available. Run 'halvard init " + server_ + "' again.");
    EXPECT_EQ(failureOf<ssh::IllegalStateException>(
                  [&] { store_->getCurrentAccessToken("https://other.example", signer_, false); }),
              "Not initialised for https://other.example \xE2\x80\x94 run 'halvard init https://other.example' first");
}

TEST_F(TokenRefreshTest, TokensInTheClearAreSealedByTheNextRefresh) {
    json tokens = registerDevice(0);
    // Written past the store, which would have sealed the tokens; the DPoP key saved by
    // registerDevice stays in place for the refresh.
    test::writeText(config(), json({{"serverUrl", server_},
                                    {"accessToken", tokens["access_token"]},
                                    {"refreshToken", tokens["refresh_token"]},
                                    {"accessTokenExpiresAt", now_ - 10},
                                    {"keyId", *signer_.keyId()}})
                                  .dump());
    std::string fresh = store_->getCurrentAccessToken(server_, signer_, false);
    json doc = json::parse(test::readText(config()));
    // Both tokens must carry the prefix: the refresh replaces the whole pair and leaves nothing in
    // the clear.
    EXPECT_EQ(doc["accessToken"].get<std::string>().rfind("enc::", 0), 0u);
    EXPECT_EQ(doc["refreshToken"].get<std::string>().rfind("enc::", 0), 0u);
    EXPECT_EQ(store_->loadCredentials(server_)->accessToken(), fresh);
}

}  // namespace
}  // namespace tarnwell::device
