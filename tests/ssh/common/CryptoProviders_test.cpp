/*
 * Checks that the OpenSSL providers load and that thread names are kept in full while the kernel
 * holds a shortened copy.
 */
#include "ssh/common/CryptoProviders.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "ssh/common/ThreadNames.h"

#include <pthread.h>

#include <thread>

namespace tarnwell::ssh {
namespace {

TEST(CryptoProvidersTest, LoadsDefaultAndReportsLegacyTruthfully) {
    auto first = CryptoProviders::initialize();
    auto second = CryptoProviders::initialize();
    EXPECT_TRUE(first.defaultLoaded);
    EXPECT_EQ(first.legacyLoaded, second.legacyLoaded);
    EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
    EXPECT_NE(aes, nullptr);
    EVP_CIPHER_free(aes);
    EVP_CIPHER* bf = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
    // Blowfish comes from OpenSSL's legacy provider, which may be absent, so the test compares the
    // fetch with the reported state. Freeing a null cipher does nothing.
    EXPECT_EQ(bf != nullptr, CryptoProviders::isLegacyAvailable());
    EVP_CIPHER_free(bf);
}

TEST(ThreadNamesTest, FullNameKeptKernelNameTruncated) {
    std::string seen;
    char kernel[32] = {};
    std::thread t([&] {
        ThreadNames::setCurrent("tarnwell-mcp-update-check");
        seen = ThreadNames::current();
        pthread_getname_np(pthread_self(), kernel, sizeof kernel);
    });
    t.join();
    EXPECT_EQ(seen, "tarnwell-mcp-update-check");
    // Linux limits a thread name to 15 characters plus the terminator.
    EXPECT_STREQ(kernel, "tarnwell-mcp-up");
    std::string unnamed;
    std::thread u([&] { unnamed = ThreadNames::current(); });
    u.join();
    // rfind() with position 0 matches only at the start, so this tests for a prefix.
    EXPECT_EQ(unnamed.rfind("Thread-", 0), 0u);
}

}  // namespace
}  // namespace tarnwell::ssh
