#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ssh/components/Component.h"

namespace tarnwell::ssh {

// A packet MAC of the SSH transport. An instance serves one direction of one connection and is
// called one packet at a time; it takes no locks.
class SshHmac : public SecureComponent, public SshComponent {
  public:
    std::string getAlgorithm() const override = 0;
    // Writes getMacLength() bytes of the MAC of `length` bytes of data from `offset` under the
    // sequence number into output at outputOffset. Throws IllegalStateException when a range
    // does not fit its buffer.
    virtual void generate(uint64_t sequenceNo, std::span<const uint8_t> data, std::size_t offset,
                          std::size_t length, std::span<uint8_t> output,
                          std::size_t outputOffset) = 0;
    // MAC bytes on the wire.
    virtual std::size_t getMacLength() const = 0;
    // Bytes of key material the transport derives for init().
    virtual std::size_t getMacSize() const = 0;
    virtual void init(std::span<const uint8_t> key) = 0;
    // Whether the MAC uses the encrypt-then-MAC packet format ("-etm@openssh.com" names).
    virtual bool isETM() const = 0;
    // Recomputes the MAC and compares it, in constant time, with getMacLength() bytes of mac
    // from macOffset. A mismatch (or a mac range too short to hold a tag) answers false.
    virtual bool verify(uint64_t sequenceNo, std::span<const uint8_t> data, std::size_t offset,
                        std::size_t length, std::span<const uint8_t> mac,
                        std::size_t macOffset) = 0;
};

using SshHmacFactory = ComponentInstanceFactory<SshHmac>;

}  // namespace tarnwell::ssh
