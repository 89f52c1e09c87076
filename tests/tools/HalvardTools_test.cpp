#include <gtest/gtest.h>

#include "app/core/FakeSsh.h"
#include "device/DeviceTestSupport.h"
#include "ssh/common/Exceptions.h"
#include "ssh/keys/SshKeyPairGenerator.h"
#include "tools/McpToolset.h"
#include "tools/ToolHarness.h"

namespace tarnwell::tools {
namespace {

using device::test::StandIn;
using device::test::TempDir;
using testing_fakes::FakeSshClient;
using testing_fakes::FakeSshOperations;

// The stand-in service for the whole suite; each test gets its own store.
StandIn& standIn() {
    // Created on first use and never deleted, so it outlasts every test and takes no part in
    // destruction at exit.
    static StandIn* s = new StandIn();
    return *s;
}

// A base class, not a set of fixture members, because bases are constructed in order: service and
// ops must exist before ToolHarness receives them.
struct ServiceHolder {
    ServiceHolder() {
        device::AbstractDeviceStore::Settings settings;
        settings.baseDir = dir.path() / ".halvard-mcp";
        settings.httpClients = standIn().factory();
        // The callback returns true at once without sleeping, so a poll that waits through it
        // costs no real time.
        service = std::make_shared<device::HalvardService>(
            std::make_shared<device::HalvardDeviceStore>(std::move(settings)),
            [](std::chrono::milliseconds, std::stop_token) { return true; });
    }
    // Declared before the service, hence destroyed after it: the directory is still there while
    // the store is being torn down.
    TempDir dir;
    std::shared_ptr<device::HalvardService> service;
    std::shared_ptr<FakeSshOperations> ops = std::make_shared<FakeSshOperations>();
};

// The tool set with a service over a temporary store that talks to the stand-in, and the SSH
// client API faked.
class HalvardToolsTest : protected ServiceHolder, public ToolHarness {
  protected:
    HalvardToolsTest() : ToolHarness(ops, service) {}
    void SetUp() override {
        ToolHarness::SetUp();
        // The clear comes first to drop what an earlier test scripted; the next line then makes
        // success the default outcome of a poll. Tests that need another outcome replace it.
        standIn().command({{"cmd", "clear"}});
        standIn().command({{"cmd", "outcomes"}, {"outcomes", {"success"}}});
    }
    // Runs the whole registration, carrying the device code from the first call to the poll. It
    // does not check the outcome, so callers assert that the status is "authorized".
    Json registerDevice() {
        Json started = ok("halvard_register", {{"serverUrl", standIn().url()}});
        return ok("halvard_register_poll", {{"serverUrl", standIn().url()},
                                            {"deviceCode", started["deviceCode"]},
                                            {"pollIntervalSeconds", 1}});
    }
    // Calling back() on an empty vector is undefined, so the case without a connect is handled
    // separately.
    std::string lastConnect() {
        return ops->connects.empty() ? std::string() : ops->connects.back();
    }
};

TEST_F(HalvardToolsTest, RegistrationToolsReadTheirArgumentsInsideTheirFailureHandling) {
    EXPECT_EQ(error("halvard_register", Json::object()),
              "halvard_register failed: Missing required argument: serverUrl");
    EXPECT_EQ(error("halvard_register", {{"serverUrl", " "}}),
              "halvard_register failed: Blank argument: serverUrl");
    EXPECT_EQ(error("halvard_register_poll", {{"serverUrl", standIn().url()}}),
              "halvard_register_poll failed: Missing required argument: deviceCode");
    // rfind with position 0 tests for a prefix, leaving the rest of the message free to change. No
    // registration exists yet, so there is no server to fall back on.
    EXPECT_EQ(error("halvard_revoke_device", {{"deviceId", "d"}}).rfind(
                  "halvard_revoke_device failed: No server specified", 0),
              0u);
    EXPECT_EQ(error("halvard_register", {{"serverUrl", standIn().url() + "/x"}})
                  .rfind("halvard_register failed: ", 0),
              0u);
    // The failed calls above must not have left a registration behind.
    EXPECT_EQ(ok("halvard_status", Json::object()), Json({{"registrations", Json::array()}}));

    // Blank client id and scope take their defaults; anything else goes as it is.
    for (const auto& [clientId, scope, sentId, sentScope] :
         std::vector<std::array<std::string, 4>>{{"", " ", "halvard-cli", "signing"},
                                                 {" mine ", "admin", " mine ", "admin"}}) {
        Json r = ok("halvard_register",
                    {{"serverUrl", standIn().url()}, {"clientId", clientId}, {"scope", scope}});
        EXPECT_EQ(r["status"], "authorization_pending");
        // The form arrives as a list of name and value pairs in the order sent, so [0][1] is the
        // value of the first field.
        Json form = standIn().lastRequest().at("form");
        EXPECT_EQ(form[0][1], sentId);
        EXPECT_EQ(form[1][1], sentScope);
    }
    // The poll echoes what it was given, null for what it was not.
    standIn().command({{"cmd", "outcomes"}, {"outcomes", {"access_denied"}}});
    Json started = ok("halvard_register", {{"serverUrl", standIn().url()}});
    // The verification address and user code are left out on purpose, and the poll must answer
    // null for both.
    Json denied = ok("halvard_register_poll",
                     {{"serverUrl", standIn().url()}, {"deviceCode", started["deviceCode"]}});
    EXPECT_EQ(denied["status"], "access_denied");
    EXPECT_TRUE(denied["verificationUri"].is_null());
    EXPECT_TRUE(denied["userCode"].is_null());
    EXPECT_FALSE(denied.contains("keyId"));
}

TEST_F(HalvardToolsTest, RevocationReportsTheServersStatus) {
    Json authorized = registerDevice();
    ASSERT_EQ(authorized["status"], "authorized");
    // A 200 with an empty object is a success in HTTP terms, but the tool must not take it for a
    // revocation.
    standIn().fault("/api/v1/devices/odd", {{"status", 200}, {"body", "{}"}});
    // No server is named, so the one registration made above supplies it. Without a registration
    // the same call fails, as the first test shows.
    EXPECT_EQ(ok("halvard_revoke_device", {{"deviceId", "odd"}}),
              Json({{"deviceId", "odd"},
                    {"httpStatus", 200},
                    {"revoked", false},
                    {"message", "Unexpected revoke status from server."}}));
    EXPECT_EQ(ok("halvard_revoke_device", {{"deviceId", "gone"}})["message"], "Device not found.");
}

TEST_F(HalvardToolsTest, TheCertificateGoesFirstOnlyForARegisteredInstallation) {
    Json base = {{"host", "h.test"}, {"username", "u"}, {"password", "pw"}};
    // The order is service attempted, certificate attempted, fallback used. {true, false, false}
    // therefore means that the service was considered but no certificate went into the login.
    auto flags = [](const Json& r) {
        return std::vector<bool>{r["halvardAttempted"], r["halvardCertAttempted"],
                                 r["fallbackAuthenticationUsed"]};
    };
    EXPECT_EQ(flags(ok("ssh_connect", base)), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(lastConnect().find("leading"), std::string::npos);
    ASSERT_EQ(registerDevice()["status"], "authorized");
    EXPECT_EQ(flags(ok("ssh_connect", base)), (std::vector<bool>{true, true, false}));
    // The certificate is put in front and the password stays behind it as the next method.
    EXPECT_NE(lastConnect().find("u leading=publickey password"), std::string::npos)
        << lastConnect();
    Json off = base;
    // Switching the service off wins over the registration that exists by now.
    off["halvardEnabled"] = false;
    EXPECT_EQ(flags(ok("ssh_connect", off)), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(lastConnect().find("leading"), std::string::npos);
    Json elsewhere = base;
    // A registration counts only for its own server; naming another one leaves the certificate
    // out.
    elsewhere["halvardServer"] = "https://elsewhere.test";
    EXPECT_EQ(flags(ok("ssh_connect", elsewhere)), (std::vector<bool>{true, false, false}));
    // Deciding to add the certificate asks the service nothing.
    const Json log = standIn().log();
    // The fake connect never runs the leading authenticator, so a signing request in this log
    // could come only from the decision itself.
    for (const auto& e : log.at("log")) {
        EXPECT_NE(e.at("path"), "/api/v1/ssh/sign");
    }
}

TEST_F(HalvardToolsTest, OnlyALoginThatReachedTheCertificateIsTriedAgain) {
    ASSERT_EQ(registerDevice()["status"], "authorized");
    // An in-memory transport with a generated host key lets the authenticator's prepare step run
    // without a connection.
    auto transport = std::make_shared<device::test::MemoryAuthTransport>();
    transport->hostKey = ssh::SshKeyPairGenerator::generateKeyPair("ed25519", 0).getPublicKey();
    // The first attempt fails as `first` says, after the login began when `reached`; the second
    // as `second` says (null: it succeeds).
    auto script = [&](bool reached, std::exception_ptr first, std::exception_ptr second) {
        // Each script starts with an empty list, so the connect counts below belong to one case.
        ops->connects.clear();
        // Captures by copy, since the callback runs after script has returned. The leading
        // authenticator marks the first attempt; the retry comes without one and skips to the
        // second outcome.
        ops->onConnect = [=](const app::SshConnectSettings& s) -> std::shared_ptr<ssh::SshClient> {
            if (s.leadingAuthenticator) {
                // Calling prepare is how the tool learns that the login got as far as the
                // certificate. Without that call a failure counts as earlier than the login.
                if (reached) {
                    s.leadingAuthenticator->prepare(
                        *transport, s.username,
                        std::chrono::steady_clock::now() + std::chrono::seconds(30));
                }
                std::rethrow_exception(first);
            }
            if (second) std::rethrow_exception(second);
            return std::make_shared<FakeSshClient>(s.host, s.port);
        };
    };
    auto refused = std::make_exception_ptr(ssh::IOException(std::string("Authentication failed")));
    // The message alone would pass for a failed login, so this case shows that the text is not
    // enough to cause a retry.
    auto kex = std::make_exception_ptr(ssh::SshException(
        "Failed to authenticate user u at h:22", ssh::SshException::KEY_EXCHANGE_FAILED));
    auto passphrase = std::make_exception_ptr(
        ssh::IOException(std::string("The passphrase of the key file k is wrong")));
    Json base = {{"host", "h"}, {"username", "u"}, {"password", "pw"}};

    script(true, refused, nullptr);
    Json r = ok("ssh_connect", base);
    EXPECT_EQ(r["fallbackAuthenticationUsed"], true);
    // An assertion that stops the test, because the next lines index the second entry.
    ASSERT_EQ(ops->connects.size(), 2u);
    EXPECT_EQ(ops->connects[1].find("leading"), std::string::npos);
    EXPECT_NE(ops->connects[1].find("password"), std::string::npos);

    struct Case {
        const char* name;
        bool reached;
        std::exception_ptr first, second;
        Json extra;
        std::string text;
        std::size_t connects;
    };
    // Three cases stop after one connect and report the first error. The last two connect twice
    // and report the second error, with a text that names the fallback; a missing message becomes
    // "unknown error".
    const Case cases[] = {
        // Key exchange or host key: the text reads like a login failure, but the login never
        // began.
        {"key exchange", false, kex, nullptr, Json::object(),
         "ssh_connect failed: Failed to authenticate user u at h:22", 1},
        {"no fallback", true, refused, nullptr, {{"fallbackAuthentication", false}},
         "ssh_connect failed: Authentication failed", 1},
        {"a local failure", true, passphrase, nullptr, Json::object(),
         "ssh_connect failed: The passphrase of the key file k is wrong", 1},
        {"second fails", true, refused, refused, Json::object(),
         "ssh_connect failed after Halvards fallback: Authentication failed", 2},
        {"second fails without a message", true, refused,
         std::make_exception_ptr(ssh::IOException()), Json::object(),
         "ssh_connect failed after Halvards fallback: unknown error", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.reached, c.first, c.second);
        Json args = base;
        // Lays the extra arguments over a fresh copy of the base, so the disabled fallback of one
        // case does not leak into the next.
        args.update(c.extra);
        EXPECT_EQ(error("ssh_connect", args), c.text);
        EXPECT_EQ(ops->connects.size(), c.connects);
    }
    // Only the login before the table succeeded, so one session is registered and the failed
    // attempts left none.
    EXPECT_EQ(registry->snapshot()["ssh"].size(), 1u);
}

TEST(AuthenticationFailureTest, TheMessageOrACauseReadsAsAFailedLogin) {
    // Builds from the last message to the first, each new exception taking the previous one as its
    // cause. The first message therefore ends up outermost, and nullopt gives an exception without
    // a message.
    auto chain = [](std::vector<std::optional<std::string>> messages) {
        std::exception_ptr e;
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            e = std::make_exception_ptr(ssh::IOException(*it, e));
        }
        return e;
    };
    struct Case {
        std::vector<std::optional<std::string>> messages;
        bool expected;
    };
    // Case is ignored, and other text may stand between "fail" and "auth". "Failed to connect to
    // h:22" has only the first of these and does not match. In {"outer", "Permission DENIED
    // (publickey)"} the match is found in the cause.
    const Case cases[] = {
        {{"Authentication failed"}, true},
        {{"Failed to authenticate user u at h:22"}, true},
        {{"fAIL ... AuTh"}, true},
        {{"outer", "Permission DENIED (publickey)"}, true},
        {{std::nullopt, "authentication failed"}, true},
        {{"Failed to connect to h:22"}, false},
        {{"h.invalid"}, false},
        {{std::nullopt}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(McpToolset::isAuthenticationFailure(chain(c.messages)), c.expected)
            << c.messages[0].value_or("(none)");
    }
    // No exception at all is a valid input and does not count as a failed login.
    EXPECT_FALSE(McpToolset::isAuthenticationFailure(nullptr));
    auto refused = chain({"Authentication failed"});
    // The same refused login is used three times, so only the flags decide: a false in either of
    // them rules the retry out.
    EXPECT_TRUE(McpToolset::shouldRetryWithoutHalvard(true, true, refused));
    EXPECT_FALSE(McpToolset::shouldRetryWithoutHalvard(false, true, refused));
    EXPECT_FALSE(McpToolset::shouldRetryWithoutHalvard(true, false, refused));
}

}  // namespace
}  // namespace tarnwell::tools
