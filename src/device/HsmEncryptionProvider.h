#pragma once

#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "platform/SecureBytes.h"

namespace tarnwell::device {

// Seals secrets into credential envelopes and opens them. Implementations are immutable and
// may be shared between threads.
class HsmEncryptionProvider {
  public:
    virtual ~HsmEncryptionProvider() = default;
    // The envelope text of the UTF-8 plaintext.
    virtual std::string encrypt(std::string_view plaintext) const = 0;
    // The plaintext of an envelope text. The caller owns (and wipes) the result.
    virtual std::string decrypt(std::string_view envelope) const = 0;
};

// The envelope format (all integers big-endian): K (2 bytes, length of the wrapped data key),
// V (1 byte, IV length, written as 12), the wrapped key, the IV, then the AES-GCM ciphertext with
// its 16-byte tag; as standard Base64 text. The data key is 32 random bytes (AES-256), fresh for
// every seal. Subclasses wrap and unwrap the data key.
class BaseEnvelopeEncryptionProvider : public HsmEncryptionProvider {
  public:
    static constexpr std::size_t DATA_KEY_BYTES = 32;
    static constexpr std::size_t IV_BYTES = 12;
    static constexpr std::size_t TAG_BYTES = 16;

    // Fails with IllegalArgumentException "Wrapped key too large." or GeneralSecurityException.
    std::string encrypt(std::string_view plaintext) const override;
    // Fails with IllegalArgumentException ("Invalid envelope payload.", "Invalid envelope
    // lengths.", "Incomplete envelope payload." or the Base64 decoder's error) or
    // GeneralSecurityException (unwrap or authentication failure).
    std::string decrypt(std::string_view envelope) const override;

  protected:
    virtual std::vector<std::uint8_t> encryptKey(std::span<const std::uint8_t> dataKey) const = 0;
    virtual platform::SecureBytes decryptKey(std::span<const std::uint8_t> wrapped) const = 0;
};

}  // namespace tarnwell::device
