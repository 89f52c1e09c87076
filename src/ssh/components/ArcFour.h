#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ssh/components/AbstractJCECipher.h"

namespace tarnwell::ssh {

// RC4 ("ARCFOUR", from the extra provider). "arcfour" uses the key stream from its first byte
// (RFC 4253); "arcfour128" and "arcfour256" discard the first 1536 bytes after keying
// (RFC 4345). The block size of 8 is fixed by SSH, not the provider; the iv is ignored.
class AbstractArcFour : public AbstractJCECipher {
  public:
    std::size_t getBlockSize() const override { return 8; }
    void init(int mode, std::span<const uint8_t> iv, std::span<const uint8_t> key) override;

  protected:
    AbstractArcFour(std::size_t keyLength, std::size_t discard, std::string name, int32_t priority);

  private:
    std::size_t discard_;
};

class ArcFour final : public AbstractArcFour {
  public:
    static constexpr const char* NAME = "arcfour";
    ArcFour() : AbstractArcFour(16, 0, NAME, 0) {}
};
class ArcFour128 final : public AbstractArcFour {
  public:
    static constexpr const char* NAME = "arcfour128";
    ArcFour128() : AbstractArcFour(16, 1536, NAME, 0) {}
};
class ArcFour256 final : public AbstractArcFour {
  public:
    static constexpr const char* NAME = "arcfour256";
    ArcFour256() : AbstractArcFour(32, 1536, NAME, 1) {}
};

using ArcFourFactory = SingleNameFactory<SshCipher, ArcFour, false>;
using ArcFour128Factory = SingleNameFactory<SshCipher, ArcFour128, false>;
using ArcFour256Factory = SingleNameFactory<SshCipher, ArcFour256, false>;

}  // namespace tarnwell::ssh
