#pragma once

#include <openssl/bn.h>

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::ssh {

// An arbitrary-precision signed integer owning an OpenSSL BIGNUM. Values are immutable through
// this interface (operations return new values), so a BigInteger may be shared between threads
// for reading. Secret values (private exponents, shared secrets) are cleared on destruction.
class BigInteger {
  public:
    // Zero.
    BigInteger();
    explicit BigInteger(int64_t value);
    // Takes ownership of bn (must not be null).
    explicit BigInteger(BIGNUM* bn) noexcept : bn_(bn) {}
    BigInteger(const BigInteger& other);
    BigInteger(BigInteger&& other) noexcept;
    BigInteger& operator=(const BigInteger& other);
    BigInteger& operator=(BigInteger&& other) noexcept;
    ~BigInteger();

    static BigInteger fromUint64(uint64_t value);
    // Big-endian two's complement; an empty array fails with NumberFormatException
    // "Zero length BigInteger".
    static BigInteger fromTwosComplement(std::span<const uint8_t> bytes);
    // Big-endian unsigned magnitude; an empty array is zero.
    static BigInteger fromUnsigned(std::span<const uint8_t> bytes);
    // sign -1, 0 or 1 applied to the big-endian magnitude.
    static BigInteger fromSignMagnitude(int sign, std::span<const uint8_t> magnitude);
    // Text in radix 10 or 16, with an optional leading '-'; anything else fails with
    // NumberFormatException.
    static BigInteger fromString(std::string_view text, int radix = 10);

    // The shortest big-endian two's-complement bytes (one 00 byte for zero).
    std::vector<uint8_t> toByteArray() const;
    // The magnitude, big-endian, no sign byte; empty for zero.
    std::vector<uint8_t> toUnsignedByteArray() const;
    // The magnitude left-padded with zeros to exactly len bytes; fails with
    // IllegalArgumentException when it does not fit.
    std::vector<uint8_t> toUnsignedByteArray(size_t len) const;
    std::string toString(int radix = 10) const;

    int signum() const noexcept;
    bool isZero() const noexcept { return BN_is_zero(bn_); }
    bool isNegative() const noexcept { return BN_is_negative(bn_) && !BN_is_zero(bn_); }
    // Bits of the magnitude (0 for zero).
    int bitLength() const noexcept { return BN_num_bits(bn_); }
    bool testBit(int n) const noexcept { return n >= 0 && BN_is_bit_set(bn_, n); }
    // Low 64 bits of the two's-complement value.
    int64_t longValue() const noexcept;
    int compareTo(const BigInteger& other) const noexcept { return BN_cmp(bn_, other.bn_); }

    BigInteger add(const BigInteger& other) const;
    BigInteger subtract(const BigInteger& other) const;
    BigInteger multiply(const BigInteger& other) const;
    // Truncating division like C++ integers; a zero divisor fails with IllegalArgumentException.
    BigInteger divide(const BigInteger& other) const;
    // Non-negative remainder; the modulus must be positive (IllegalArgumentException otherwise).
    BigInteger mod(const BigInteger& m) const;
    BigInteger modPow(const BigInteger& exponent, const BigInteger& m) const;
    BigInteger modInverse(const BigInteger& m) const;
    BigInteger negate() const;
    BigInteger abs() const;
    BigInteger shiftLeft(int n) const;
    BigInteger shiftRight(int n) const;

    const BIGNUM* get() const noexcept { return bn_; }
    // A new BIGNUM copy owned by the caller (for handing to OpenSSL APIs that take ownership).
    BIGNUM* dup() const;
    // Marks the value secret: freed with BN_clear_free.
    void setSecret() noexcept { secret_ = true; }

    friend bool operator==(const BigInteger& a, const BigInteger& b) noexcept {
        return BN_cmp(a.bn_, b.bn_) == 0;
    }
    friend std::strong_ordering operator<=>(const BigInteger& a, const BigInteger& b) noexcept {
        return BN_cmp(a.bn_, b.bn_) <=> 0;
    }

    static const BigInteger& zero();
    static const BigInteger& one();

  private:
    BIGNUM* bn_;
    bool secret_ = false;
};

}  // namespace tarnwell::ssh
