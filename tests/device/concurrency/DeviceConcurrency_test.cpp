// Concurrent first uses and refreshes of one server's credentials, and a registration beside a
// refresh; also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <thread>

#include "device/DeviceTestSupport.h"
#include "device/HalvardDeviceStore.h"
#include "device/HalvardService.h"
#include "device/KeyStoreSecret.h"
#include "device/SoftwareEncryptionProvider.h"
#include "ssh/keys/SshKeyFingerprint.h"
#include "ssh/keys/SshKeyPairGenerator.h"
#include "ssh/keys/SshKeyUtils.h"

namespace tarnwell::device {
namespace {

using nlohmann::json;

std::unique_ptr<SoftwareEncryptionProvider> provider(const std::filesystem::path& path) {
    SoftwareEncryptionProvider::Builder b;
    b.keyStorePath(path).keyAlias("halvard-mcp").keyStorePassword("pw").rsaKeySize(2048);
    return b.build();
}

template <typename F>
void onThreads(int n, F f) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back(f, i);
    }
    for (auto& t : threads) {
        t.join();
    }
}

// A store in dir whose servers are the stand-in.
AbstractDeviceStore::Settings storeSettings(test::StandIn& standIn, const test::TempDir& dir) {
    AbstractDeviceStore::Settings s;
    s.baseDir = dir.path();
    s.keyStorePassword = [] { return std::string("pw"); };
    s.httpClients = standIn.factory();
    return s;
}

TEST(DeviceConcurrencyTest, ConcurrentFirstUsesOfAKeyStoreEndWithOneKeyPair) {
    test::TempDir dir;
    auto path = dir / "srv" / "ks.p12";
    constexpr int N = 6;
    std::vector<std::string> envelopes(N);
    onThreads(N, [&](int i) { envelopes[i] = provider(path)->encrypt("from " + std::to_string(i)); });
    // Every envelope, whichever creator sealed it, opens with the key store on disk.
    auto onDisk = provider(path);
    for (int i = 0; i < N; ++i) {
        EXPECT_EQ(onDisk->decrypt(envelopes[i]), "from " + std::to_string(i));
    }
    // One built provider serves several threads at once.
    std::vector<std::string> opened(N);
    onThreads(N, [&](int i) { opened[i] = onDisk->decrypt(onDisk->encrypt(envelopes[i])); });
    EXPECT_EQ(opened, envelopes);
}

TEST(DeviceConcurrencyTest, ConcurrentFirstUsesAgreeOnOneKeyStoreSecret) {
    test::TempDir dir;
    std::vector<std::string> seen(8);
    onThreads(8, [&](int i) { seen[i] = KeyStoreSecret::loadOrCreate(dir / "state"); });
    for (const auto& s : seen) {
        EXPECT_EQ(s, seen[0]);
    }
    EXPECT_EQ(test::readText(dir / "state" / "keystore-secret"), seen[0]);
}

TEST(DeviceConcurrencyTest, ConcurrentCallersSpendTheRefreshTokenOnce) {
    test::StandIn standIn;
    test::TempDir dir;
    HalvardDeviceStore store(storeSettings(standIn, dir));
    const std::string server = standIn.url();
    DpopSigner signer = DpopSigner::generate();

    auto client = standIn.factory()(server, false);
    json auth = client->deviceAuthorize("halvard-cli", "signing", std::nullopt);
    json tokens = client->pollToken("halvard-cli", auth["device_code"],
                                    signer.createProof("POST", client->tokenEndpointUrl()));
    store.initServer(server);
    std::int64_t now = toSeconds(systemMillis());
    store.saveCredentials(DeviceCredentials(server, tokens["access_token"].get<std::string>(),
                                            tokens["refresh_token"].get<std::string>(), now + 10,
                                            signer.keyId()));
    constexpr int N = 4;
    std::vector<std::string> seen(N);
    std::vector<std::string> errors(N);
    onThreads(N, [&](int i) {
        try {
            seen[i] = store.getCurrentAccessToken(server, signer, false);
        } catch (const std::exception& e) {
            errors[i] = e.what();
        }
    });
    for (int i = 0; i < N; ++i) {
        EXPECT_EQ(errors[i], "");
        EXPECT_EQ(seen[i], seen[0]);
    }
    // Without the per-server lock the later callers would present the spent refresh token.
    EXPECT_EQ(standIn.log()["refreshCount"], 1);
}

// A service over a fresh store whose server is the stand-in, with tokens within the refresh
// margin: every use of a token refreshes it.
struct RefreshingService {
    RefreshingService() { standIn.command({{"cmd", "lifetime"}, {"seconds", 30}}); }
    HalvardService::RegistrationResult registerOnce() {
        auto started = service.registerDevice(server, "halvard-cli", "signing", std::nullopt, 1, 5,
                                              false, false, true);
        return service.pollRegistration(server, "halvard-cli", started.deviceCode, std::nullopt,
                                        std::nullopt, 1, 5, false, true);
    }

    test::StandIn standIn;
    test::TempDir dir;
    std::shared_ptr<HalvardDeviceStore> store =
        std::make_shared<HalvardDeviceStore>(storeSettings(standIn, dir));
    HalvardService service{store, [](std::chrono::milliseconds, std::stop_token) { return true; }};
    const std::string server = standIn.url();
};

TEST(DeviceConcurrencyTest, ARegistrationBesideARefreshLeavesTokensOfTheStoredKey) {
    RefreshingService r;
    auto& store = r.store;
    const std::string& server = r.server;
    ASSERT_EQ(r.registerOnce().status, "authorized");
    for (int round = 0; round < 6; ++round) {
        std::thread refresher([&] {
            for (int i = 0; i < 3; ++i) {
                try {
                    store->getCurrentAccessToken(server, store->loadDpopSigner(server), false);
                } catch (const std::exception&) {
                    // A signer read just before the key changed is refused by the service: an
                    // error for that caller, nothing worse.
                }
            }
        });
        EXPECT_EQ(r.registerOnce().status, "authorized");
        refresher.join();
        // The stored tokens belong to the stored key: a refresh with it is accepted.
        DpopSigner stored = store->loadDpopSigner(server);
        EXPECT_EQ(store->loadCredentials(server)->keyId(), stored.keyId());
        EXPECT_NO_THROW(store->getCurrentAccessToken(server, stored, false)) << "round " << round;
    }
}

TEST(DeviceConcurrencyTest, ACertificateRequestUsesTheKeyItsTokenIsBoundToWhateverCameMeanwhile) {
    RefreshingService r;
    auto& store = r.store;
    const std::string& server = r.server;
    ASSERT_EQ(r.registerOnce().status, "authorized");
    const std::string publicKey = ssh::SshKeyUtils::trim(ssh::SshKeyUtils::getFormattedKey(
        *ssh::SshKeyPairGenerator::generateKeyPair("ed25519", 0).getPublicKey()));
    const std::string fingerprint = ssh::SshKeyFingerprint::getFingerprint(
        *ssh::SshKeyPairGenerator::generateKeyPair("ed25519", 0).getPublicKey());
    auto request = [&](std::optional<HalvardService::Deadline> deadline = std::nullopt) {
        return r.service.requestCertificate(std::nullopt, false, "alice", fingerprint, publicKey,
                                            std::nullopt, std::nullopt, deadline);
    };

    // The request waits while another refresh holds the lock; meanwhile a registration
    // replaces the key and its tokens (saved under the lock, as a registration saves them).
    std::string certificate;
    std::string error;
    std::thread requester;
    store->withServerLock(server, [&] {
        requester = std::thread([&] {
            try {
                certificate = request();
            } catch (const std::exception& e) {
                error = e.what();
            }
        });
        // A request bounded by a deadline stops waiting for the lock at the deadline.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(test::failureOf<ssh::IOException>(
                      [&] { request(start + std::chrono::milliseconds(300)); }),
                  "Timed out waiting for another token refresh of " + server);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

        DpopSigner replacement = DpopSigner::generate();
        auto client = r.standIn.factory()(server, false);
        json auth = client->deviceAuthorize("halvard-cli", "signing", std::nullopt);
        json tokens =
            client->pollToken("halvard-cli", auth["device_code"],
                              replacement.createProof("POST", client->tokenEndpointUrl()));
        store->saveDpopPrivateKey(server, replacement.privateJwkJson());
        store->saveCredentials(DeviceCredentials(server, tokens["access_token"].get<std::string>(),
                                                 tokens["refresh_token"].get<std::string>(),
                                                 toSeconds(systemMillis()) + 30,
                                                 replacement.keyId()));
    });
    requester.join();
    EXPECT_EQ(error, "");
    EXPECT_EQ(certificate.rfind("ssh-ed25519-cert-v01@openssh.com ", 0), 0u) << certificate;
    // Key and tokens still belong together: the next request refreshes and signs with them.
    EXPECT_EQ(store->loadCredentials(server)->keyId(), store->loadDpopSigner(server).keyId());
    EXPECT_NO_THROW(request());
}

}  // namespace
}  // namespace tarnwell::device
