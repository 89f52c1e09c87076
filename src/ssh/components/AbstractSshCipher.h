#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ssh/components/SshCipher.h"

namespace tarnwell::ssh {

// Base of every cipher: the fixed SSH name, security level and priority. A plain cipher has no
// integrated MAC.
class AbstractSshCipher : public SshCipher {
  public:
    std::string getAlgorithm() const override { return name_; }
    int32_t getPriority() const override { return priority_; }
    SecurityLevel getSecurityLevel() const override { return level_; }
    std::size_t getMacLength() const override { return 0; }
    bool isMAC() const override { return false; }

  protected:
    AbstractSshCipher(std::string name, SecurityLevel level, int32_t priority)
        : name_(std::move(name)), level_(level), priority_(priority) {}

  private:
    std::string name_;
    SecurityLevel level_;
    int32_t priority_;
};

namespace cipher_detail {

// The transform range checks every cipher makes before touching a byte: IllegalStateException
// "Input buffer of <size> bytes is too small for requested transform length <length>" (and the
// same for "Output buffer"). `outputExtra` is room the output needs beyond `length` (a tag).
void checkRanges(std::span<const uint8_t> src, std::size_t srcOffset, std::span<uint8_t> dest,
                 std::size_t destOffset, std::size_t length, std::size_t outputExtra = 0);

// The input pointer to process in place at dest: src itself when the ranges are the same memory
// or do not overlap; otherwise src is first moved to dest and dest is returned.
const uint8_t* prepareInput(std::span<const uint8_t> src, std::size_t srcOffset,
                            std::span<uint8_t> dest, std::size_t destOffset, std::size_t length);

}  // namespace cipher_detail

}  // namespace tarnwell::ssh
