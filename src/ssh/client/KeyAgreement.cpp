/*
 * Generates ephemeral DH and EC key pairs through OpenSSL's provider interface and derives a
 * shared secret from the peer's public value. The constructors create the pair and keep a copy of
 * its public half; agree() later checks what the peer sent, turns it into a key object with
 * fromData() and passes both keys to derive(). The algorithm name selects the provider properties
 * at each of these steps, so own and peer keys are requested under the same rules. An OpenSSL
 * refusal ends in fail(), which throws ProviderException.
 */
#include "ssh/client/KeyAgreement.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>

#include "ssh/client/SshKeyExchangeClient.h"
#include "ssh/components/JCEProvider.h"

namespace tarnwell::ssh {

namespace {

// One deleter serves both the builder and the finished parameter array, since overload resolution
// on the pointer type picks the matching free function.
struct ParamBldDeleter {
    void operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); }
    void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
};
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, ParamBldDeleter>;

[[noreturn]] void fail(const std::string& what) {
    throw ProviderException(takeOpenSslError(what));
}

// Imports raw parameters as a key object that the caller owns. `selection` tells the provider
// which parts to expect: the domain alone for generating a DH pair, or domain plus public value
// for a peer key.
EvpPkeyPtr fromData(const char* algorithm, int selection, OSSL_PARAM* params) {
    const std::string props = JCEProvider::propertiesFor(algorithm);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, props.c_str()));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, selection, params) <= 0) {
        fail(std::string("The provider refused the ") + algorithm + " key");
    }
    return EvpPkeyPtr(key);
}

// Derives the shared secret of `own` with `peer`; `validate` has the provider check the peer's
// key first.
std::vector<std::uint8_t> derive(EVP_PKEY* own, EVP_PKEY* peer, const char* algorithm,
                                 bool validate) {
    const std::string props = JCEProvider::propertiesFor(algorithm);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, props.c_str()));
    // The derive call with a null buffer only reports the largest size the secret may take; the
    // second call below fills the buffer and sets the real length.
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, validate ? 1 : 0) <= 0 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) <= 0) {
        fail(std::string("The provider refused the peer's ") + algorithm + " public value");
    }
    std::vector<std::uint8_t> z(length);
    if (EVP_PKEY_derive(ctx.get(), z.data(), &length) <= 0) {
        OPENSSL_cleanse(z.data(), z.size());
        fail(std::string(algorithm) + " key agreement failed");
    }
    // The provider may write fewer bytes than it announced, so the tail is cut off before
    // conversion; leftover bytes would otherwise become part of the number and change the secret.
    z.resize(length);
    auto k = SshKeyExchangeClient::toMpintContent(z);
    // The raw secret is wiped as soon as its mpint form exists, leaving the returned vector as the
    // copy the caller has to clear.
    OPENSSL_cleanse(z.data(), z.size());
    return k;
}

}  // namespace

std::string keyProviderName(const EVP_PKEY* key) {
    const OSSL_PROVIDER* provider = key ? EVP_PKEY_get0_provider(key) : nullptr;
    return provider ? OSSL_PROVIDER_get0_name(provider) : "";
}

// Works in two stages: p and g are imported as a domain-only key, then a context made from that
// key generates x and the public value. The private length travels with the domain parameters, so
// it has to be pushed before the import.
DhKeyPair::DhKeyPair(const BigInteger& p, const BigInteger& g, int privateBits) : p_(p), g_(g) {
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
        !OSSL_PARAM_BLD_push_int(bld.get(), OSSL_PKEY_PARAM_DH_PRIV_LEN, privateBits)) {
        fail("Out of memory building DH parameters");
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    auto domain = fromData("DH", EVP_PKEY_KEY_PARAMETERS, params.get());
    const std::string props = JCEProvider::propertiesFor("DH");
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, domain.get(), props.c_str()));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_generate(ctx.get(), &key) <= 0) {
        fail("DH key generation failed for a " + std::to_string(p.bitLength()) + " bit prime");
    }
    // Ownership is taken before the public value is read, so a failure there still frees the
    // generated key.
    key_.reset(key);
    BIGNUM* pub = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, &pub) <= 0) {
        fail("DH public value unavailable");
    }
    publicValue_ = BigInteger(pub);
}

// Computes the secret from the peer's f with this pair's p and g. With p = 23, values 2 to 21 pass
// the check, while 0, 1, 22 and anything larger are refused before the provider sees them.
std::vector<std::uint8_t> DhKeyPair::agree(const BigInteger& f) const {
    // For a safe prime the only small subgroup is {1, p - 1}, so the range check is the whole
    // check; the provider's own one adds an exponentiation by q as costly as the agreement.
    if (!(f > BigInteger::one() && f < p_.subtract(BigInteger::one()))) {
        fail("The peer's DH public value is out of range");
    }
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p_.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g_.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, f.get())) {
        fail("Out of memory building the DH peer key");
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    auto peer = fromData("DH", EVP_PKEY_PUBLIC_KEY, params.get());
    // Provider validation is switched off here because the range check above has already done that
    // work; removing that check would leave f unchecked.
    return derive(key_.get(), peer.get(), "DH", false);
}

std::string DhKeyPair::getProvider() const {
    return keyProviderName(key_.get());
}

EcKeyPair::EcKeyPair(const std::string& curve) : curve_(curve) {
    const std::string props = JCEProvider::propertiesFor("EC");
    key_.reset(EVP_PKEY_Q_keygen(nullptr, props.c_str(), "EC", curve.c_str()));
    if (!key_) {
        fail("EC key generation failed on " + curve);
    }
    // Asked first without a buffer to learn the encoded size, then again to fetch the bytes.
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                        &length) <= 0) {
        fail("EC public point unavailable");
    }
    publicPoint_.resize(length);
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        publicPoint_.data(), length, &length) <= 0) {
        fail("EC public point unavailable");
    }
    publicPoint_.resize(length);
}

// The length of our own point serves as the expected length for the peer's. On P-256 that is 65
// bytes: the leading 4, then 32 bytes each for X and Y.
std::vector<std::uint8_t> EcKeyPair::agree(std::span<const std::uint8_t> peerPoint) const {
    // Only the uncompressed form has a fixed length; the others are refused.
    if (peerPoint.size() != publicPoint_.size() || peerPoint.empty() || peerPoint[0] != 4) {
        fail("The peer's point is not an uncompressed point of " + curve_);
    }
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve_.c_str(), 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, peerPoint.data(),
                                          peerPoint.size())) {
        fail("Out of memory building the EC peer key");
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    auto peer = fromData("EC", EVP_PKEY_PUBLIC_KEY, params.get());
    // Unlike the DH case, validation stays on: the right length and first byte do not show that X
    // and Y satisfy the curve equation.
    return derive(key_.get(), peer.get(), "EC", true);
}

std::string EcKeyPair::getProvider() const {
    return keyProviderName(key_.get());
}

}  // namespace tarnwell::ssh
