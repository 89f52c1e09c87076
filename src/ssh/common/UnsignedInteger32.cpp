/*
 * Sums and differences are computed in signed 64 bits and handed to the checking constructor, so a
 * result out of range throws where 32-bit arithmetic would wrap.
 */
#include "ssh/common/UnsignedInteger32.h"

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

UnsignedInteger32::UnsignedInteger32(int64_t value) : value_(value) {
    if (value < MIN_VALUE || value > MAX_VALUE) {
        throw NumberFormatException();
    }
}

UnsignedInteger32 UnsignedInteger32::add(const UnsignedInteger32& a, const UnsignedInteger32& b) {
    return UnsignedInteger32(a.value_ + b.value_);
}

UnsignedInteger32 UnsignedInteger32::add(const UnsignedInteger32& a, int32_t b) {
    return UnsignedInteger32(a.value_ + b);
}

UnsignedInteger32 UnsignedInteger32::deduct(const UnsignedInteger32& a,
                                            const UnsignedInteger32& b) {
    // With a = 3 and b = 5 the constructor receives -2 and throws.
    return UnsignedInteger32(a.value_ - b.value_);
}

UnsignedInteger32 UnsignedInteger32::deduct(const UnsignedInteger32& a, int64_t b) {
    // a is at most 2^32-1, so only b near INT64_MIN could overflow the subtraction.
    if (b < -MAX_VALUE) {
        // Refusing early loses no valid result: even with a = 0, such a b would give more than
        // MAX_VALUE.
        throw NumberFormatException();
    }
    return UnsignedInteger32(a.value_ - b);
}

}  // namespace tarnwell::ssh
