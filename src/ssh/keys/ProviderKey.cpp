/*
 * Wraps OpenSSL EVP_PKEY objects in shared handles: it builds them from numbers, points, raw bytes
 * or DER, generates new ones and reads their parameters back. The number and point builders
 * collect values in an OSSL_PARAM_BLD and pass it to fromData, which asks a JCEProvider key
 * factory for the key; adopt then sets up the shared ownership. Failing OpenSSL calls go through
 * throwProviderError, so that stale errors do not linger in the thread's queue. Signature engines
 * are separate: they come from a process-wide cache guarded by a mutex.
 */
#include "ssh/keys/ProviderKey.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>

namespace tarnwell::ssh {

namespace {

struct ParamBldDeleter {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamDeleter {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter>;
using Params = std::unique_ptr<OSSL_PARAM, ParamDeleter>;

// The builder keeps a pointer to the BIGNUM, not a copy, so v must stay alive until fromData has
// converted the builder.
void pushBn(OSSL_PARAM_BLD* bld, const char* name, const BigInteger& v) {
    if (OSSL_PARAM_BLD_push_BN(bld, name, v.get()) != 1) {
        throwProviderError("Failed to set key parameter");
    }
}

// The selection tells the provider whether to import a public key or a key pair. The builder stays
// with the caller; the converted parameters are freed on return.
ProviderKey fromData(const char* type, OSSL_PARAM_BLD* bld, int selection) {
    Params params(OSSL_PARAM_BLD_to_param(bld));
    if (!params) {
        throwProviderError("Failed to build key parameters");
    }
    EvpPkeyPtr key = JCEProvider::getKeyFactory(type).generate(selection, params.get());
    return ProviderKey::adopt(key.release());
}

}  // namespace

std::string failureMessage(const std::exception& e) {
    if (const auto* ours = dynamic_cast<const Exception*>(&e)) {
        return ours->message().value_or("null");
    }
    return e.what();
}

void throwProviderError(std::string_view what) {
    std::string text(what);
    // ERR_get_error takes the oldest queued error, usually the nearest to the cause. With an empty
    // queue the message is just `what`.
    unsigned long code = ERR_get_error();
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    // Entries left behind would otherwise turn up in the message of a later, unrelated failure.
    ERR_clear_error();
    throw ProviderException(text);
}

ProviderKey ProviderKey::adopt(EVP_PKEY* key) {
    ProviderKey k;
    if (key != nullptr) {
        // From here the last copy of the handle frees the key. A null key skips this and leaves
        // the handle equal to a default-built one.
        k.key_.reset(key, EVP_PKEY_free);
    }
    return k;
}

ProviderKey ProviderKey::share(EVP_PKEY* key) {
    if (key != nullptr) {
        // The extra reference balances the EVP_PKEY_free that the new handle will run; the caller
        // still owns its own reference.
        EVP_PKEY_up_ref(key);
    }
    return adopt(key);
}

bool ProviderKey::equals(const ProviderKey& other) const {
    if (!key_ || !other.key_) {
        return !key_ && !other.key_;
    }
    // EVP_PKEY_eq returns 0 for different keys and negative values for different types or
    // unsupported comparisons; all of these count as unequal here, and any error they queued is
    // dropped.
    const bool eq = EVP_PKEY_eq(key_.get(), other.key_.get()) == 1;
    ERR_clear_error();
    return eq;
}

// Since only the public part is hashed, a private key and its public key get the same value. A key
// that cannot be encoded hashes to 0 instead of throwing.
int32_t ProviderKey::hashCode() const {
    if (!key_) {
        return 0;
    }
    std::vector<std::uint8_t> der;
    try {
        der = publicKeyInfo();
    } catch (const Exception&) {
        return 0;
    }
    int32_t h = 1;
    for (std::uint8_t b : der) {
        // The arithmetic is unsigned because signed overflow is undefined, while bytes count as
        // signed. For 0x30, 0x82: 31 * 1 + 48 = 79, then 31 * 79 - 126 = 2323.
        h = static_cast<int32_t>(31u * static_cast<uint32_t>(h) + static_cast<int8_t>(b));
    }
    return h;
}

std::vector<std::uint8_t> ProviderKey::publicKeyInfo() const {
    if (!key_) {
        throw ProviderException(std::string("No key"));
    }
    // A null output pointer makes i2d_PUBKEY allocate the buffer, which has to go back through
    // OPENSSL_free once copied.
    unsigned char* out = nullptr;
    const int len = i2d_PUBKEY(key_.get(), &out);
    if (len <= 0) {
        throwProviderError("Failed to encode public key");
    }
    std::vector<std::uint8_t> der(out, out + len);
    OPENSSL_free(out);
    return der;
}

bool ProviderKey::hasParam(const char* name) const {
    BIGNUM* bn = nullptr;
    const bool ok = key_ && EVP_PKEY_get_bn_param(key_.get(), name, &bn) == 1;
    // The value read may be a private number, so it is wiped as it is freed. When nothing was read
    // bn is still null, which BN_clear_free accepts.
    BN_clear_free(bn);
    ERR_clear_error();
    return ok;
}

BigInteger ProviderKey::bigParam(const char* name) const {
    BIGNUM* bn = nullptr;
    // An empty handle is reported in the same way as a missing parameter.
    if (!key_ || EVP_PKEY_get_bn_param(key_.get(), name, &bn) != 1 || bn == nullptr) {
        throwProviderError(std::string("Key has no parameter ") + name);
    }
    BigInteger v(bn);
    return v;
}

std::vector<std::uint8_t> ProviderKey::octetParam(const char* name) const {
    std::size_t len = 0;
    // The first call has no buffer and only asks for the size; the second fills the vector, and
    // the final resize trims it to the length really written.
    if (!key_ || EVP_PKEY_get_octet_string_param(key_.get(), name, nullptr, 0, &len) != 1) {
        throwProviderError(std::string("Key has no parameter ") + name);
    }
    std::vector<std::uint8_t> out(len);
    if (EVP_PKEY_get_octet_string_param(key_.get(), name, out.data(), out.size(), &len) != 1) {
        throwProviderError(std::string("Key has no parameter ") + name);
    }
    out.resize(len);
    return out;
}

std::string ProviderKey::utf8Param(const char* name) const {
    // The value must fit in 80 bytes with its terminator; a longer one fails like a missing
    // parameter. The returned length leaves the terminator out.
    char buf[80];
    std::size_t len = 0;
    if (!key_ || EVP_PKEY_get_utf8_string_param(key_.get(), name, buf, sizeof buf, &len) != 1) {
        throwProviderError(std::string("Key has no parameter ") + name);
    }
    return std::string(buf, len);
}

ProviderKey ProviderKey::rsaPublic(const BigInteger& n, const BigInteger& e) {
    ParamBld bld(OSSL_PARAM_BLD_new());
    pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_N, n);
    pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_E, e);
    return fromData("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY);
}

ProviderKey ProviderKey::rsaPrivate(const BigInteger& n, const BigInteger& e, const BigInteger& d,
                                    const BigInteger* p, const BigInteger* q, const BigInteger* dp,
                                    const BigInteger* dq, const BigInteger* qinv) {
    ParamBld bld(OSSL_PARAM_BLD_new());
    pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_N, n);
    pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_E, e);
    pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_D, d);
    // The five CRT values go in together or not at all. If p and q are given but dp is null, none
    // is pushed and the key rests on n, e and d.
    if (p && q && dp && dq && qinv) {
        pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, *p);
        pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, *q);
        pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, *dp);
        pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, *dq);
        pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, *qinv);
    }
    return fromData("RSA", bld.get(), EVP_PKEY_KEYPAIR);
}

ProviderKey ProviderKey::dsaPublic(const BigInteger& p, const BigInteger& q, const BigInteger& g,
                                   const BigInteger& y) {
    ParamBld bld(OSSL_PARAM_BLD_new());
    pushBn(bld.get(), OSSL_PKEY_PARAM_FFC_P, p);
    pushBn(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q);
    pushBn(bld.get(), OSSL_PKEY_PARAM_FFC_G, g);
    pushBn(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y);
    return fromData("DSA", bld.get(), EVP_PKEY_PUBLIC_KEY);
}

ProviderKey ProviderKey::dsaPrivate(const BigInteger& p, const BigInteger& q, const BigInteger& g,
                                    const BigInteger& y, const BigInteger& x) {
    ParamBld bld(OSSL_PARAM_BLD_new());
    pushBn(bld.get(), OSSL_PKEY_PARAM_FFC_P, p);
    pushBn(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q);
    pushBn(bld.get(), OSSL_PKEY_PARAM_FFC_G, g);
    // The public value y is not computed from x here, so the caller has to pass the one that
    // belongs to it.
    pushBn(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y);
    pushBn(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, x);
    return fromData("DSA", bld.get(), EVP_PKEY_KEYPAIR);
}

ProviderKey ProviderKey::ecPublic(std::string_view curve, std::span<const std::uint8_t> point) {
    ParamBld bld(OSSL_PARAM_BLD_new());
    // The builder needs a terminated string, which a string_view does not promise; length 0 below
    // makes it measure the text itself. The copy must live until fromData returns.
    const std::string group(curve);
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.c_str(), 0) !=
            1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1) {
        throwProviderError("Failed to set key parameter");
    }
    return fromData("EC", bld.get(), EVP_PKEY_PUBLIC_KEY);
}

ProviderKey ProviderKey::ecPrivate(std::string_view curve, const BigInteger& scalar,
                                   std::span<const std::uint8_t> point) {
    std::vector<std::uint8_t> derived;
    if (point.empty()) {
        // OpenSSL 3.0 does not derive the public point from the scalar on import.
        EC_GROUP* grp = EC_GROUP_new_by_curve_name(EC_curve_nist2nid(std::string(curve).c_str()));
        // EC_curve_nist2nid knows NIST names such as "P-256"; any other name yields no group and
        // ends here.
        if (grp == nullptr) {
            throwProviderError("Unknown curve");
        }
        EC_POINT* pt = EC_POINT_new(grp);
        // Multiplies the curve's generator by the private scalar, which gives the public point.
        const bool ok = pt && EC_POINT_mul(grp, pt, scalar.get(), nullptr, nullptr, nullptr) == 1;
        if (ok) {
            // As with octetParam, a first call measures and a second writes. An uncompressed P-256
            // point takes 1 + 32 + 32 = 65 bytes.
            std::size_t len =
                EC_POINT_point2oct(grp, pt, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
            derived.resize(len);
            EC_POINT_point2oct(grp, pt, POINT_CONVERSION_UNCOMPRESSED, derived.data(), len,
                               nullptr);
        }
        // Both objects are released before the result is tested, so the throw below leaks neither.
        EC_POINT_free(pt);
        EC_GROUP_free(grp);
        if (!ok) {
            throwProviderError("Failed to derive EC public key");
        }
        // The span only refers to the bytes, which is why derived is declared outside this block:
        // it must last until fromData has read them.
        point = derived;
    }
    ParamBld bld(OSSL_PARAM_BLD_new());
    const std::string group(curve);
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.c_str(), 0) !=
            1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1) {
        throwProviderError("Failed to set key parameter");
    }
    pushBn(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar);
    return fromData("EC", bld.get(), EVP_PKEY_KEYPAIR);
}

ProviderKey ProviderKey::rawPublic(const char* type, std::span<const std::uint8_t> raw) {
    return adopt(JCEProvider::getKeyFactory(type).generatePublicRaw(raw).release());
}

ProviderKey ProviderKey::rawPrivate(const char* type, std::span<const std::uint8_t> seed) {
    return adopt(JCEProvider::getKeyFactory(type).generatePrivateRaw(seed).release());
}

std::vector<std::uint8_t> ProviderKey::rawPublicBytes() const {
    std::size_t len = 0;
    // Key types without a raw form, such as RSA, fail at this size query and so end in an
    // exception.
    if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), nullptr, &len) != 1) {
        throwProviderError("Failed to read raw public key");
    }
    std::vector<std::uint8_t> out(len);
    EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &len);
    return out;
}

std::vector<std::uint8_t> ProviderKey::rawPrivateBytes() const {
    std::size_t len = 0;
    if (!key_ || EVP_PKEY_get_raw_private_key(key_.get(), nullptr, &len) != 1) {
        throwProviderError("Failed to read raw private key");
    }
    std::vector<std::uint8_t> out(len);
    EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &len);
    return out;
}

ProviderKey ProviderKey::fromPublicKeyInfo(std::span<const std::uint8_t> der) {
    // d2i_PUBKEY advances the pointer it is given, so it works on a local one.
    const unsigned char* p = der.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    if (key == nullptr) {
        throwProviderError("Invalid SubjectPublicKeyInfo");
    }
    return adopt(key);
}

ProviderKey ProviderKey::generate(const char* algorithm, unsigned bits, std::string_view curve) {
    EvpPkeyCtxPtr ctx = JCEProvider::getKeyFactory(algorithm).newKeyGenContext();
    // Zero bits and an empty curve leave the context's own settings alone. The bits setter is for
    // RSA, so other algorithms should be called with 0.
    if (bits != 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1) {
        throwProviderError(std::string(algorithm) + " key generation failed");
    }
    if (!curve.empty()) {
        const std::string group(curve);
        if (EVP_PKEY_CTX_set_group_name(ctx.get(), group.c_str()) != 1) {
            throwProviderError(std::string(algorithm) + " key generation failed");
        }
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) != 1) {
        throwProviderError(std::string(algorithm) + " key generation failed");
    }
    return adopt(key);
}

Signature getSignatureEngine(std::string_view name) {
    // Engines are immutable and shareable; fetching one per signature costs more than a
    // host-key or authentication signature check should (a provider name lookup under locks).
    static std::mutex mutex;
    // The transparent comparator lets find take the string_view without building a string. Keys
    // are the names as requested, so "With" and "with" spellings get separate entries.
    static std::map<std::string, Signature, std::less<>> engines;
    {
        // The lock is dropped before a missing engine is fetched, so a slow fetch does not hold up
        // lookups of cached ones.
        std::lock_guard lock(mutex);
        if (auto it = engines.find(name); it != engines.end()) {
            return it->second;
        }
    }
    std::string engine(name);
    const auto with = engine.find("With");
    if (with != std::string::npos) {
        // The provider is asked with a lower-case "with": "SHA256WithRSA" becomes "SHA256withRSA",
        // while "Ed25519" passes unchanged.
        engine.replace(with, 4, "with");
    }
    Signature fetched = JCEProvider::getSignature(engine);
    std::lock_guard lock(mutex);
    // Two threads may fetch the same engine at once; emplace keeps the first entry and both get a
    // copy of that. A fetch that throws caches nothing.
    return engines.emplace(std::string(name), std::move(fetched)).first->second;
}

}  // namespace tarnwell::ssh
