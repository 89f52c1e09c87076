#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ssh/components/Component.h"

namespace tarnwell::ssh {

// A packet cipher of the SSH transport.
//
// init() keys it once per key exchange; transform() is then called once per packet (in place in
// the transport) and carries the cipher state from packet to packet. An instance serves one
// direction of one connection and takes no locks.
class SshCipher : public SecureComponent, public SshComponent {
  public:
    static constexpr int ENCRYPT_MODE = 0;
    static constexpr int DECRYPT_MODE = 1;

    std::string getAlgorithm() const override = 0;
    virtual std::size_t getBlockSize() const = 0;
    // Bytes of key material the cipher takes.
    virtual std::size_t getKeyLength() const = 0;
    // Bytes of the tag that a cipher with integrated integrity appends; 0 for plain ciphers.
    virtual std::size_t getMacLength() const = 0;
    // mode 0 encrypts, 1 decrypts. Only the leading bytes of iv and key that the cipher needs
    // are used; shorter arrays are rejected before anything is copied.
    virtual void init(int mode, std::span<const uint8_t> iv, std::span<const uint8_t> key) = 0;
    // Whether the cipher authenticates packets itself (no separate MAC is used).
    virtual bool isMAC() const = 0;
    // Processes `length` bytes of src from srcOffset into dest from destOffset. src and dest may
    // be the same memory at the same offset. A length of 0 does nothing. Ranges that do not fit
    // their buffers raise IllegalStateException before any byte is touched.
    virtual void transform(std::span<const uint8_t> src, std::size_t srcOffset,
                           std::span<uint8_t> dest, std::size_t destOffset, std::size_t length) = 0;

    // In-place form: the transport's only use.
    void transform(std::span<uint8_t> buffer, std::size_t offset, std::size_t length) {
        transform(std::span<const uint8_t>(buffer), offset, buffer, offset, length);
    }
};

using SshCipherFactory = ComponentInstanceFactory<SshCipher>;

}  // namespace tarnwell::ssh
