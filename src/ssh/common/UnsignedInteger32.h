#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tarnwell::ssh {

// An immutable SSH uint32 (0 to 4294967295). Every operation that would leave the range fails
// with NumberFormatException (no message); nothing wraps around.
class UnsignedInteger32 {
  public:
    static constexpr int64_t MAX_VALUE = 4294967295LL;
    static constexpr int64_t MIN_VALUE = 0;

    UnsignedInteger32() = default;
    explicit UnsignedInteger32(int64_t value);

    int64_t longValue() const noexcept { return value_; }
    // The low 32 bits as a signed value (0xFFFFFFFF gives -1).
    int32_t intValue() const noexcept { return int32_t(uint32_t(value_)); }
    uint32_t unsignedValue() const noexcept { return uint32_t(value_); }

    static UnsignedInteger32 add(const UnsignedInteger32& a, const UnsignedInteger32& b);
    static UnsignedInteger32 add(const UnsignedInteger32& a, int32_t b);
    static UnsignedInteger32 deduct(const UnsignedInteger32& a, const UnsignedInteger32& b);
    static UnsignedInteger32 deduct(const UnsignedInteger32& a, int64_t b);

    int32_t hashCode() const noexcept { return int32_t(value_ ^ (value_ >> 32)); }
    std::string toString() const { return std::to_string(value_); }

    friend bool operator==(const UnsignedInteger32&, const UnsignedInteger32&) = default;
    friend auto operator<=>(const UnsignedInteger32&, const UnsignedInteger32&) = default;

  private:
    int64_t value_ = 0;
};

}  // namespace tarnwell::ssh

template <>
struct std::hash<tarnwell::ssh::UnsignedInteger32> {
    size_t operator()(const tarnwell::ssh::UnsignedInteger32& v) const noexcept {
        return std::hash<int64_t>()(v.longValue());
    }
};
