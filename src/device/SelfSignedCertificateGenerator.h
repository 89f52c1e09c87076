#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "device/OpenSslHandles.h"

namespace tarnwell::device {

// Key-store building blocks of the software envelope provider. Stateless; any thread.
namespace SelfSignedCertificateGenerator {

inline constexpr int PKCS12_ITERATIONS = 10000;

// Makes sure the providers that build keys and certificates are loaded.
void ensureProvider();

// A new RSA key pair; fails with IllegalStateException.
PkeyPtr generateRsaKeyPair(int bits);

// An X.509 v3 certificate for the pair's public key, subject and issuer "CN=<commonName>", serial
// the current time in milliseconds, valid from one hour before now to 3650 days after, no
// extensions, signed by the pair's private key with the digest ("SHA256" for the only caller).
// nowMillis is the creation instant.
X509Ptr generateSelfSignedCertificate(EVP_PKEY* keyPair, std::string_view commonName,
                                      std::string_view digestName, long long nowMillis);

// A PKCS#12 store with one private-key entry under the alias (its friendly name) and the chain,
// key and certificates under PBES2 (PBKDF2 HMAC-SHA-256, AES-256-CBC) and an HMAC-SHA-256 MAC,
// all with 10000 iterations.
Pkcs12Ptr createPkcs12Keystore(EVP_PKEY* keyPair, const std::vector<X509*>& chain,
                               const std::string& alias, const std::string& password);

}  // namespace SelfSignedCertificateGenerator

}  // namespace tarnwell::device
