/*
 * Runs the certificate authenticator against the node service, using a device that is registered
 * once for the whole suite. run() calls prepare() and then authenticate(), as a client would; the
 * tests then examine the messages recorded by the transport, the text on standard error and the
 * last signing request in the service's log. The service, its state folder and the HalvardService
 * are shared by the fixture's tests, while the transport and its host key are new for each.
 */
#include "device/HalvardCertificateAuthenticator.h"

#include <gtest/gtest.h>

#include "device/DeviceTestSupport.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Exceptions.h"
#include "ssh/keys/OpenSshCertificate.h"
#include "ssh/keys/SshKeyFingerprint.h"
#include "ssh/keys/SshKeyPairGenerator.h"
#include "ssh/keys/SshKeyUtils.h"

namespace tarnwell::device {
namespace {

using test::StandIn;
using test::TempDir;
using Bytes = std::vector<std::uint8_t>;

using MemoryTransport = test::MemoryAuthTransport;

class HalvardCertificateAuthenticatorTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The service must be running first, since both the client factory and the URL used below
        // come from it.
        standIn_ = new StandIn();
        dir_ = new TempDir();
        AbstractDeviceStore::Settings settings;
        settings.baseDir = dir_->path() / ".halvard-mcp";
        settings.httpClients = standIn_->factory();
        // The wait function returns at once whatever duration it is given, so polling costs the
        // suite no pauses.
        service_ = std::make_shared<HalvardService>(
            std::make_shared<HalvardDeviceStore>(std::move(settings)),
            [](std::chrono::milliseconds, std::stop_token) { return true; });
        // Both calls must name the same server and client; the device code from the first ties the
        // second to it. The tests sign with the registration this leaves in the store.
        auto started = service_->registerDevice(standIn_->url(), "halvard-cli", "signing",
                                                std::nullopt, 1, 5, false, false, true);
        service_->pollRegistration(standIn_->url(), "halvard-cli", started.deviceCode,
                                   std::nullopt, std::nullopt, 1, 5, false, true);
    }
    static void TearDownTestSuite() {
        // Released first, while the folder of its store and the service its clients call still
        // exist.
        service_.reset();
        delete dir_;
        delete standIn_;
    }
    void SetUp() override {
        transport = std::make_shared<MemoryTransport>();
        transport->hostKey = ssh::SshKeyPairGenerator::generateKeyPair("ed25519", 0).getPublicKey();
    }
    std::shared_ptr<HalvardCertificateAuthenticator> make(
        std::optional<std::string> type = std::nullopt) {
        return std::make_shared<HalvardCertificateAuthenticator>(service_, std::nullopt, false,
                                                                 std::move(type), std::nullopt);
    }
    // prepare() as the client runs it, then the method's start; what it wrote to stderr.
    std::string run(HalvardCertificateAuthenticator& a) {
        // Capturing starts before prepare(), because a failure there shows up as printed text and
        // not as an exception.
        testing::internal::CaptureStderr();
        a.prepare(*transport, "alice", std::chrono::steady_clock::now() + std::chrono::seconds(30));
        a.authenticate(*transport, "alice");
        return testing::internal::GetCapturedStderr();
    }
    nlohmann::json lastSign() {
        nlohmann::json last;
        // A named copy is needed: looping over at("log") of a temporary would leave the loop with
        // a dangling reference.
        const nlohmann::json log = standIn_->log();
        for (const auto& e : log.at("log")) {
            // Later entries overwrite earlier ones, so the newest signing request wins. With none
            // in the log the result is a null JSON value.
            if (e.value("path", "") == "/api/v1/ssh/sign" && e.contains("json")) last = e.at("json");
        }
        return last;
    }

    static StandIn* standIn_;
    static TempDir* dir_;
    static std::shared_ptr<HalvardService> service_;
    std::shared_ptr<MemoryTransport> transport;
};
StandIn* HalvardCertificateAuthenticatorTest::standIn_ = nullptr;
TempDir* HalvardCertificateAuthenticatorTest::dir_ = nullptr;
std::shared_ptr<HalvardService> HalvardCertificateAuthenticatorTest::service_;

TEST(HalvardCertificateTypeTest, TypesAreNormalizedOrRefused) {
    using A = HalvardCertificateAuthenticator;
    for (const auto& [in, out] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {std::nullopt, "ED25519"}, {"", "ED25519"}, {" \t", "ED25519"},
             {"ed25519", "ED25519"}, {" rsa ", "RSA"}, {"Rsa", "RSA"}}) {
        EXPECT_EQ(A::normalizeCertificateType(in), out) << in.value_or("(absent)");
    }
    // Blanks are trimmed only at the ends, so "ed 25519" with one inside is refused, as is a
    // longer name that begins with RSA.
    for (const char* bad : {"ecdsa", "RSA-SHA2", "ed 25519"}) {
        EXPECT_EQ(test::failureOf<ssh::IllegalArgumentException>(
                      [&] { A::normalizeCertificateType(std::string(bad)); }),
                  "halvardCertificateType must be ED25519 or RSA");
    }
    EXPECT_EQ(test::failureOf<ssh::IllegalStateException>(
                  [] { A::resolveServerFingerprint(nullptr); }),
              "No remote host key available from SSH transport.");
    auto key = ssh::SshKeyPairGenerator::generateKeyPair("ed25519", 0).getPublicKey();
    EXPECT_EQ(A::resolveServerFingerprint(key), ssh::SshKeyFingerprint::getFingerprint(*key));
}

TEST_F(HalvardCertificateAuthenticatorTest, OffersOneCertificateOfAFreshKeyPerAttempt) {
    auto a = make();
    EXPECT_EQ(run(*a), "");
    // Exactly one message: the offer is out and no reply has been processed yet.
    ASSERT_EQ(transport->sent.size(), 1u);
    auto* cert = dynamic_cast<const ssh::OpenSshCertificate*>(a->currentKey().get());
    ASSERT_NE(cert, nullptr);
    EXPECT_TRUE(cert->isUserCertificate());
    auto sign = lastSign();
    EXPECT_EQ(sign.at("principal"), "alice");
    EXPECT_EQ(sign.at("certificate_type"), "ED25519");
    EXPECT_EQ(sign.at("server_fingerprint"),
              ssh::SshKeyFingerprint::getFingerprint(*transport->hostKey));
    // Ties the request to the offer: the key sent for signing is the one inside the certificate
    // now presented.
    EXPECT_EQ(sign.at("public_key"), ssh::SshKeyUtils::getFormattedKey(*cert->getCertifiedKey()));
    // Refused: nothing else to offer, the method ends.
    ssh::ByteArrayWriter failure;
    // Builds the SSH user authentication failure message by hand: its number, the methods that may
    // continue and the partial success flag.
    failure.write(51);
    failure.writeString("publickey,password");
    failure.writeBoolean(false);
    Bytes bytes = failure.toByteArray();
    // The reader only views these bytes, so they need a variable that outlives it.
    ssh::ByteArrayReader reader{std::span<const std::uint8_t>(bytes)};
    EXPECT_FALSE(a->processMessage(reader));
    EXPECT_TRUE(a->isDone());
    EXPECT_FALSE(a->isSuccess());
    EXPECT_FALSE(a->offerUnanswered());
    // Another attempt: another key, another certificate.
    const std::string first = sign.at("public_key");
    auto again = make();
    run(*again);
    EXPECT_NE(lastSign().at("public_key"), first);
    // No reply was fed to this one, so its offer is still open, whereas the refused one above
    // reports false.
    EXPECT_TRUE(again->offerUnanswered());

    auto rsa = make(std::string(" rsa "));
    run(*rsa);
    auto* rsaCert = dynamic_cast<const ssh::OpenSshCertificate*>(rsa->currentKey().get());
    ASSERT_NE(rsaCert, nullptr);
    EXPECT_EQ(rsaCert->getCertifiedKey()->getBitLength(), 3072);
    EXPECT_EQ(lastSign().at("certificate_type"), "RSA");
    // The transport lists both rsa-sha2-512 and rsa-sha2-256, and the longer hash has to be
    // chosen.
    EXPECT_EQ(rsa->currentSigningAlgorithm(), "rsa-sha2-512");
}

TEST_F(HalvardCertificateAuthenticatorTest, WithoutAUsableCertificateNothingIsOffered) {
    // The service's answer is checked: a host certificate, or one for another key, is not ours.
    auto other = ssh::SshKeyPairGenerator::generateKeyPair("ed25519", 0).getPublicKey();
    // A genuine user certificate for alice from the same service, so the key is what makes it
    // unfit. The fingerprint only needs the right form: 43 characters are the unpadded base64
    // length of 32 bytes.
    const std::string otherLine = service_->requestCertificate(
        std::nullopt, false, "alice", "SHA256:" + std::string(43, 'A'),
        ssh::SshKeyUtils::getFormattedKey(*other), std::nullopt, std::nullopt);
    // Without an argument replace_extension() removes the extension, turning x.pub into x, the
    // private key that ssh-keygen signs with.
    const auto ca = std::filesystem::path(standIn_->sshCaPublicKey()).replace_extension();
    TempDir work;
    test::writeText(work / "host.pub", ssh::SshKeyUtils::getFormattedKey(*other) + "\n");
    // The -h option makes it a host certificate, and ssh-keygen writes it beside the input as
    // host-cert.pub.
    ASSERT_EQ(test::runCommand({"ssh-keygen", "-q", "-s", ca.string(), "-h", "-I", "h", "-n",
                                "h.test", (work / "host.pub").string()})
                  .status,
              0);
    const std::string hostLine = test::readText(work / "host-cert.pub");
    struct Case {
        // Each case changes one thing just before the attempt; printed is a part of the text
        // expected on standard error.
        const char* name;
        std::function<void()> setUp;
        std::optional<std::string> type;
        std::string printed;
    };
    const Case cases[] = {
        {"no host key", [&] { transport->hostKey.reset(); }, std::nullopt,
         "No remote host key available from SSH transport."},
        {"unknown type", [] {}, std::string("ecdsa"),
         "halvardCertificateType must be ED25519 or RSA"},
        {"another key's certificate",
         [&] {
             standIn_->fault("/api/v1/ssh/sign",
                             {{"body", nlohmann::json{{"certificate", otherLine}}.dump()}});
         },
         std::nullopt, "not for the generated key"},
        {"a host certificate",
         [&] {
             standIn_->fault("/api/v1/ssh/sign",
                             {{"body", nlohmann::json{{"certificate", hostLine}}.dump()}});
         },
         std::nullopt, "did not return a user certificate"},
        {"a service error",
         [&] {
             standIn_->fault("/api/v1/ssh/sign",
                             {{"status", 503}, {"body", R"({"error":"down"})"}});
         },
         std::nullopt, "503"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case a new transport, which empties sent and brings back the host key that
        // the first case removes.
        SetUp();
        c.setUp();
        auto a = make(c.type);
        std::string printed = run(*a);
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        EXPECT_TRUE(transport->sent.empty());
        EXPECT_TRUE(a->isDone());
        EXPECT_FALSE(a->isSuccess());
        // A failed preparation still counts as having reached authentication once the method was
        // started; the attempt without prepare() below does not.
        EXPECT_TRUE(a->reachedAuthentication());
        EXPECT_FALSE(a->offerUnanswered());
    }
    // A method started without prepare() has nothing to offer either.
    SetUp();
    auto bare = make();
    bare->authenticate(*transport, "alice");
    EXPECT_TRUE(transport->sent.empty());
    EXPECT_FALSE(bare->reachedAuthentication());
}

}  // namespace
}  // namespace tarnwell::device
