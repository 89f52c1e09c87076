#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/common/BigInteger.h"
#include "ssh/components/Component.h"

namespace tarnwell::ssh {

// A hash fed with SSH-encoded values. One object serves one computation at a time; doFinal
// leaves it reset, ready to be fed again.
class Digest : public virtual Component {
  public:
    virtual void putBytes(std::span<const uint8_t> data) = 0;
    void putBytes(std::span<const uint8_t> data, std::size_t offset, std::size_t length) {
        putBytes(data.subspan(offset, length));
    }
    virtual void putByte(uint8_t b) = 0;
    // Four bytes, most significant first.
    virtual void putInt(uint32_t value) = 0;
    // An SSH string: the UTF-8 byte count as by putInt, then the bytes.
    virtual void putString(std::string_view text) = 0;
    // An SSH mpint: byte count, then the shortest big-endian two's-complement form.
    virtual void putBigInteger(const BigInteger& value) = 0;
    // The hash of everything fed since the last doFinal or reset; the object is reset.
    virtual std::vector<uint8_t> doFinal() = 0;
    virtual void reset() = 0;
    // Name of the provider that supplies the algorithm.
    virtual std::string getProvider() const = 0;
    virtual std::size_t getDigestLength() const = 0;
};

using DigestFactory = ComponentInstanceFactory<Digest>;

}  // namespace tarnwell::ssh
