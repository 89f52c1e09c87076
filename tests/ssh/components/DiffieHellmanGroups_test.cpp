#include "ssh/components/DiffieHellmanGroups.h"

#include <gtest/gtest.h>

#include "ssh/components/TestSupport.h"

namespace tarnwell::ssh {
namespace {

TEST(DiffieHellmanGroupsTest, PrimesAreTheMODPGroupsInAscendingSize) {
    std::vector<int> sizes;
    for (const auto& p : DiffieHellmanGroups::primes()) {
        sizes.push_back(p.bitLength());
        // Every MODP prime starts with 64 one bits and 2^62 pi's first digits, ends in 64 ones.
        const std::string h = p.toString(16);
        EXPECT_EQ(h.substr(0, 24), "ffffffffffffffffc90fdaa2") << h.size();
        EXPECT_EQ(h.substr(h.size() - 16), "ffffffffffffffff");
    }
    EXPECT_EQ(sizes, (std::vector<int>{1024, 1536, 2048, 3072, 4096, 6144, 8192}));
    EXPECT_EQ(DiffieHellmanGroups::generator(), BigInteger(int64_t(2)));
    EXPECT_EQ(DiffieHellmanGroups::group14().bitLength(), 2048);
}

TEST(DiffieHellmanGroupsTest, VerifyParametersRange) {
    const BigInteger& p = DiffieHellmanGroups::group14();
    const BigInteger one = BigInteger::one();
    const BigInteger two(int64_t(2));
    EXPECT_FALSE(DiffieHellmanGroups::verifyParameters(one, p));
    EXPECT_FALSE(DiffieHellmanGroups::verifyParameters(p.subtract(one), p));
    EXPECT_TRUE(DiffieHellmanGroups::verifyParameters(two, p));
    EXPECT_TRUE(DiffieHellmanGroups::verifyParameters(p.subtract(two), p));
    EXPECT_FALSE(DiffieHellmanGroups::verifyParameters(BigInteger(int64_t(0)), p));
    EXPECT_FALSE(DiffieHellmanGroups::verifyParameters(BigInteger(int64_t(-5)), p));
    EXPECT_FALSE(DiffieHellmanGroups::verifyParameters(p, p));
    const std::vector<uint8_t> small = {0, 0, 2};
    EXPECT_TRUE(DiffieHellmanGroups::verifyParameters(small, p));
    const std::vector<uint8_t> ones(256, 0xff);
    EXPECT_FALSE(DiffieHellmanGroups::verifyParameters(ones, p));
    EXPECT_FALSE(DiffieHellmanGroups::verifyParameters(std::vector<uint8_t>{}, p));
}

}  // namespace
}  // namespace tarnwell::ssh
