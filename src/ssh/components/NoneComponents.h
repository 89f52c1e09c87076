#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ssh/components/AbstractSshCipher.h"
#include "ssh/components/SshHmac.h"

namespace tarnwell::ssh {

// The "none" cipher: every byte passes unchanged. Registered and ranked like any other cipher;
// leaving it out of proposals is the transport's business.
class NoneCipher final : public AbstractSshCipher {
  public:
    static constexpr const char* NAME = "none";
    NoneCipher() : AbstractSshCipher(NAME, SecurityLevel::WEAK, 0) {}
    std::size_t getBlockSize() const override { return 8; }
    std::size_t getKeyLength() const override { return 8; }
    void init(int, std::span<const uint8_t>, std::span<const uint8_t>) override {}
    // In place nothing happens; a separate destination receives a copy.
    void transform(std::span<const uint8_t> src, std::size_t srcOffset, std::span<uint8_t> dest,
                   std::size_t destOffset, std::size_t length) override;
    using SshCipher::transform;
};

// The "none" MAC: no key, no bytes, every packet verifies.
class NoneHmac final : public SshHmac {
  public:
    static constexpr const char* NAME = "none";
    std::string getAlgorithm() const override { return NAME; }
    int32_t getPriority() const override { return 0; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::WEAK; }
    void generate(uint64_t, std::span<const uint8_t>, std::size_t, std::size_t, std::span<uint8_t>,
                  std::size_t) override {}
    std::size_t getMacLength() const override { return 0; }
    std::size_t getMacSize() const override { return 0; }
    void init(std::span<const uint8_t>) override {}
    bool isETM() const override { return false; }
    bool verify(uint64_t, std::span<const uint8_t>, std::size_t, std::size_t,
                std::span<const uint8_t>, std::size_t) override {
        return true;
    }
};

using NoneCipherFactory = SingleNameFactory<SshCipher, NoneCipher>;
using NoneHmacFactory = SingleNameFactory<SshHmac, NoneHmac>;

}  // namespace tarnwell::ssh
