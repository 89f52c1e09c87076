#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SecureBytes.h"

namespace tarnwell::device {

// Text codecs and small helpers shared by the envelope, the DPoP proofs and the device store.
// Pure functions; safe on any thread.
namespace DeviceEncoding {

// Standard Base64 with "=" padding, one line.
std::string base64(std::span<const std::uint8_t> bytes);
// Strict standard Base64: only the RFC 4648 alphabet, "=" padding optional but, when present,
// correct; no white space. Anything else fails with IllegalArgumentException naming the first
// bad position (never the text itself, which may be secret).
platform::SecureBytes decodeBase64(std::string_view text);
// Base64url without padding (RFC 7515).
std::string base64Url(std::span<const std::uint8_t> bytes);
// Strict Base64url without padding; fails like decodeBase64.
platform::SecureBytes decodeBase64Url(std::string_view text);

// A random (version 4) UUID, lower-case with hyphens, from the provider's generator. Fails with
// IllegalStateException when the generator fails.
std::string randomUuid();
// Fills out from the provider's generator or fails with IllegalStateException.
void randomBytes(std::span<std::uint8_t> out);

// Whether the text is empty or white space only (ASCII and the Unicode space characters).
bool isBlank(std::string_view text);
// ASCII case mappings (locale-independent).
std::string toLowerAscii(std::string_view text);
std::string toUpperAscii(std::string_view text);
// Overwrites the string's characters; the string keeps its length.
void wipe(std::string& text) noexcept;

// Wipes the referenced string when the scope ends.
class ScopedWipe {
  public:
    explicit ScopedWipe(std::string& text) noexcept : text_(text) {}
    ~ScopedWipe() { wipe(text_); }
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;

  private:
    std::string& text_;
};

}  // namespace DeviceEncoding

}  // namespace tarnwell::device
