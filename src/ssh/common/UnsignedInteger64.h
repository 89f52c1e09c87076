#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "ssh/common/BigInteger.h"

namespace tarnwell::ssh {

// An immutable SSH uint64 (0 to 18446744073709551615).
class UnsignedInteger64 {
  public:
    UnsignedInteger64() = default;
    // A negative value fails with NumberFormatException (no message).
    explicit UnsignedInteger64(int64_t value);
    // Big-endian unsigned magnitude; leading zero bytes are allowed, more than 64 significant
    // bits fail with NumberFormatException (no message).
    explicit UnsignedInteger64(std::span<const uint8_t> bytes);
    // A value in range; fails like the other constructors otherwise.
    explicit UnsignedInteger64(const BigInteger& value);
    static UnsignedInteger64 fromUnsigned(uint64_t value) noexcept {
        UnsignedInteger64 r;
        r.value_ = value;
        return r;
    }

    // The low 64 bits as a signed value (values of 2^63 and above read negative).
    int64_t longValue() const noexcept { return int64_t(value_); }
    uint64_t unsignedValue() const noexcept { return value_; }
    BigInteger bigIntegerValue() const { return BigInteger::fromUint64(value_); }
    // Exactly eight big-endian bytes.
    std::array<uint8_t, 8> toByteArray() const noexcept;

    int32_t hashCode() const noexcept { return int32_t(value_ ^ (value_ >> 32)); }
    std::string toString() const { return std::to_string(value_); }

    friend bool operator==(const UnsignedInteger64&, const UnsignedInteger64&) = default;
    friend auto operator<=>(const UnsignedInteger64&, const UnsignedInteger64&) = default;

    static const BigInteger& maxValue();
    static const BigInteger& minValue();
    static const UnsignedInteger64 ZERO;
    static const UnsignedInteger64 ONE;

  private:
    uint64_t value_ = 0;
};

inline const UnsignedInteger64 UnsignedInteger64::ZERO = UnsignedInteger64::fromUnsigned(0);
inline const UnsignedInteger64 UnsignedInteger64::ONE = UnsignedInteger64::fromUnsigned(1);

}  // namespace tarnwell::ssh

template <>
struct std::hash<tarnwell::ssh::UnsignedInteger64> {
    size_t operator()(const tarnwell::ssh::UnsignedInteger64& v) const noexcept {
        return std::hash<uint64_t>()(v.unsignedValue());
    }
};
