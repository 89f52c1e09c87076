#pragma once

#include <cstdint>
#include <span>

namespace tarnwell::platform {

// True when the 32 bytes decode to a point of edwards25519 by the decoding of RFC 8032
// section 5.1.3: y below p = 2^255 - 19, and x^2 = (y^2 - 1) / (d y^2 + 1) has a root whose
// sign bit can be chosen (x = 0 with the sign bit set is refused). Public data only; OpenSSL
// accepts any 32 bytes as an Ed25519 public key, so callers that need a real point ask here.
bool isEd25519Point(std::span<const uint8_t> encoded);

}  // namespace tarnwell::platform
