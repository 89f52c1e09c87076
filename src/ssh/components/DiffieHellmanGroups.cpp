/*
 * Supplies the fixed Diffie-Hellman primes and generator, and checks public values against a
 * prime. Each constant is a function-local static, built on first use in a thread-safe way and
 * then shared by reference for the life of the program.
 */
#include "ssh/components/DiffieHellmanGroups.h"

#include <openssl/bn.h>

#include <cctype>

#include "ssh/common/Log.h"

namespace tarnwell::ssh {

namespace {

// Given nullptr, the OpenSSL prime functions allocate a new BIGNUM, so a null result means
// failure. Throwing leaves the caller's static unset, and the next call tries again.
BigInteger adopt(BIGNUM* bn) {
    if (bn == nullptr) {
        throw std::bad_alloc();
    }
    return BigInteger(bn);
}

}  // namespace

const BigInteger& DiffieHellmanGroups::generator() {
    static const BigInteger g(2);
    return g;
}

const BigInteger& DiffieHellmanGroups::group2() {
    static const BigInteger p = adopt(BN_get_rfc2409_prime_1024(nullptr));
    return p;
}
const BigInteger& DiffieHellmanGroups::group5() {
    static const BigInteger p = adopt(BN_get_rfc3526_prime_1536(nullptr));
    return p;
}
const BigInteger& DiffieHellmanGroups::group14() {
    static const BigInteger p = adopt(BN_get_rfc3526_prime_2048(nullptr));
    return p;
}
const BigInteger& DiffieHellmanGroups::group15() {
    static const BigInteger p = adopt(BN_get_rfc3526_prime_3072(nullptr));
    return p;
}
const BigInteger& DiffieHellmanGroups::group16() {
    static const BigInteger p = adopt(BN_get_rfc3526_prime_4096(nullptr));
    return p;
}
const BigInteger& DiffieHellmanGroups::group17() {
    static const BigInteger p = adopt(BN_get_rfc3526_prime_6144(nullptr));
    return p;
}
const BigInteger& DiffieHellmanGroups::group18() {
    static const BigInteger p = adopt(BN_get_rfc3526_prime_8192(nullptr));
    return p;
}

const std::vector<BigInteger>& DiffieHellmanGroups::primes() {
    static const std::vector<BigInteger> all = {group2(),  group5(),  group14(), group15(),
                                                group16(), group17(), group18()};
    return all;
}

// With p = 23, the values 2 to 21 pass. 0, 1 and 22 fail, because their powers stay within 0, 1
// and 22 and would make the shared secret predictable.
bool DiffieHellmanGroups::verifyParameters(const BigInteger& y, const BigInteger& p) {
    if (y <= BigInteger::one() || y >= p.subtract(BigInteger::one())) {
        std::string text = y.toString(16);
        for (auto& c : text) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        Log::error("Invalid DH shared value (1 < y < p-1) {}", text);
        return false;
    }
    return true;
}

bool DiffieHellmanGroups::verifyParameters(std::span<const uint8_t> y, const BigInteger& p) {
    // Read as unsigned, a leading byte of 0x80 or more gives a large positive number, not a
    // negative one that would fail the check.
    return verifyParameters(BigInteger::fromUnsigned(y), p);
}

}  // namespace tarnwell::ssh
