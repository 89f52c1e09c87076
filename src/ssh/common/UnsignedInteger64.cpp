/*
 * Builds 64-bit unsigned values from signed, big-endian and big-number input, storing a value once
 * it is known to fit, and writes them back as eight bytes.
 */
#include "ssh/common/UnsignedInteger64.h"

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

UnsignedInteger64::UnsignedInteger64(int64_t value) {
    if (value < 0) {
        throw NumberFormatException();
    }
    value_ = uint64_t(value);
}

UnsignedInteger64::UnsignedInteger64(std::span<const uint8_t> bytes) {
    size_t i = 0;
    while (i < bytes.size() && bytes[i] == 0) {
        ++i;
    }
    // Zeros were skipped first so that this counts significant bytes: 00 followed by eight bytes
    // passes, 01 followed by eight fails.
    if (bytes.size() - i > 8) {
        throw NumberFormatException();
    }
    uint64_t v = 0;
    for (; i < bytes.size(); ++i) {
        // Earlier bytes move up as each one arrives: 01 02 gives 0x01, then 0x0102.
        v = (v << 8) | bytes[i];
    }
    value_ = v;
}

UnsignedInteger64::UnsignedInteger64(const BigInteger& value) {
    if (value.isNegative() || value.bitLength() > 64) {
        throw NumberFormatException();
    }
    std::vector<uint8_t> mag = value.toUnsignedByteArray();
    uint64_t v = 0;
    for (uint8_t b : mag) {
        v = (v << 8) | b;
    }
    value_ = v;
}

std::array<uint8_t, 8> UnsignedInteger64::toByteArray() const noexcept {
    std::array<uint8_t, 8> out{};
    for (int i = 0; i < 8; ++i) {
        // Step i takes the i-th lowest byte, so it belongs at 7 - i.
        out[size_t(7 - i)] = uint8_t(value_ >> (8 * i));
    }
    return out;
}

const BigInteger& UnsignedInteger64::maxValue() {
    static const BigInteger v = BigInteger::fromUint64(UINT64_MAX);
    return v;
}

const BigInteger& UnsignedInteger64::minValue() {
    return BigInteger::zero();
}

}  // namespace tarnwell::ssh
