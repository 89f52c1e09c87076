// Composite keys are shared between connection threads: first decodes race for the P-384
// parameters, and one private key signs and one public key verifies on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ssh/keys/SshMldsa44Ed25519PrivateKey.h"
#include "ssh/keys/SshMldsa87P384PrivateKey.h"

namespace tarnwell::ssh {
namespace {

template <typename PrivateKey, typename PublicKey>
void shareAcrossThreads() {
    const SshKeyPair pair = PrivateKey::generateKeyPair();
    const std::vector<std::uint8_t> blob = pair.getPublicKey()->getEncoded();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                const std::vector<std::uint8_t> data{static_cast<std::uint8_t>(t),
                                                     static_cast<std::uint8_t>(i)};
                PublicKey decoded;
                decoded.init(blob, 0, static_cast<int>(blob.size()));
                const auto sig = pair.sign(nullptr, PublicKey::NAME, data);
                if (!pair.getPublicKey()->verifySignature(sig, data) ||
                    !decoded.verifySignature(sig, data) || !decoded.equals(*pair.getPublicKey())) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST(CompositeConcurrency, Mldsa87P384KeyOnManyThreads) {
    shareAcrossThreads<SshMldsa87P384PrivateKey, SshMldsa87P384PublicKey>();
}

TEST(CompositeConcurrency, Mldsa44Ed25519KeyOnManyThreads) {
    shareAcrossThreads<SshMldsa44Ed25519PrivateKey, SshMldsa44Ed25519PublicKey>();
}

}  // namespace
}  // namespace tarnwell::ssh
