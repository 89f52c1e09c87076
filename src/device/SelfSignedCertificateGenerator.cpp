/*
 * Builds the three parts of a new key store in turn: an RSA key pair, a certificate that the pair
 * signs for itself, and a PKCS#12 container holding both. Each result is an owning pointer, while
 * the keys and certificates passed in stay with the caller. OpenSSL failures go through fail,
 * which adds the library's own reason.
 */
#include "device/SelfSignedCertificateGenerator.h"

#include <openssl/rsa.h>

#include "ssh/common/CryptoProviders.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::device {

namespace SelfSignedCertificateGenerator {
namespace {

[[noreturn]] void fail(const std::string& what) {
    // Taking the detail also empties the error queue, so a later failure cannot report this one.
    std::string detail = takeOpenSslError();
    throw ssh::IllegalStateException(detail.empty() ? what : what + ": " + detail);
}

constexpr long long HOUR_MS = 3600000LL;
// 3650 days of 86,400,000 ms each.
constexpr long long VALIDITY_MS = 315360000000LL;

}  // namespace

void ensureProvider() { ssh::CryptoProviders::initialize(); }

PkeyPtr generateRsaKeyPair(int bits) {
    ensureProvider();
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    // Stays null until key generation succeeds, so the failure path has nothing to free.
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
        EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
        fail("RSA key generation failed");
    }
    return PkeyPtr(key);
}

X509Ptr generateSelfSignedCertificate(EVP_PKEY* keyPair, std::string_view commonName,
                                      std::string_view digestName, long long nowMillis) {
    ensureProvider();
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
        fail("Certificate creation failed");
    }
    if (ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), nowMillis) != 1) {
        fail("Certificate serial failed");
    }
    // Whole seconds: X.509 times have no finer resolution.
    auto floorDiv = [](long long a, long long b) { return a / b - ((a % b != 0 && a < 0) ? 1 : 0); };
    // Rounds down for instants before 1970 too: -1500 ms gives second -2, where plain division
    // would give -1.
    if (ASN1_TIME_set(X509_getm_notBefore(cert.get()),
                      static_cast<time_t>(floorDiv(nowMillis - HOUR_MS, 1000))) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(cert.get()),
                      static_cast<time_t>(floorDiv(nowMillis + VALIDITY_MS, 1000))) == nullptr) {
        fail("Certificate validity failed");
    }
    // Borrowed from the certificate, so it is not freed here. It must be filled before it is
    // copied to the issuer.
    X509_NAME* name = X509_get_subject_name(cert.get());
    std::string cn(commonName);
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 ||
        X509_set_pubkey(cert.get(), keyPair) != 1) {
        fail("Certificate name failed");
    }
    std::string digest(digestName);
    const EVP_MD* md = EVP_get_digestbyname(digest.c_str());
    // Signing comes last because the signature covers all the fields set above.
    if (md == nullptr || X509_sign(cert.get(), keyPair, md) <= 0) {
        fail("Certificate signing failed");
    }
    return cert;
}

Pkcs12Ptr createPkcs12Keystore(EVP_PKEY* keyPair, const std::vector<X509*>& chain,
                               const std::string& alias, const std::string& password) {
    ensureProvider();
    if (chain.empty()) {
        throw ssh::IllegalArgumentException(std::string("Empty certificate chain"));
    }
    // The stack only borrows the certificates after the first, which is passed separately as the
    // key's own; sk_X509_free later releases the stack and not its elements.
    STACK_OF(X509)* rest = sk_X509_new_null();
    for (std::size_t i = 1; i < chain.size(); ++i) {
        sk_X509_push(rest, chain[i]);
    }
    // The MAC is set separately: PKCS12_create picks its own digest for it.
    PKCS12* p12 = PKCS12_create_ex(password.c_str(), alias.c_str(), keyPair, chain[0], rest,
                                   NID_aes_256_cbc, NID_aes_256_cbc, PKCS12_ITERATIONS, -1, 0,
                                   nullptr, nullptr);
    sk_X509_free(rest);
    if (p12 == nullptr) {
        fail("Key store creation failed");
    }
    Pkcs12Ptr store(p12);
    if (PKCS12_set_mac(store.get(), password.c_str(), -1, nullptr, 0, PKCS12_ITERATIONS,
                       EVP_sha256()) != 1) {
        fail("Key store integrity MAC failed");
    }
    return store;
}

}  // namespace SelfSignedCertificateGenerator

}  // namespace tarnwell::device
