/*
 * Wraps an OpenSSL BIGNUM as a value type with immutable-style arithmetic: each operation writes
 * into a fresh result and leaves its operands alone. Every object owns its BIGNUM, and a secret
 * flag travels with copies and moves to decide whether the memory is wiped on release. Factories
 * for bytes and text go through OpenSSL's big-endian or string readers, and the export methods
 * reverse them. Allocation failures become std::bad_alloc, while failed arithmetic calls become
 * exceptions of the stack.
 */
#include "ssh/common/BigInteger.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <memory>
#include <new>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

namespace {

// Passes the pointer through unchanged, so an allocating call can be wrapped in place and its
// result handed straight to an owner.
BIGNUM* check(BIGNUM* bn) {
    if (!bn) {
        throw std::bad_alloc();
    }
    return bn;
}

// The error queue belongs to the thread and outlives the call, so it is emptied before throwing;
// otherwise a later OpenSSL caller could read this failure as its own.
void checkOk(int rc) {
    if (rc != 1) {
        ERR_clear_error();
        throw IllegalStateException("Big integer operation failed");
    }
}

// A BN_CTX holds scratch numbers and must not be used by two threads at once, so each thread keeps
// its own and frees it at thread exit.
BN_CTX* ctx() {
    thread_local std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> c(BN_CTX_new(), BN_CTX_free);
    if (!c) {
        throw std::bad_alloc();
    }
    return c.get();
}

// 2^bits as a new BIGNUM.
BigInteger powerOfTwo(int bits) {
    BigInteger r(check(BN_new()));
    checkOk(BN_set_bit(const_cast<BIGNUM*>(r.get()), bits));
    return r;
}

}  // namespace

BigInteger::BigInteger() : bn_(check(BN_new())) {}

BigInteger::BigInteger(int64_t value) : bn_(check(BN_new())) {
    // Negating in unsigned arithmetic keeps the smallest int64_t defined: its magnitude 2^63 does
    // not fit in a signed value.
    uint64_t mag = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    uint8_t buf[8];
    for (int i = 0; i < 8; ++i) {
        // BN_bin2bn reads the most significant byte first, so the lowest byte goes to the end.
        buf[7 - i] = uint8_t(mag >> (8 * i));
    }
    check(BN_bin2bn(buf, 8, bn_));
    BN_set_negative(bn_, value < 0 ? 1 : 0);
}

BigInteger::BigInteger(const BigInteger& other)
    : bn_(check(BN_dup(other.bn_))), secret_(other.secret_) {}

BigInteger::BigInteger(BigInteger&& other) noexcept : bn_(other.bn_), secret_(other.secret_) {
    // A moved-from value stays valid (zero) so that it can be destroyed or reassigned.
    other.bn_ = BN_new();
    // The secret value has left with the pointer, so the replacement zero needs no wiping.
    other.secret_ = false;
}

BigInteger& BigInteger::operator=(const BigInteger& other) {
    if (this != &other) {
        // The copy is made before the old number is released, so a failed allocation leaves this
        // object unchanged.
        BIGNUM* copy = check(BN_dup(other.bn_));
        secret_ ? BN_clear_free(bn_) : BN_free(bn_);
        bn_ = copy;
        secret_ = other.secret_;
    }
    return *this;
}

BigInteger& BigInteger::operator=(BigInteger&& other) noexcept {
    if (this != &other) {
        // The old number and its flag move into the other object, whose destructor later releases
        // it in the matching way.
        std::swap(bn_, other.bn_);
        std::swap(secret_, other.secret_);
    }
    return *this;
}

BigInteger::~BigInteger() {
    if (bn_) {
        secret_ ? BN_clear_free(bn_) : BN_free(bn_);
    }
}

BigInteger BigInteger::fromUint64(uint64_t value) {
    uint8_t buf[8];
    for (int i = 0; i < 8; ++i) {
        buf[7 - i] = uint8_t(value >> (8 * i));
    }
    return fromUnsigned(buf);
}

// Reads the bytes as unsigned and, when the top bit is set, subtracts 2^(8 * length). The single
// byte 0xFF reads as 255 and becomes 255 - 256 = -1.
BigInteger BigInteger::fromTwosComplement(std::span<const uint8_t> bytes) {
    if (bytes.empty()) {
        throw NumberFormatException("Zero length BigInteger");
    }
    BigInteger r = fromUnsigned(bytes);
    if (bytes[0] & 0x80) {
        checkOk(BN_sub(r.bn_, r.bn_, powerOfTwo(int(bytes.size() * 8)).bn_));
    }
    return r;
}

BigInteger BigInteger::fromUnsigned(std::span<const uint8_t> bytes) {
    // The limit keeps the bit count within an int, which the sign correction in fromTwosComplement
    // also relies on.
    if (bytes.size() > size_t(INT32_MAX / 8)) {
        throw NumberFormatException("BigInteger would overflow supported range");
    }
    return BigInteger(check(BN_bin2bn(bytes.data(), int(bytes.size()), nullptr)));
}

// Only a negative sign has an effect; the magnitude decides whether the value is zero.
BigInteger BigInteger::fromSignMagnitude(int sign, std::span<const uint8_t> magnitude) {
    BigInteger r = fromUnsigned(magnitude);
    if (sign < 0) {
        BN_set_negative(r.bn_, 1);
    }
    return r;
}

BigInteger BigInteger::fromString(std::string_view text, int radix) {
    if (radix != 10 && radix != 16) {
        throw NumberFormatException("Radix " + std::to_string(radix) + " not supported");
    }
    std::string s(text);
    size_t digits = s.size() - (!s.empty() && s[0] == '-' ? 1 : 0);
    if (digits == 0 || digits > 1'000'000) {
        throw NumberFormatException("For input string: \"" + s + "\"");
    }
    BIGNUM* bn = nullptr;
    int used = radix == 10 ? BN_dec2bn(&bn, s.c_str()) : BN_hex2bn(&bn, s.c_str());
    // The OpenSSL parsers stop at the first character that is not a digit and return how many they
    // consumed, including the minus. "12x" gives 2 of 3 and is rejected, so trailing text cannot
    // be dropped silently.
    if (used <= 0 || size_t(used) != s.size()) {
        BN_free(bn);
        throw NumberFormatException("For input string: \"" + s + "\"");
    }
    return BigInteger(bn);
}

// Gives the shortest big-endian two's complement form, which fromTwosComplement reads back. A
// non-negative value gets a leading zero byte when its top bit is set, so 128 becomes 00 80, and
// zero becomes one zero byte.
std::vector<uint8_t> BigInteger::toByteArray() const {
    if (!BN_is_negative(bn_) || BN_is_zero(bn_)) {
        std::vector<uint8_t> mag = toUnsignedByteArray();
        if (mag.empty() || (mag[0] & 0x80)) {
            mag.insert(mag.begin(), 0);
        }
        return mag;
    }
    // For -m the shortest length n is the least with 2^(8n-1) >= m, i.e. bits(m-1)/8 + 1.
    BigInteger m = abs();
    BigInteger mMinusOne = m.subtract(one());
    // For -128, m - 1 is 127 with 7 bits, so n is 1 and the byte is 256 - 128 = 0x80. For -129, m
    // - 1 has 8 bits, so n is 2 and the result is FF 7F.
    int n = mMinusOne.bitLength() / 8 + 1;
    BigInteger value = powerOfTwo(n * 8).subtract(m);
    std::vector<uint8_t> out(static_cast<size_t>(n));
    BN_bn2binpad(value.bn_, out.data(), n);
    return out;
}

// Writes the magnitude only: the sign is lost, and zero gives an empty vector.
std::vector<uint8_t> BigInteger::toUnsignedByteArray() const {
    std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn_)));
    if (!out.empty()) {
        BN_bn2bin(bn_, out.data());
    }
    return out;
}

// Fixed-width form of the magnitude, padded with zero bytes on the left. A value that needs more
// than len bytes throws instead of being cut.
std::vector<uint8_t> BigInteger::toUnsignedByteArray(size_t len) const {
    if (size_t(BN_num_bytes(bn_)) > len || len > size_t(INT32_MAX)) {
        throw IllegalArgumentException("Value does not fit in " + std::to_string(len) + " bytes");
    }
    std::vector<uint8_t> out(len);
    BN_bn2binpad(bn_, out.data(), int(len));
    return out;
}

// Radix 16 gives lower-case hexadecimal, and any other radix gives decimal. The text is allocated
// by OpenSSL, so it is copied and then released with OPENSSL_free.
std::string BigInteger::toString(int radix) const {
    char* text = radix == 16 ? BN_bn2hex(bn_) : BN_bn2dec(bn_);
    if (!text) {
        throw std::bad_alloc();
    }
    std::string out(text);
    OPENSSL_free(text);
    if (radix == 16) {
        // OpenSSL writes upper case with an even digit count; use the conventional shortest form.
        bool neg = !out.empty() && out[0] == '-';
        size_t start = neg ? 1 : 0;
        // OpenSSL may write 10 as "0A", which becomes "a". A text of zeros only has no such
        // position and becomes "0".
        size_t firstNonZero = out.find_first_not_of('0', start);
        out = (neg ? "-" : "") +
              (firstNonZero == std::string::npos ? std::string("0") : out.substr(firstNonZero));
        for (char& c : out) {
            if (c >= 'A' && c <= 'F') {
                c = char(c - 'A' + 'a');
            }
        }
    }
    return out;
}

int BigInteger::signum() const noexcept {
    if (BN_is_zero(bn_)) {
        return 0;
    }
    return BN_is_negative(bn_) ? -1 : 1;
}

// Keeps the low 64 bits in two's complement, so larger values wrap: 2^64 + 5 gives 5.
int64_t BigInteger::longValue() const noexcept {
    uint8_t buf[8] = {};
    // Low 64 bits of the magnitude.
    int n = BN_num_bytes(bn_);
    if (n <= 8) {
        BN_bn2binpad(bn_, buf, 8);
    } else {
        std::vector<uint8_t> all(static_cast<size_t>(n));
        BN_bn2bin(bn_, all.data());
        std::copy(all.end() - 8, all.end(), buf);
    }
    uint64_t mag = 0;
    for (uint8_t b : buf) {
        mag = (mag << 8) | b;
    }
    // The negation is unsigned, so a magnitude of 1 turns into all one bits, which is -1.
    return int64_t(isNegative() ? uint64_t(0) - mag : mag);
}

BigInteger BigInteger::add(const BigInteger& other) const {
    BigInteger r;
    checkOk(BN_add(r.bn_, bn_, other.bn_));
    return r;
}

BigInteger BigInteger::subtract(const BigInteger& other) const {
    BigInteger r;
    checkOk(BN_sub(r.bn_, bn_, other.bn_));
    return r;
}

BigInteger BigInteger::multiply(const BigInteger& other) const {
    BigInteger r;
    checkOk(BN_mul(r.bn_, bn_, other.bn_, ctx()));
    return r;
}

// The quotient is cut toward zero, so -7 divided by 2 is -3.
BigInteger BigInteger::divide(const BigInteger& other) const {
    if (other.isZero()) {
        throw IllegalArgumentException("BigInteger divide by zero");
    }
    BigInteger r;
    checkOk(BN_div(r.bn_, nullptr, bn_, other.bn_, ctx()));
    return r;
}

// The result lies in 0 to m - 1 even for a negative value: -7 mod 3 is 2.
BigInteger BigInteger::mod(const BigInteger& m) const {
    if (m.signum() <= 0) {
        throw IllegalArgumentException("BigInteger: modulus not positive");
    }
    BigInteger r;
    checkOk(BN_nnmod(r.bn_, bn_, m.bn_, ctx()));
    return r;
}

BigInteger BigInteger::modPow(const BigInteger& exponent, const BigInteger& m) const {
    if (m.signum() <= 0) {
        throw IllegalArgumentException("BigInteger: modulus not positive");
    }
    if (exponent.isNegative()) {
        // A negative exponent means raising the inverse to the positive one: 3^-1 mod 7 is 5. A
        // base without an inverse makes modInverse throw.
        return modInverse(m).modPow(exponent.negate(), m);
    }
    BigInteger base = mod(m);
    BigInteger r;
    // The constant-time path needs an odd modulus (every prime modulus of the stack is odd).
    if ((exponent.secret_ || secret_) && BN_is_odd(m.bn_)) {
        // The flag is set on a copy because the caller's exponent is const and must stay as it
        // was.
        BigInteger e = exponent;
        BN_set_flags(e.bn_, BN_FLG_CONSTTIME);
        checkOk(BN_mod_exp(r.bn_, base.bn_, e.bn_, m.bn_, ctx()));
        r.setSecret();
    } else {
        checkOk(BN_mod_exp(r.bn_, base.bn_, exponent.bn_, m.bn_, ctx()));
    }
    return r;
}

// An inverse exists only when the value and m share no factor; 2 modulo 4, for instance, throws.
BigInteger BigInteger::modInverse(const BigInteger& m) const {
    if (m.signum() <= 0) {
        throw IllegalArgumentException("BigInteger: modulus not positive");
    }
    BigInteger r;
    if (!BN_mod_inverse(r.bn_, bn_, m.bn_, ctx())) {
        throw IllegalArgumentException("BigInteger not invertible.");
    }
    return r;
}

BigInteger BigInteger::negate() const {
    BigInteger r(*this);
    if (!r.isZero()) {
        BN_set_negative(r.bn_, BN_is_negative(bn_) ? 0 : 1);
    }
    return r;
}

BigInteger BigInteger::abs() const {
    BigInteger r(*this);
    BN_set_negative(r.bn_, 0);
    return r;
}

// A negative count shifts the other way, and shiftRight mirrors this.
BigInteger BigInteger::shiftLeft(int n) const {
    if (n < 0) {
        return shiftRight(-n);
    }
    BigInteger r;
    checkOk(BN_lshift(r.bn_, bn_, n));
    return r;
}

BigInteger BigInteger::shiftRight(int n) const {
    if (n < 0) {
        return shiftLeft(-n);
    }
    BigInteger r;
    // The magnitude is shifted and the sign kept, so -5 shifted by 1 is -2, not the -3 of an
    // arithmetic shift.
    checkOk(BN_rshift(r.bn_, bn_, n));
    return r;
}

// The caller owns the returned copy and must free it.
BIGNUM* BigInteger::dup() const {
    return check(BN_dup(bn_));
}

// Built at first use, which the language makes thread-safe, and shared by reference afterwards.
const BigInteger& BigInteger::zero() {
    static const BigInteger z;
    return z;
}

const BigInteger& BigInteger::one() {
    static const BigInteger o(int64_t(1));
    return o;
}

}  // namespace tarnwell::ssh
