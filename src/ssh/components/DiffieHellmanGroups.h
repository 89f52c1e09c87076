#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ssh/common/BigInteger.h"

namespace tarnwell::ssh {

// The fixed finite-field groups of the SSH key exchanges (generator 2; the MODP primes of
// RFC 2409 and RFC 3526, taken from OpenSSL rather than retyped) and the range check of a
// received public value.
class DiffieHellmanGroups {
  public:
    static const BigInteger& generator();
    static const BigInteger& group2();   // 1024 bits, RFC 2409 Second Oakley Group
    static const BigInteger& group5();   // 1536 bits, RFC 3526
    static const BigInteger& group14();  // 2048
    static const BigInteger& group15();  // 3072
    static const BigInteger& group16();  // 4096
    static const BigInteger& group17();  // 6144
    static const BigInteger& group18();  // 8192
    // All seven primes in ascending size, 1024 bits first.
    static const std::vector<BigInteger>& primes();

    // True when 1 < y < p - 1; otherwise logs at ERROR "Invalid DH shared value (1 < y < p-1)
    // {}" with y in lower-case hexadecimal and answers false.
    static bool verifyParameters(const BigInteger& y, const BigInteger& p);
    // The same with y as unsigned big-endian bytes (empty is zero).
    static bool verifyParameters(std::span<const uint8_t> y, const BigInteger& p);

    DiffieHellmanGroups() = delete;
};

}  // namespace tarnwell::ssh
