/*
 * Runs HalvardHttpClient against a StandIn server that one test suite shares, and checks both what
 * goes over the wire and how replies and failures come back. A typical test queues outcomes or a
 * fault in the server, makes one client call, then reads the recorded request from the server's
 * log. The signing, refresh and revocation tests first complete a device flow, because they need
 * tokens bound to the DpopSigner key that makes the later proofs. The last test checks defaults
 * and URL building alone and needs no server.
 */
#include "device/HalvardHttpClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "device/DeviceExceptions.h"
#include "device/DeviceJson.h"
#include "device/DeviceTestSupport.h"
#include "device/DpopSigner.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Properties.h"

namespace tarnwell::device {
namespace {

using test::failureOf;

using nlohmann::json;
using namespace std::chrono_literals;

class HalvardHttpClientTest : public ::testing::Test {
  protected:
    // GoogleTest calls this pair once around the whole suite, so the server outlives each test
    // object and the raw pointer is owned here. Because the tests share it, SetUp sends a clear
    // command before each one.
    static void SetUpTestSuite() { standIn_ = new test::StandIn(); }
    static void TearDownTestSuite() { delete standIn_; }
    void SetUp() override { standIn_->command({{"cmd", "clear"}}); }

    // Options come by value, so a test can change its own copy, as the reply bound and stop token
    // tests do. The false keeps certificate checking on; the trust test builds its own clients to
    // pass true.
    static HalvardHttpClient client(HalvardHttpClient::Options o) {
        return HalvardHttpClient(standIn_->url(), false, std::move(o));
    }
    static HalvardHttpClient client() { return client(standIn_->options()); }

    // A completed device flow: the token reply, bound to the signer's key.
    static json tokens(const HalvardHttpClient& c, const DpopSigner& signer) {
        // Queuing "success" before the poll makes the first poll grant tokens, so no polling loop
        // is needed. pollToken hands error bodies back as documents, so a refused flow would show
        // up only when a caller reads a missing token.
        standIn_->command({{"cmd", "outcomes"}, {"outcomes", {"success"}}});
        json auth = c.deviceAuthorize("halvard-cli", "signing", std::nullopt);
        return c.pollToken("halvard-cli", auth["device_code"],
                           signer.createProof("POST", c.tokenEndpointUrl()));
    }
    // Tests compare two readings to prove how many requests left the client. The redirect test
    // sets a fault between its readings and still expects exactly one more, so control commands
    // must not be logged.
    static std::size_t requestCount() { return standIn_->log()["log"].size(); }

    static test::StandIn* standIn_;
};

test::StandIn* HalvardHttpClientTest::standIn_ = nullptr;

TEST_F(HalvardHttpClientTest, DeviceAuthorizationSendsItsFieldsInOrderAndNothingElse) {
    auto c = client();
    // An absent, an empty and a blank device name must give the same request: two fields and no
    // device_name.
    for (std::optional<std::string> name :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("  ")}) {
        json reply = c.deviceAuthorize("halvard-cli", "signing", name);
        EXPECT_TRUE(DeviceJson::has(reply, "device_code"));
        json req = standIn_->lastRequest();
        // The form is compared as an array of pairs, so order and repeated fields count; a JSON
        // object would hide both.
        EXPECT_EQ(req["form"], json::parse(R"([["client_id","halvard-cli"],["scope","signing"]])"));
    }
    // Sent raw, "&" and "=" would split the client id into extra fields and "+" would decode as a
    // space. Getting the same text back from the server shows that the encoding is reversible.
    c.deviceAuthorize("a b&c=d+e%", "sign ing", std::string("Caf\xC3\xA9 \xE2\x82\xAC laptop"));
    json req = standIn_->lastRequest();
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["path"], "/oauth2/device_authorization");
    EXPECT_EQ(req["form"], json::parse(R"([["client_id","a b&c=d+e%"],["scope","sign ing"],)"
                                       R"(["device_name","Café € laptop"]])"));
    EXPECT_EQ(req["headers"]["content-type"], "application/x-www-form-urlencoded");
    // No token exists yet at this step and no proof is passed in, so neither authorization nor
    // dpop may appear.
    for (const char* absent : {"accept", "dpop", "authorization", "expect"}) {
        EXPECT_FALSE(req["headers"].contains(absent)) << absent;
    }
    // In form encoding a space becomes "+", so a literal "+" must become %2B to stay distinct.
    // Here "~" is escaped as %7E, while the path encoding of revokeDeviceUrl leaves it alone and
    // writes a space as %20.
    EXPECT_EQ(HalvardHttpClient::formEncode({{"a b", "x*y-_.~!'"}, {"\xC3\xA9", "+"}}),
              "a+b=x*y-_.%7E%21%27&%C3%A9=%2B");
}

TEST_F(HalvardHttpClientTest, TokenPollsFollowTheScriptAndEveryProofVerifies) {
    auto c = client();
    DpopSigner signer = DpopSigner::generate();
    // The outcomes are used up one per poll, in order: the three poll() calls below get pending,
    // slow_down and then the tokens.
    standIn_->command({{"cmd", "outcomes"},
                       {"outcomes", {"authorization_pending", "slow_down", "success"}}});
    json auth = c.deviceAuthorize("halvard-cli", "signing", std::nullopt);
    std::string code = auth["device_code"];
    // Each call makes a fresh proof, since a DPoP proof carries its own identifier and a server
    // may refuse a repeated one. pollToken makes a single attempt, so waiting and retrying are
    // left to its caller.
    auto poll = [&] { return c.pollToken("halvard-cli", code, signer.createProof("POST", c.tokenEndpointUrl())); };
    EXPECT_EQ(DeviceJson::textOrEmpty(poll(), "error"), "authorization_pending");
    EXPECT_EQ(DeviceJson::textOrEmpty(poll(), "error"), "slow_down");
    json granted = poll();
    EXPECT_FALSE(DeviceJson::textOrEmpty(granted, "access_token").empty()) << granted;
    json req = standIn_->lastRequest();
    EXPECT_EQ(req["dpop"]["ok"], true) << req;
    // Folding the pairs into an object makes this comparison independent of field order, unlike
    // the device authorization check.
    json form = json::object();
    for (auto& f : req["form"]) form[f[0].get<std::string>()] = f[1];
    EXPECT_EQ(form, json({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                          {"client_id", "halvard-cli"}, {"device_code", code}}));

    for (const char* outcome : {"access_denied", "expired_token"}) {
        standIn_->command({{"cmd", "outcomes"}, {"outcomes", {outcome}}});
        // Each refusal is tried on a newly issued device code, because the first code has already
        // been exchanged for tokens.
        std::string other = c.deviceAuthorize("halvard-cli", "signing", std::nullopt)["device_code"];
        EXPECT_EQ(DeviceJson::textOrEmpty(
                      c.pollToken("halvard-cli", other, signer.createProof("POST", c.tokenEndpointUrl())),
                      "error"),
                  outcome);
    }

    // The refresh grant, bound to the same key; a spent refresh token is an error status.
    std::string refresh = granted["refresh_token"];
    json renewed = c.refreshToken(refresh, signer.createProof("POST", c.tokenEndpointUrl()));
    EXPECT_NE(renewed["access_token"], granted["access_token"]);
    // The first refresh spent this token, so using it again must fail. Unlike pollToken,
    // refreshToken throws on a 400, with the status, the operation name and the body in the
    // message. Calling rfind with position 0 can match only at the start, so it works as a prefix
    // test.
    std::string message = failureOf<HalvardApiException>(
        [&] { c.refreshToken(refresh, signer.createProof("POST", c.tokenEndpointUrl())); });
    EXPECT_EQ(message.rfind("Server returned 400 for refresh_token: {", 0), 0u) << message;
    EXPECT_NE(message.find("invalid_grant"), std::string::npos);
    // Another key cannot spend this installation's refresh token.
    message = failureOf<HalvardApiException>([&] {
        // The renewed token is still unspent, so the refusal comes from the different key, as the
        // error code confirms.
        c.refreshToken(renewed["refresh_token"],
                       DpopSigner::generate().createProof("POST", c.tokenEndpointUrl()));
    });
    EXPECT_NE(message.find("invalid_dpop_proof"), std::string::npos) << message;
}

TEST_F(HalvardHttpClientTest, SignedCertificateIsReadBySshKeygen) {
    auto c = client();
    DpopSigner signer = DpopSigner::generate();
    json t = tokens(c, signer);
    std::string access = t["access_token"];
    test::TempDir dir;
    // The empty -N value sets no passphrase, which keeps ssh-keygen from prompting. ASSERT stops
    // the test here, as everything below needs the key files.
    ASSERT_EQ(test::runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "id").string()}).status, 0);
    std::string pub = test::readText(dir / "id.pub");
    // Drops the trailing newline of the file. With nothing but newlines, npos + 1 wraps to 0 and
    // the whole string is erased.
    pub.erase(pub.find_last_not_of("\n") + 1);
    // Has the shape of a real fingerprint: a 32-byte SHA-256 digest takes 43 base64 characters
    // without padding.
    std::string fingerprint = "SHA256:" + std::string(43, 'A');

    // The third argument of createProof ties the proof to the access token through its ath claim,
    // besides the method and URL. Token polls leave it out because they have no access token yet.
    json reply = c.sign(access, signer.createProof("POST", c.signEndpointUrl(), access), pub, "alice",
                        fingerprint, std::string("Europe/Berlin"), std::string("ED25519"));
    json req = standIn_->lastRequest();
    EXPECT_EQ(req["dpop"]["ok"], true) << req;
    EXPECT_EQ(req["headers"]["content-type"], "application/json");
    EXPECT_EQ(req["headers"]["authorization"], "DPoP " + access);
    EXPECT_EQ(req["json"], json({{"public_key", pub}, {"principal", "alice"},
                                 {"server_fingerprint", fingerprint}, {"timezone", "Europe/Berlin"},
                                 {"certificate_type", "ED25519"}}));
    test::writeText(dir / "id-cert.pub", reply["certificate"].get<std::string>());
    auto shown = test::runCommand({"ssh-keygen", "-L", "-f", (dir / "id-cert.pub").string()});
    EXPECT_NE(shown.out.find("alice"), std::string::npos) << shown.out;
    auto caFingerprint = test::runCommand({"ssh-keygen", "-l", "-f", standIn_->sshCaPublicKey()}).out;
    // Takes 50 characters: 7 for "SHA256:" and 43 for the digest. Finding them in the certificate
    // listing shows which CA signed it.
    std::string caHash = caFingerprint.substr(caFingerprint.find("SHA256:"), 50);
    EXPECT_NE(shown.out.find(caHash), std::string::npos) << shown.out;

    // Without a time zone the member is left out; an absent certificate type is sent as null.
    c.sign(access, signer.createProof("POST", c.signEndpointUrl(), access), pub, "alice", fingerprint,
           std::string(" "), std::nullopt);
    req = standIn_->lastRequest();
    // contains is needed here, because operator[] on a non-const json inserts a missing key as
    // null.
    EXPECT_FALSE(req["json"].contains("timezone"));
    EXPECT_TRUE(req["json"]["certificate_type"].is_null());

    // The service refuses a token it did not issue: the status names the operation.
    std::string message = failureOf<HalvardApiException>([&] {
        // The same "forged" text goes into the call and the proof, so the two agree and the 401
        // concerns the token itself.
        c.sign("forged", signer.createProof("POST", c.signEndpointUrl(), std::string("forged")), pub,
               "alice", fingerprint, std::nullopt, std::string("ED25519"));
    });
    EXPECT_EQ(message, R"(Server returned 401 for sign: {"error":"invalid_token"})");
    // A proof whose ath belongs to another token is refused by the independent check.
    message = failureOf<HalvardApiException>([&] {
        c.sign(access, signer.createProof("POST", c.signEndpointUrl(), std::string("other")), pub,
               "alice", fingerprint, std::nullopt, std::string("ED25519"));
    });
    EXPECT_NE(message.find("ath does not match"), std::string::npos) << message;
}

TEST_F(HalvardHttpClientTest, RevocationReturnsTheStatusAndEncodesTheDeviceId) {
    auto c = client();
    DpopSigner signer = DpopSigner::generate();
    json t = tokens(c, signer);
    std::string access = t["access_token"];
    std::string device = t["device_id"];
    // The proof is made for the URL from revokeDeviceUrl, so it names the encoded form of the id
    // rather than the raw one.
    auto revoke = [&](const std::string& id) {
        return c.revokeDevice(id, access, signer.createProof("DELETE", c.revokeDeviceUrl(id), access));
    };
    EXPECT_EQ(revoke(device), 204);
    json req = standIn_->lastRequest();
    EXPECT_EQ(req["dpop"]["ok"], true) << req;
    EXPECT_EQ(req["method"], "DELETE");
    EXPECT_FALSE(req["headers"].contains("content-type"));
    EXPECT_EQ(req["body"], "");
    // Revoking the same device again gives 404 as a return value, not an exception, so the caller
    // decides what an already removed device means. The 500 below is returned the same way.
    EXPECT_EQ(revoke(device), 404);
    standIn_->fault("/api/v1/devices/x", {{"status", 500}, {"body", "down"}});
    EXPECT_EQ(revoke("x"), 500);

    // Awkward ids travel as one encoded path segment and arrive as given.
    EXPECT_EQ(c.revokeDeviceUrl("a b%c\xC3\xA9~"), standIn_->url() + "/api/v1/devices/a%20b%25c%C3%A9~");
    // The 404 alone would not show how the id arrived, so the next check reads the id as the
    // server decoded it. The "%" has to travel as %25, or it would be taken for the start of an
    // escape.
    EXPECT_EQ(revoke("a b%c\xC3\xA9"), 404);
    EXPECT_EQ(standIn_->lastRequest()["deviceId"], "a b%c\xC3\xA9");

    std::size_t before = requestCount();
    // These ids are empty, are dot segments or contain a separator, "?" or "#", and could change
    // which path is addressed. Both methods must throw before any request goes out, which the
    // unchanged count proves; the text "proof" is therefore never checked.
    for (std::string bad : {"", ".", "..", "a/b", "..\\x", "a?b", "a#b", "/"}) {
        EXPECT_THROW(c.revokeDeviceUrl(bad), ssh::IllegalArgumentException) << bad;
        EXPECT_THROW(c.revokeDevice(bad, access, "proof"), ssh::IllegalArgumentException) << bad;
    }
    EXPECT_EQ(requestCount(), before);
}

TEST_F(HalvardHttpClientTest, FaultRepliesBecomeErrorsOrDocumentsAsTheStatusSays) {
    auto c = client();
    auto authorize = [&] { return c.deviceAuthorize("halvard-cli", "signing", std::nullopt); };
    const std::pair<int, std::string> errors[] = {
        {400, R"({"error":"invalid_request"})"}, {401, "Unauthorized"}, {500, ""}};
    // A fault is set anew for each pass. With the empty 500 body the message simply ends after the
    // colon and space.
    for (const auto& [status, body] : errors) {
        standIn_->fault("/oauth2/device_authorization", {{"status", status}, {"body", body}});
        std::string message = failureOf<HalvardApiException>(authorize);
        EXPECT_EQ(message, "Server returned " + std::to_string(status) + " for device_authorization: " + body);
    }
    // An empty 200 is an empty document.
    standIn_->fault("/oauth2/device_authorization", {{"status", 200}, {"body", ""}});
    json empty = authorize();
    // The empty reply becomes a JSON null, and textOrEmpty must accept that as well as an object.
    EXPECT_TRUE(empty.is_null());
    EXPECT_EQ(DeviceJson::textOrEmpty(empty, "device_code"), "");
    // A redirect is not followed: its body is read like any other.
    std::size_t before = requestCount();
    standIn_->fault("/oauth2/device_authorization",
                    {{"status", 302}, {"location", standIn_->url() + "/elsewhere"}, {"body", R"({"moved":true})"}});
    EXPECT_EQ(authorize()["moved"], true);
    // The location points back at the same server, so a followed redirect would be logged as a
    // second request.
    EXPECT_EQ(requestCount(), before + 1);
    // Not JSON: an I/O error that does not quote the reply.
    standIn_->fault("/oauth2/device_authorization", {{"status", 200}, {"body", "<html>secret</html>"}});
    std::string message = failureOf<ssh::IOException>(authorize);
    EXPECT_NE(message.find("not JSON"), std::string::npos) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    // The charset of the reply is honoured.
    standIn_->fault("/oauth2/device_authorization",
                    {{"status", 200}, {"contentType", "application/json; charset=ISO-8859-1"},
                     {"latin1", true}, {"body", "{\"user_code\":\"caf\xC3\xA9\"}"}});
    // In ISO-8859-1 "é" is the single byte E9, which is not valid UTF-8 in front of a quote. The
    // client has to convert it to C3 A9 before the JSON parser sees it.
    EXPECT_EQ(authorize()["user_code"], "caf\xC3\xA9");
    // The token poll returns error bodies as documents, whatever the status.
    standIn_->fault("/oauth2/token", {{"status", 500}, {"body", R"({"error":"server_error"})"}});
    EXPECT_EQ(c.pollToken("x", "y", "z")["error"], "server_error");
    // A reply beyond the bound fails instead of filling memory.
    auto small = standIn_->options();
    // The body below is 1002 bytes of valid JSON, 1000 spaces and "{}", so it fails for its size
    // and not for its syntax.
    small.maxReplyBytes = 64;
    standIn_->fault("/oauth2/device_authorization", {{"status", 200}, {"body", std::string(1000, ' ') + "{}"}});
    EXPECT_THROW(client(small).deviceAuthorize("a", "b", std::nullopt), ssh::IOException);
}

TEST_F(HalvardHttpClientTest, TrustComesFromTheCaFileAndSkippingItNeedsTheOperator) {
    auto noCa = standIn_->options();
    noCa.caFile.reset();
    const char* saved = std::getenv("SSL_CERT_FILE");
    // The value is copied at once because changing the environment may invalidate the pointer from
    // getenv. Afterwards saved only tells whether the variable was set, so that it can be restored
    // or removed for the rest of the process.
    std::string savedValue = saved ? saved : "";
    ::unsetenv("SSL_CERT_FILE");
    // The system's roots do not know the test CA.
    EXPECT_THROW(client(noCa).deviceAuthorize("a", "b", std::nullopt), ssh::IOException);
    ::setenv("SSL_CERT_FILE", standIn_->caFile().c_str(), 1);
    // SSL_CERT_FILE replaces OpenSSL's default CA file. A new client is built for this call, after
    // the variable has changed.
    EXPECT_TRUE(DeviceJson::has(client(noCa).deviceAuthorize("a", "b", std::nullopt), "device_code"));
    if (saved) ::setenv("SSL_CERT_FILE", savedValue.c_str(), 1); else ::unsetenv("SSL_CERT_FILE");

    // A certificate for another host name fails the handshake, not the status.
    HalvardHttpClient wrongHost(standIn_->wrongHostUrl(), false, standIn_->options());
    std::string message = failureOf<ssh::IOException>([&] { wrongHost.deviceAuthorize("a", "b", std::nullopt); });
    EXPECT_EQ(message.find("Server returned"), std::string::npos) << message;

    // Starts from an unset property, so that asking for insecure TLS is refused in the
    // constructor, before any connection. The message must name the setting that would permit it.
    ssh::Properties::remove(HalvardHttpClient::ALLOW_INSECURE_TLS_PROPERTY);
    message = failureOf<ssh::IllegalStateException>(
        [&] { HalvardHttpClient(standIn_->wrongHostUrl(), true, noCa); });
    EXPECT_NE(message.find("tarnwell.halvard.allowInsecureTls=true"), std::string::npos) << message;
    // Upper case shows that the value is compared without regard to case. With the property set,
    // the same wrong host and missing CA that failed above are accepted.
    ssh::Properties::set(HalvardHttpClient::ALLOW_INSECURE_TLS_PROPERTY, "TRUE");
    HalvardHttpClient insecure(standIn_->wrongHostUrl(), true, noCa);
    EXPECT_TRUE(DeviceJson::has(insecure.deviceAuthorize("a", "b", std::nullopt), "device_code"));
    // Removed again so that the permission does not carry over into later tests.
    ssh::Properties::remove(HalvardHttpClient::ALLOW_INSECURE_TLS_PROPERTY);
}

TEST_F(HalvardHttpClientTest, SilentServersEndInTheirTimeOuts) {
    auto start = std::chrono::steady_clock::now();
    // The first duration limits connecting and the second the whole request. Ending within 3 s
    // shows that the 300 ms connect limit acted, not the 5 s one.
    HalvardHttpClient silent(standIn_->silentUrl(), false, standIn_->options(300ms, 5s));
    EXPECT_THROW(silent.deviceAuthorize("a", "b", std::nullopt), HttpConnectTimeoutException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

    standIn_->fault("/oauth2/device_authorization", {{"hang", true}});
    start = std::chrono::steady_clock::now();
    // Here the connection succeeds and the reply never comes, so the 500 ms request limit has to
    // end the call, with a different exception type than above.
    std::string message = failureOf<HttpTimeoutException>(
        [&] { client(standIn_->options(5s, 500ms)).deviceAuthorize("a", "b", std::nullopt); });
    EXPECT_EQ(message.rfind("HTTP request timed out", 0), 0u) << message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

    // A deadline cuts both time-outs; with nothing left, nothing is sent.
    standIn_->fault("/oauth2/device_authorization", {{"hang", true}});
    start = std::chrono::steady_clock::now();
    auto bounded = client(standIn_->options(5s, 20s));
    // limitTo keeps the earliest deadline. If the second call replaced the first, the request
    // would hang for about 10 s and break the 3 s bound below.
    bounded.limitTo(start + 400ms);
    bounded.limitTo(start + 10s);  // a later deadline leaves the earlier one
    message =
        failureOf<HttpTimeoutException>([&] { bounded.deviceAuthorize("a", "b", std::nullopt); });
    EXPECT_EQ(message.rfind("HTTP request timed out", 0), 0u) << message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // Counted after the first timed-out call. The deadline stays in force on this client, so the
    // second call fails before sending, and the count must not move.
    const auto requests = requestCount();
    EXPECT_EQ(
        failureOf<HttpTimeoutException>([&] { bounded.deviceAuthorize("a", "b", std::nullopt); }),
        "HTTP request timed out: " + bounded.deviceAuthorizationUrl());
    EXPECT_EQ(requestCount(), requests);

    // A stop request ends the wait at once.
    standIn_->fault("/oauth2/device_authorization", {{"hang", true}});
    std::stop_source stop;
    auto o = standIn_->options(5s, 20s);
    o.stop = stop.get_token();
    // The 300 ms sleep lets the request reach its wait first. The jthread is declared after the
    // stop_source it refers to, so it is destroyed, and joined, before that object goes away.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    start = std::chrono::steady_clock::now();
    // With a 20 s request limit, only the stop request can end this call within 3 s, and it has
    // its own exception type rather than a time-out.
    EXPECT_THROW(client(o).deviceAuthorize("a", "b", std::nullopt), ssh::InterruptedException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HalvardHttpClientUrlTest, EndpointsFollowTheBaseUrl) {
    HalvardHttpClient::Options defaults;
    EXPECT_EQ(defaults.connectTimeout, std::chrono::seconds(10));
    EXPECT_EQ(defaults.requestTimeout, std::chrono::seconds(20));
    HalvardHttpClient one("https://h.example/", false);
    // Just one trailing slash is removed. The "//" case below keeps its other slash, which gives
    // "//oauth2/token".
    EXPECT_EQ(one.baseUrl(), "https://h.example");
    EXPECT_EQ(one.tokenEndpointUrl(), "https://h.example/oauth2/token");
    EXPECT_EQ(one.signEndpointUrl(), "https://h.example/api/v1/ssh/sign");
    EXPECT_EQ(one.revokeDeviceUrl("d-1"), "https://h.example/api/v1/devices/d-1");
    EXPECT_EQ(HalvardHttpClient("https://h.example//", false).tokenEndpointUrl(),
              "https://h.example//oauth2/token");
    // Plain http is accepted for this loopback address, where traffic stays on the machine. The
    // same scheme with a host name is refused below, as are another scheme and a URL without one.
    EXPECT_NO_THROW(HalvardHttpClient("http://127.0.0.1:9", false));
    for (const char* bad : {"http://h.example", "ftp://h.example", "h.example"}) {
        EXPECT_THROW(HalvardHttpClient(bad, false), ssh::IllegalArgumentException) << bad;
    }
}

}  // namespace
}  // namespace tarnwell::device
