// Keys and the component manager are shared between connection threads: the manager is built
// once under its lock, and one key signs and verifies on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ssh/keys/ComponentManager.h"
#include "ssh/keys/SshPublicKeyFileFactory.h"

namespace tarnwell::ssh {
namespace {

TEST(KeysConcurrencyTest, FirstUseFromManyThreadsGivesOneManager) {
    std::vector<const ComponentManager*> seen(6, nullptr);
    std::vector<std::thread> threads;
    for (auto& s : seen) {
        threads.emplace_back([&s] { s = &ComponentManager::getInstance(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (auto* s : seen) {
        EXPECT_EQ(s, seen[0]);
    }
}

TEST(KeysConcurrencyTest, OneKeyOnManyThreads) {
    const SshKeyPair pair = JCEComponentManager::generateEd25519KeyPair();
    const std::vector<std::uint8_t> blob = pair.getPublicKey()->getEncoded();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const std::vector<std::uint8_t> data{static_cast<std::uint8_t>(t),
                                                     static_cast<std::uint8_t>(i)};
                const auto sig = pair.sign(nullptr, "ssh-ed25519", data);
                const auto decoded = SshPublicKeyFileFactory::decodeSSH2PublicKey(blob);
                if (!pair.getPublicKey()->verifySignature(sig, data) ||
                    !decoded->verifySignature(sig, data) ||
                    decoded->getFingerprint() != pair.getPublicKey()->getFingerprint()) {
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

}  // namespace
}  // namespace tarnwell::ssh
