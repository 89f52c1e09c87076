/*
 * Pins the Diffie-Hellman primes and the range check on a peer's public value. A value y is
 * accepted only if 1 < y < p-1, whether it comes as a BigInteger or as bytes, and a rejected
 * BigInteger is logged in hex.
 */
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
    // Comparing the collected sizes in sequence proves both the set of groups and their ascending
    // order.
    EXPECT_EQ(sizes, (std::vector<int>{1024, 1536, 2048, 3072, 4096, 6144, 8192}));
    EXPECT_EQ(DiffieHellmanGroups::generator(), BigInteger(int64_t(2)));
    EXPECT_EQ(DiffieHellmanGroups::group14().bitLength(), 2048);
}

TEST(DiffieHellmanGroupsTest, VerifyParametersRange) {
    const BigInteger& p = DiffieHellmanGroups::group14();
    const BigInteger one = BigInteger::one();
    const BigInteger two(int64_t(2));
    // Both limits are tested from each side: 1 and p-1 are refused, 2 and p-2 accepted.
    EXPECT_FALSE(DiffieHellmanGroups::verifyParameters(one, p));
    EXPECT_FALSE(DiffieHellmanGroups::verifyParameters(p.subtract(one), p));
    EXPECT_TRUE(DiffieHellmanGroups::verifyParameters(two, p));
    EXPECT_TRUE(DiffieHellmanGroups::verifyParameters(p.subtract(two), p));
    EXPECT_FALSE(DiffieHellmanGroups::verifyParameters(BigInteger(int64_t(0)), p));
    EXPECT_FALSE(DiffieHellmanGroups::verifyParameters(BigInteger(int64_t(-5)), p));
    EXPECT_FALSE(DiffieHellmanGroups::verifyParameters(p, p));
    // Leading zero bytes do not matter; this is the value 2.
    const std::vector<uint8_t> small = {0, 0, 2};
    EXPECT_TRUE(DiffieHellmanGroups::verifyParameters(small, p));
    // Read as unsigned, 256 bytes of 0xff are 2^2048-1, which lies above the 2048-bit prime.
    const std::vector<uint8_t> ones(256, 0xff);
    EXPECT_FALSE(DiffieHellmanGroups::verifyParameters(ones, p));
    // Empty input is refused by returning false, not by throwing.
    EXPECT_FALSE(DiffieHellmanGroups::verifyParameters(std::vector<uint8_t>{}, p));
}

TEST(DiffieHellmanGroupsTest, RejectionsAreLoggedInLowerCaseHex) {
    const BigInteger& p = DiffieHellmanGroups::group2();
    // Must exist before the calls, as it collects the lines they log.
    test::LogCapture log;
    EXPECT_FALSE(DiffieHellmanGroups::verifyParameters(p, p));
    EXPECT_FALSE(DiffieHellmanGroups::verifyParameters(BigInteger(int64_t(-255)), p));
    EXPECT_FALSE(DiffieHellmanGroups::verifyParameters(BigInteger(int64_t(0)), p));
    // An accepted value logs nothing, so four calls leave three lines.
    EXPECT_TRUE(DiffieHellmanGroups::verifyParameters(BigInteger(int64_t(2)), p));
    // RFC 2409's Second Oakley Group, as published.
    const std::string prime =
        "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a0879"
        "8e3404ddef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b"
        "0bff5cb6f406b7edee386bfb5a899fa5ae9f24117c4b1fe649286651ece65381ffffffffffffffff";
    // The first line prints p itself, so it also pins the prime of group2. Negative values appear
    // as a sign and magnitude: -255 is -ff.
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"ERROR Invalid DH shared value (1 < y < p-1) " + prime,
                                        "ERROR Invalid DH shared value (1 < y < p-1) -ff",
                                        "ERROR Invalid DH shared value (1 < y < p-1) 0"}));
}

}  // namespace
}  // namespace tarnwell::ssh
