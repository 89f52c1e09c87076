#include "device/HalvardService.h"

#include <gtest/gtest.h>

#include <openssl/provider.h>

#include <atomic>
#include <limits>
#include <thread>

#include "device/DeviceTestSupport.h"
#include "ssh/keys/SshKeyPairGenerator.h"
#include "ssh/keys/SshKeyUtils.h"

#include "ssh/common/Exceptions.h"
#include "ssh/common/Properties.h"

namespace tarnwell::device {
namespace {

TEST(HalvardDeviceStoreTest, DefaultStoreLivesInTheHomeDirectoryAndTouchesNothing) {
    // The process id keeps parallel runs apart. The folder is deliberately not created, since the
    // last check is that building a default store does not create it.
    auto home =
        std::filesystem::temp_directory_path() / ("tw-device-" + std::to_string(::getpid()));
    // Must be set before defaultStore(), whose root is derived from this property. The property is
    // process-wide and is not restored here.
    ssh::Properties::set("user.home", home.string());
    auto store = HalvardDeviceStore::defaultStore();
    EXPECT_EQ(store->root(), home / ".halvard-mcp");
    EXPECT_EQ(store->keyStoreFileName(), "halvard-mcp-hsm.p12");
    EXPECT_FALSE(std::filesystem::exists(home));
}

TEST(HalvardServiceTest, ConstructionLoadsTheProvidersWithoutFailingForTheExtraOne) {
    HalvardService service(HalvardDeviceStore::defaultStore());
    // Loading a provider explicitly stops OpenSSL loading "default" by itself; it must be there.
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
    // A service without a store is refused at construction, not at the first call.
    EXPECT_THROW(HalvardService(nullptr), ssh::IllegalArgumentException);
}

}  // namespace
}  // namespace tarnwell::device

namespace tarnwell::device {
namespace {

using test::StandIn;
using test::TempDir;

// A service over a store in a temporary folder that talks to the stand-in, with a wall clock
// that moves only when the poll sleeps; every sleep is recorded.
struct Registrar {
    // The default start is a fixed whole second in milliseconds, so expiry times computed in
    // seconds lose nothing to rounding.
    explicit Registrar(StandIn& standIn, std::int64_t startMillis = 1'700'000'000'000)
        : standIn(standIn), now(std::make_shared<std::atomic<std::int64_t>>(startMillis)) {
        AbstractDeviceStore::Settings settings;
        settings.baseDir = dir.path() / ".halvard-mcp";
        // The lambda holds its own shared_ptr to the counter, so the clock stays valid for as long
        // as the store keeps it.
        settings.clock = [now = now] { return now->load(); };
        settings.httpClients = standIn.factory();
        store = std::make_shared<HalvardDeviceStore>(std::move(settings));
        // The sleeper captures this, because it writes to sleeps and now. A Registrar must
        // therefore stay where it was built; a copied or moved one would still record into the old
        // object.
        service = std::make_shared<HalvardService>(
            store, [this](std::chrono::milliseconds d, std::stop_token stop) {
                // False tells the poll that the wait was cut short. Such a sleep is neither
                // recorded nor added to the clock.
                if (stop.stop_requested()) return false;
                sleeps.push_back(d.count());
                *now += d.count();
                return true;
            });
    }
    // Registers a new device on each call and polls with the code just issued, so one Registrar
    // can run several registrations in a row against the same store. The interval and the longest
    // wait are in seconds, while the recorded sleeps are in milliseconds.
    HalvardService::RegistrationResult poll(int interval, int maxWait, bool setDefault = true) {
        auto started = service->registerDevice(standIn.url(), "halvard-cli", "signing",
                                               std::nullopt, 1, 5, false, false, true);
        return service->pollRegistration(standIn.url(), "halvard-cli", started.deviceCode,
                                         started.verificationUri, started.userCode, interval,
                                         maxWait, false, setDefault);
    }
    // Scripts an approval and polls with a 1 s interval inside a 10 s window. It replaces outcomes
    // set earlier, but token overrides stay in force, which the tests use to shape the token
    // reply.
    HalvardService::RegistrationResult authorize() {
        standIn.command({{"cmd", "outcomes"}, {"outcomes", {"success"}}});
        return poll(1, 10);
    }
    std::filesystem::path serverDir() const { return store->serverDir(standIn.url()); }

    StandIn& standIn;
    // Declared before store and service, so the folder exists when the constructor body builds
    // them and is removed only after both members are gone.
    TempDir dir;
    std::shared_ptr<std::atomic<std::int64_t>> now;
    std::shared_ptr<HalvardDeviceStore> store;
    std::shared_ptr<HalvardService> service;
    std::vector<std::int64_t> sleeps;
};

class HalvardRegistrationTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { standIn_ = new StandIn(); }
    static void TearDownTestSuite() {
        delete standIn_;
        standIn_ = nullptr;
    }
    void SetUp() override { standIn_->command({{"cmd", "clear"}}); }
    // Puts approval back as the outcome and drops token overrides. Without this, a test that
    // scripted a denial or an empty token would change the result of the next one.
    void TearDown() override {
        standIn_->command({{"cmd", "outcomes"}, {"outcomes", {"success"}}});
        standIn_->command({{"cmd", "tokenOverrides"}, {"overrides", nlohmann::json::object()}});
    }
    StandIn& standIn() { return *standIn_; }
    static StandIn* standIn_;
};
StandIn* HalvardRegistrationTest::standIn_ = nullptr;

// Checks the exact sleeps of a poll. The poll sleeps before it asks, and the last scripted outcome
// repeats, so a single authorization_pending lasts for the whole window.
TEST_F(HalvardRegistrationTest, PollSleepsStayWithinTheDeadlineWhateverTheInterval) {
    constexpr int MAX = std::numeric_limits<int>::max();
    struct Case {
        const char* name;
        int interval, maxWait;
        std::vector<std::string> outcomes;
        std::vector<std::int64_t> sleeps;
        std::string status;
    };
    // In the slow_down case the interval grows from 1 to 6 to 11 s: sleeps of 1, 6, 11 and 11 s
    // add up to 29 s, which leaves 1 s of the 30 s window. Adding 5 s to the largest int must not
    // wrap either; there the single sleep is the whole 10 s window and the status is reported as
    // still pending.
    const Case cases[] = {
        // At least a 5 s window and a 1 s interval.
        {"floors", 0, 0, {"authorization_pending"}, {1000, 1000, 1000, 1000, 1000},
         "authorization_pending"},
        {"negative", -3, -1, {"authorization_pending"}, {1000, 1000, 1000, 1000, 1000},
         "authorization_pending"},
        // An interval that does not fit the window sleeps only until the deadline.
        {"huge interval", MAX, 0, {"authorization_pending"}, {5000}, "authorization_pending"},
        // A wait of 2^31-1 seconds is about 68 years, not a wrapped negative window.
        {"huge wait", 1, MAX, {"authorization_pending", "access_denied"}, {1000, 1000},
         "access_denied"},
        // slow_down adds 5 s for the rest of the call; the last sleep is cut at the deadline.
        {"slow_down", 1, 30, {"slow_down", "slow_down", "authorization_pending"},
         {1000, 6000, 11000, 11000, 1000}, "authorization_pending"},
        {"slow_down on a huge interval", MAX, 10, {"slow_down"}, {10000}, "authorization_pending"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Registrar per case gives an empty sleep list and a clock back at its start.
        Registrar r(standIn());
        standIn().command({{"cmd", "outcomes"}, {"outcomes", c.outcomes}});
        auto result = r.poll(c.interval, c.maxWait);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(r.sleeps, c.sleeps);
        if (c.status == "authorization_pending") {
            EXPECT_EQ(result.message,
                      "Authorization still pending. Complete approval and call "
                      "halvard_register_poll again.");
        }
    }
}

// Uses the service's own sleeper instead of Registrar's, since the point is that close() wakes a
// thread that is really waiting.
TEST_F(HalvardRegistrationTest, CloseEndsAWaitingPollAndEveryLaterOne) {
    TempDir dir;
    AbstractDeviceStore::Settings settings;
    settings.baseDir = dir.path() / ".halvard-mcp";
    settings.httpClients = standIn().factory();
    auto service = std::make_shared<HalvardService>(
        std::make_shared<HalvardDeviceStore>(std::move(settings)));
    standIn().command({{"cmd", "outcomes"}, {"outcomes", {"authorization_pending"}}});
    auto started = service->registerDevice(standIn().url(), "halvard-cli", "signing",
                                           std::nullopt, 1, 5, false, false, true);
    auto at = std::chrono::steady_clock::now();
    // Closes from a second thread after 200 ms, by which time the poll below should be in its 600
    // s sleep. The lambda refers to the local service, and the thread is joined before the test
    // goes on.
    std::jthread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        service->close();
    });
    auto result = service->pollRegistration(standIn().url(), "halvard-cli", started.deviceCode,
                                            std::nullopt, std::nullopt, 600, 600, false, true);
    // Five seconds leaves room for a slow machine and is still far below the 600 s interval, so
    // only an interrupted sleep can pass.
    EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::seconds(5));
    EXPECT_EQ(result.status, "authorization_pending");
    closer.join();
    // The timer restarts for a second poll on the closed service. Closing is permanent: this poll
    // also returns pending, without waiting out its interval.
    at = std::chrono::steady_clock::now();
    EXPECT_EQ(service
                  ->pollRegistration(standIn().url(), "halvard-cli", started.deviceCode,
                                     std::nullopt, std::nullopt, 600, 600, false, true)
                  .status,
              "authorization_pending");
    EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::seconds(1));
}

TEST_F(HalvardRegistrationTest, OutcomesThatAreNotAnAuthorizationSaveNothing) {
    struct Case {
        std::vector<std::string> outcomes;
        std::string status, message;
    };
    const Case cases[] = {
        {{"access_denied"}, "access_denied", "Authorization was denied by the user."},
        {{"expired_token"}, "expired_token",
         "Authorization code expired. Re-run halvard_register."},
        {{"invalid_grant"}, "error", "Unexpected registration error: invalid_grant"},
    };
    for (const auto& c : cases) {
        Registrar r(standIn());
        standIn().command({{"cmd", "outcomes"}, {"outcomes", c.outcomes}});
        auto result = r.poll(1, 10);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.message, c.message);
        // The optional fields stay unset unless a token was granted, so callers can tell "no
        // default change" from "not authorized".
        EXPECT_FALSE(result.accessTokenExpiresAt || result.keyId || result.defaultServerUpdated);
        // The server's folder must exist, because directory_iterator throws on a missing one, but
        // it must hold no entries, not even a leftover temporary file.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(r.serverDir()),
                                std::filesystem::directory_iterator()),
                  0);
    }
    // Neither an error nor a token: the message ends in its space.
    Registrar r(standIn());
    standIn().fault("/oauth2/token", {{"status", 200}, {"body", "{}"}});
    EXPECT_EQ(r.poll(1, 10).message, "Unexpected registration error: ");
    // An empty token fails, and saves nothing either.
    standIn().command({{"cmd", "tokenOverrides"}, {"overrides", {{"set", {{"access_token", ""}}}}}});
    EXPECT_EQ(test::failureOf<ssh::IllegalStateException>([&] { r.authorize(); }),
              "Missing expected field: access_token");
    // Both files are checked because key and credentials are saved separately; a token reply that
    // fails validation must leave neither behind.
    EXPECT_FALSE(std::filesystem::exists(r.serverDir() / "config.json"));
    EXPECT_FALSE(std::filesystem::exists(r.serverDir() / "dpop-key.enc"));
}

TEST_F(HalvardRegistrationTest, AnAuthorizationSavesKeyAndCredentialsAndTheDefault) {
    Registrar r(standIn());
    // The trailing slash is there to be removed: the result carries the normalized URL, and the
    // later calls without the slash reach the same registration.
    auto started = r.service->registerDevice(standIn().url() + "/", "halvard-cli", "signing",
                                             std::string("box"), 1, 5, false, false, false);
    EXPECT_EQ(started.status, "authorization_pending");
    EXPECT_EQ(started.serverUrl, standIn().url());
    EXPECT_EQ(started.verificationUri,
              standIn().url() + "/device?user_code=" + started.userCode.value_or("?"));
    // Registering returns at once with a pending status; waiting belongs to the poll alone.
    EXPECT_TRUE(r.sleeps.empty());
    // setDefault false, but no default yet: the server becomes it all the same.
    auto result = r.service->pollRegistration(standIn().url(), "halvard-cli", started.deviceCode,
                                              started.verificationUri, started.userCode, 1, 10,
                                              false, false);
    ASSERT_EQ(result.status, "authorized");
    EXPECT_EQ(result.message, "Device authorized and credentials saved.");
    EXPECT_EQ(result.defaultServerUpdated, true);
    // The expiry is the clock's time at the token reply plus the lifetime. With one 1 s sleep from
    // the default start that is 1700000001 + 3600 = 1700003601 seconds, so the clock is read after
    // the poll.
    EXPECT_EQ(result.accessTokenExpiresAt, toSeconds(r.now->load()) + 3600);
    auto creds = r.store->loadCredentials(standIn().url());
    ASSERT_TRUE(creds);
    // The key id links the three places that must agree: the result, the stored credentials and
    // the stored signing key.
    EXPECT_EQ(creds->keyId(), result.keyId);
    EXPECT_EQ(creds->accessTokenExpiresAt(), *result.accessTokenExpiresAt);
    EXPECT_EQ(r.store->loadDpopSigner(standIn().url()).keyId(), result.keyId);
    EXPECT_EQ(r.store->getDefaultServer(), standIn().url());
    // Without a server argument the question is about the default server, which the poll above has
    // just set.
    EXPECT_TRUE(r.service->isRegistered(std::nullopt));
    // Now that a default exists, setDefault false leaves it alone.
    EXPECT_EQ(r.poll(1, 10, false).defaultServerUpdated, false);

    // A lifetime past the 64-bit range saturates; no refresh token is stored when none came.
    standIn().command({{"cmd", "tokenOverrides"},
                       {"overrides",
                        {{"omit", {"refresh_token"}},
                         {"set", {{"expires_in", "9223372036854775807"}}}}}});
    // The lifetime arrives as a string holding the largest 64-bit value. Adding the current time
    // would overflow and give a date in the past, so the sum is held at the maximum.
    EXPECT_EQ(r.authorize().accessTokenExpiresAt, std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(r.store->loadCredentials(standIn().url())->refreshToken());
}

TEST_F(HalvardRegistrationTest, OnlyTheRequiredVerificationUriIsGivenWhenThatIsAllTheServerSends) {
    Registrar r(standIn());
    standIn().fault("/oauth2/device_authorization",
                    {{"status", 200},
                     {"body", R"({"device_code":"dc-1","user_code":"U-1",)"
                              R"("verification_uri":"https://h.test/device"})"}});
    auto started = r.service->registerDevice(standIn().url(), "halvard-cli", "signing",
                                             std::nullopt, 1, 5, false, false, true);
    EXPECT_EQ(started.verificationUri, "https://h.test/device");
    EXPECT_EQ(started.userCode, "U-1");
    // A blank user code counts as missing. This reply has no verification URI either, so the error
    // also shows that the user code is checked first.
    standIn().fault("/oauth2/device_authorization",
                    {{"status", 200}, {"body", R"({"device_code":"dc-1","user_code":" "})"}});
    EXPECT_EQ(test::failureOf<ssh::IllegalStateException>([&] {
                  r.service->registerDevice(standIn().url(), "c", "s", std::nullopt, 1, 5, false,
                                            false, true);
              }),
              "Missing expected field: user_code");
}

// A second registration brings a new key. If its credentials cannot be written, the old key has to
// remain, or the old token would be paired with a key it was not issued for.
TEST_F(HalvardRegistrationTest, AReRegistrationWhoseCredentialsCannotBeSavedKeepsTheOldKey) {
    Registrar r(standIn());
    auto first = r.authorize();
    ASSERT_EQ(first.status, "authorized");
    // config.json becomes a folder with something in it: it cannot be replaced.
    auto config = r.serverDir() / "config.json";
    std::filesystem::rename(config, r.serverDir() / "config.saved");
    // The child folder matters: a file cannot be renamed over a directory, and a directory with
    // contents cannot simply be removed to make way.
    std::filesystem::create_directories(config / "blocker");
    EXPECT_NE(test::failureOf<ssh::Exception>([&] { r.authorize(); }), "no failure");
    EXPECT_EQ(r.store->loadDpopSigner(standIn().url()).keyId(), first.keyId);
    // The blocking folder goes first, since the saved file cannot be renamed onto a directory.
    // Afterwards the old credentials and the old key match again.
    std::filesystem::remove_all(config);
    std::filesystem::rename(r.serverDir() / "config.saved", config);
    EXPECT_EQ(r.store->loadCredentials(standIn().url())->keyId(), first.keyId);
}

TEST_F(HalvardRegistrationTest, StatusListsEachServerWithItsTokenState) {
    Registrar r(standIn());
    // A blank server is no filter, so it yields an empty list while nothing is registered. A named
    // server yields one entry even if it is unknown, with registered false.
    EXPECT_TRUE(r.service->listRegistrations(std::string(" ")).empty());
    EXPECT_FALSE(r.service->isRegistered(std::nullopt));
    // An address with a path is one the normalizer refuses, yet this query answers false instead
    // of throwing.
    EXPECT_FALSE(r.service->isRegistered(std::string("https://h.test/path")));
    auto never = r.service->listRegistrations(std::string("never.test"));
    ASSERT_EQ(never.size(), 1u);
    EXPECT_EQ(never[0].server, "https://never.test");
    EXPECT_FALSE(never[0].registered);
    auto result = r.authorize();
    auto list = r.service->listRegistrations(std::nullopt);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].isDefault);
    EXPECT_TRUE(list[0].registered);
    EXPECT_EQ(list[0].keyId, result.keyId);
    EXPECT_EQ(list[0].accessTokenStatus, "valid");
    *r.now += 3600 * 1000;
    // The clock now stands exactly at the expiry second, and that already counts as expired. The
    // stored refresh token decides the longer status text.
    EXPECT_EQ(r.service->listRegistrations(std::nullopt)[0].accessTokenStatus,
              "expired-refresh-available");

    struct Case {
        std::optional<std::string> access, refresh;
        std::int64_t expiresAt;
        const char* status;
    };
    // The current time is 1000 for every row, so 1001 is valid and 1000 is expired. A missing or
    // blank access token wins over the expiry, an empty refresh token counts as none, and the two
    // 64-bit extremes must compare correctly without wrapping.
    const Case cases[] = {
        {std::nullopt, std::string("r"), 2000, "missing"},
        {std::string(" "), std::string("r"), 2000, "missing"},
        {std::string("a"), std::nullopt, 1001, "valid"},
        {std::string("a"), std::nullopt, 1000, "expired"},
        {std::string("a"), std::string(""), 0, "expired"},
        {std::string("a"), std::string("r"), std::numeric_limits<std::int64_t>::min(),
         "expired-refresh-available"},
        {std::string("a"), std::string("r"), std::numeric_limits<std::int64_t>::max(), "valid"},
    };
    for (const auto& c : cases) {
        DeviceCredentials creds("https://h.test", c.access, c.refresh, c.expiresAt, "k");
        EXPECT_EQ(HalvardService::tokenStatus(creds, 1000), c.status) << c.expiresAt;
    }
}

TEST_F(HalvardRegistrationTest, CertificatesAndRevocationGoThroughTheStoredRegistration) {
    Registrar r(standIn());
    // Before any registration there is no default to fall back on. Only the start of the message
    // is compared, so its remaining text may vary.
    EXPECT_EQ(test::failureOf<ssh::IllegalStateException>([&] {
                  r.service->revokeDevice(std::nullopt, false, "d");
              }).rfind("No server specified", 0),
              0u);
    ASSERT_EQ(r.authorize().status, "authorized");
    auto key = ssh::SshKeyPairGenerator::generateKeyPair("ed25519", 0);
    const std::string publicKey = ssh::SshKeyUtils::getFormattedKey(*key.getPublicKey());
    // A SHA-256 digest of 32 bytes takes 43 base64 characters without padding, which gives the
    // fingerprint its proper shape.
    const std::string fingerprint = "SHA256:" + std::string(43, 'A');
    // The server is left to the default, and the blank and absent last arguments leave certificate
    // type and time zone to the service: ED25519 comes from the public key and the zone from
    // systemTimezone().
    std::string line = r.service->requestCertificate(std::nullopt, false, "alice", fingerprint,
                                                     publicKey, std::string(" "), std::nullopt);
    EXPECT_EQ(line.rfind("ssh-ed25519-cert-v01@openssh.com ", 0), 0u) << line;
    EXPECT_NE(line.back(), '\n');
    // Has to be read before another request goes out, since only the latest one is returned here.
    auto sign = standIn().lastRequest().at("json");
    EXPECT_EQ(sign.at("certificate_type"), "ED25519");
    EXPECT_EQ(sign.at("timezone"), HalvardService::systemTimezone());
    EXPECT_EQ(sign.at("principal"), "alice");
    EXPECT_EQ(sign.at("server_fingerprint"), fingerprint);
    // A reply without a certificate fails with the service's error text, empty or not.
    standIn().fault("/api/v1/ssh/sign", {{"status", 200}, {"body", R"({"certificate":" "})"}});
    EXPECT_EQ(test::failureOf<ssh::IllegalStateException>([&] {
                  r.service->requestCertificate(std::nullopt, false, "alice", fingerprint,
                                                publicKey, std::nullopt, std::string("UTC"));
              }),
              "");
    standIn().fault("/api/v1/ssh/sign",
                    {{"status", 200}, {"body", R"({"error":"quota exhausted"})"}});
    EXPECT_EQ(test::failureOf<ssh::IllegalStateException>([&] {
                  r.service->requestCertificate(std::nullopt, false, "alice", fingerprint,
                                                publicKey, std::nullopt, std::nullopt);
              }),
              "quota exhausted");

    std::string device = standIn().log().at("devices").back();
    // Revocation returns the HTTP status instead of throwing: 204 the first time, then 404 for the
    // same device. The second call names the server, to cover both ways of choosing it.
    EXPECT_EQ(r.service->revokeDevice(std::nullopt, false, device), 204);
    EXPECT_EQ(r.service->revokeDevice(standIn().url(), false, device), 404);
    // Revoking a device on the server leaves the local credentials in place, so the store still
    // reports a registration.
    EXPECT_TRUE(r.service->isRegistered(standIn().url()));
}

}  // namespace
}  // namespace tarnwell::device
