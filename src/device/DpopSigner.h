#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "device/Clock.h"
#include "device/OpenSslHandles.h"

namespace tarnwell::device {

// The DPoP key of one server (an EC key, normally P-256) and the proofs of RFC 9449 made with it.
// Immutable; proofs may be made from any thread at once.
class DpopSigner {
  public:
    // A new P-256 key with a new random key id. Fails with IllegalStateException "Failed to
    // generate DPoP key pair".
    static DpopSigner generate(Clock clock = {});
    // The key of a private EC JWK, keeping its "kid". Fails with IllegalArgumentException "JWK
    // does not contain a private key" or IllegalStateException "Failed to parse DPoP key JWK"
    // (not JSON, not an EC key, a point off its curve, a private value that does not match).
    static DpopSigner fromPrivateKeyJwk(std::string_view jwk, Clock clock = {});

    // A compact ES256 JWS with header typ "dpop+jwt", alg "ES256" and the public JWK, and claims
    // jti, htm (upper-cased), htu (normalizeHtu), iat and, for a non-blank access token, ath.
    // Fails with IllegalStateException "Failed to create DPoP proof" (for instance a key on
    // another curve than P-256).
    std::string createProof(std::string_view method, std::string_view url,
                            const std::optional<std::string>& accessToken = std::nullopt) const;

    // The "kid" of the key; absent when a loaded JWK carried none.
    const std::optional<std::string>& keyId() const { return keyId_; }
    // The JWK with every member, private "d" included. The caller wipes it.
    std::string privateJwkJson() const;
    // The public JWK members (kty, crv, x, y, kid) as JSON text.
    std::string publicJwkJson() const;

    // Base64url (no padding) of the SHA-256 of the token's bytes. Fails with
    // IllegalStateException "SHA-256 unavailable".
    static std::string computeAth(std::string_view accessToken);
    // The URL cut before its first "?" or "#", whichever comes first.
    static std::string normalizeHtu(std::string_view url);

  private:
    DpopSigner(std::shared_ptr<EVP_PKEY> key, std::string curve, std::string x, std::string y,
               std::optional<std::string> keyId, Clock clock);

    std::shared_ptr<EVP_PKEY> key_;
    std::string curve_;  // JWK name, e.g. "P-256"
    std::string x_;
    std::string y_;
    std::optional<std::string> keyId_;
    Clock clock_;
};

}  // namespace tarnwell::device
