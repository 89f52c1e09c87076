/*
 * Obtains OpenSSL 3 engines by algorithm name and runs key building, signing, RSA encryption and
 * random generation on them. A lookup turns the requested name into an OpenSSL name and a property
 * query, fetches the engine to prove it exists, and reports absence as NoSuchAlgorithmException.
 * Key factories, signatures and RSA ciphers keep the name and query, and their operations pass
 * both or the query to OpenSSL again. Ciphers, digests and MACs are instead handed out as borrowed
 * pointers from three mutex-guarded process-wide caches. Failed operations throw ProviderException
 * with text from the thread's OpenSSL error queue, which is then emptied so that a later failure
 * does not report a stale cause.
 */
#include "ssh/components/JCEProvider.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "ssh/common/Log.h"

namespace tarnwell::ssh {

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        // The cast to unsigned char is required: toupper has undefined behaviour for negative
        // values, which a plain char above 127 can be.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && upper(a) == upper(b);
}

// The result points into props, so the string must outlive the OpenSSL call; callers keep it in a
// named local or a member. An empty query becomes null, which OpenSSL reads as no restriction on
// the provider.
const char* propsOrNull(const std::string& props) {
    return props.empty() ? nullptr : props.c_str();
}

// Process-wide cache of fetched engines: fetching is a method-store lookup under OpenSSL's own
// locks, and every packet cipher of every connection would otherwise repeat it.
template <class T, void (*Free)(T*)>
class EngineCache {
  public:
    // Returns a borrowed pointer that stays valid as long as the cache, because entries are never
    // replaced or removed. The caller must not free it.
    template <class Fetch>
    const T* get(const std::string& key, Fetch fetch) {
        // The lock is held across the fetch as well, so two threads asking for the same missing
        // key cannot both fetch and insert it.
        std::lock_guard lock(mutex_);
        auto it = engines_.find(key);
        if (it != engines_.end()) {
            return it->second.get();
        }
        T* engine = fetch();
        // A failure is not remembered, so a later call tries again and can succeed if a provider
        // has been loaded in the meantime.
        if (engine == nullptr) {
            return nullptr;
        }
        // The map takes over the reference that the fetch returned; the raw pointer stays good
        // because the map entry keeps the engine alive.
        engines_.emplace(key, std::unique_ptr<T, Deleter>(engine));
        return engine;
    }

  private:
    struct Deleter {
        void operator()(T* p) const noexcept { Free(p); }
    };
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<T, Deleter>> engines_;
};

EngineCache<EVP_CIPHER, EVP_CIPHER_free>& cipherCache() {
    // The cache is never deleted, so its destructor does not free engines during process exit,
    // when OpenSSL may already have cleaned up. Initialisation of the local static is thread-safe.
    static auto* cache = new EngineCache<EVP_CIPHER, EVP_CIPHER_free>();
    return *cache;
}
EngineCache<EVP_MD, EVP_MD_free>& digestCache() {
    static auto* cache = new EngineCache<EVP_MD, EVP_MD_free>();
    return *cache;
}
EngineCache<EVP_MAC, EVP_MAC_free>& macCache() {
    static auto* cache = new EngineCache<EVP_MAC, EVP_MAC_free>();
    return *cache;
}

// Maps a requested name to the key type that OpenSSL manages: "ecdsa" and "ECDH" both give "EC",
// "DiffieHellman" gives "DH", and "Ed25519" simply becomes "ED25519".
std::string keyTypeName(std::string_view algorithm) {
    const std::string u = upper(algorithm);
    if (u == "ECDSA" || u == "ECDH") {
        return "EC";
    }
    if (u == "DIFFIEHELLMAN") {
        return "DH";
    }
    return u;
}

}  // namespace

std::string takeOpenSslError(std::string_view fallback) {
    // Takes the oldest queued error, normally the one closest to the root cause. The queue belongs
    // to the calling thread, so this must run on the thread where the operation failed.
    unsigned long code = ERR_get_error();
    std::string text;
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        // Null when OpenSSL has no reason text for the code; the formatted string in buf is then
        // used instead.
        const char* reason = ERR_reason_error_string(code);
        text = reason != nullptr ? std::string(reason) : std::string(buf);
    }
    ERR_clear_error();
    return text.empty() ? std::string(fallback) : text;
}

std::string providerName(const OSSL_PROVIDER* provider) {
    if (provider == nullptr) {
        return "null";
    }
    const char* name = OSSL_PROVIDER_get0_name(provider);
    return name != nullptr ? std::string(name) : std::string("null");
}

// ---------------------------------------------------------------------------------------------
// KeyFactory

KeyFactory::KeyFactory(std::string algorithm, std::string properties, EvpKeymgmtPtr keymgmt)
    : algorithm_(std::move(algorithm)),
      properties_(std::move(properties)),
      keymgmt_(keymgmt.release(), EVP_KEYMGMT_free) {}

std::string KeyFactory::getProvider() const {
    return providerName(EVP_KEYMGMT_get0_provider(keymgmt_.get()));
}

// Starts from a fresh context on each call, so one factory can build many keys. The params array
// must end with the OSSL end marker, since no length is passed.
EvpPkeyPtr KeyFactory::generate(int selection, const OSSL_PARAM* params) const {
    EvpPkeyCtxPtr ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, algorithm_.c_str(), propsOrNull(properties_)));
    EVP_PKEY* key = nullptr;
    // The order matters: a null context stops the chain before it is used, and fromdata needs the
    // init call first. The const_cast only satisfies the signature of EVP_PKEY_fromdata.
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, selection, const_cast<OSSL_PARAM*>(params)) <= 0) {
        throw ProviderException(takeOpenSslError("Invalid key material"));
    }
    return EvpPkeyPtr(key);
}

// Only for key types with a raw encoding. The length goes to OpenSSL with the bytes, and a null
// result, as for a wrong length, becomes an exception.
EvpPkeyPtr KeyFactory::generatePublicRaw(std::span<const uint8_t> raw) const {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key_ex(
        nullptr, algorithm_.c_str(), propsOrNull(properties_), raw.data(), raw.size());
    if (key == nullptr) {
        throw ProviderException(takeOpenSslError("Invalid key material"));
    }
    return EvpPkeyPtr(key);
}

EvpPkeyPtr KeyFactory::generatePrivateRaw(std::span<const uint8_t> raw) const {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key_ex(
        nullptr, algorithm_.c_str(), propsOrNull(properties_), raw.data(), raw.size());
    if (key == nullptr) {
        throw ProviderException(takeOpenSslError("Invalid key material"));
    }
    return EvpPkeyPtr(key);
}

// The caller still sets what the type needs, such as RSA bits or an EC group, before generating.
// Ownership of the context passes to the caller.
EvpPkeyCtxPtr KeyFactory::newKeyGenContext() const {
    EvpPkeyCtxPtr ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, algorithm_.c_str(), propsOrNull(properties_)));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) {
        throw ProviderException(takeOpenSslError("Key generation not available"));
    }
    return ctx;
}

// ---------------------------------------------------------------------------------------------
// Signature

Signature::Signature(std::string algorithm, std::string digest, std::string properties,
                     EvpSignaturePtr engine)
    : algorithm_(std::move(algorithm)),
      digest_(std::move(digest)),
      properties_(std::move(properties)),
      engine_(engine.release(), EVP_SIGNATURE_free) {}

std::string Signature::getProvider() const {
    // The held engine answers this question only; sign and verify let OpenSSL choose the
    // implementation from the key and the property query.
    return providerName(EVP_SIGNATURE_get0_provider(engine_.get()));
}

// Signs in two passes over the same context: the first, with a null buffer, yields the maximum
// size, and the second writes the signature. The one-shot call is used because EdDSA has no
// incremental form, and an empty digest_ is passed as null for the same algorithms.
std::vector<uint8_t> Signature::sign(EVP_PKEY* key, std::span<const uint8_t> data) const {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    std::size_t len = 0;
    if (!ctx ||
        EVP_DigestSignInit_ex(ctx.get(), nullptr, digest_.empty() ? nullptr : digest_.c_str(),
                              nullptr, propsOrNull(properties_), key, nullptr) <= 0 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) <= 0) {
        throw ProviderException(takeOpenSslError("Signing failed"));
    }
    std::vector<uint8_t> out(len);
    if (EVP_DigestSign(ctx.get(), out.data(), &len, data.data(), data.size()) <= 0) {
        throw ProviderException(takeOpenSslError("Signing failed"));
    }
    // The second pass sets len to the real size, which can be below the maximum. A DER-encoded
    // P-256 signature may take 70 bytes of the 72 reserved, and the spare bytes must not be sent.
    out.resize(len);
    return out;
}

bool Signature::verify(EVP_PKEY* key, std::span<const uint8_t> data,
                       std::span<const uint8_t> signature) const {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx ||
        EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest_.empty() ? nullptr : digest_.c_str(),
                                nullptr, propsOrNull(properties_), key, nullptr) <= 0) {
        // A set-up failure, such as a key of the wrong type, throws, so it cannot be mistaken for
        // a signature that does not match.
        throw ProviderException(takeOpenSslError("Signature verification not available"));
    }
    const int rc =
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size());
    // A rejected signature can leave entries in the error queue. Without this, the next
    // takeOpenSslError on the thread would report them as the cause of an unrelated failure.
    ERR_clear_error();
    // The return value can also be zero or negative, so only exactly 1 counts as valid; a plain
    // truth test would accept a negative error code.
    return rc == 1;
}

// ---------------------------------------------------------------------------------------------
// RsaCipher

RsaCipher::RsaCipher(std::string transformation) : transformation_(std::move(transformation)) {
    // Parsing works on the upper-case copy, so letter case is irrelevant; transformation_ keeps
    // the original spelling for messages and property lookups. The middle part, such as "ECB" or
    // "None", is not examined.
    const std::string u = upper(transformation_);
    const auto slash1 = u.find('/');
    const auto slash2 = slash1 == std::string::npos ? std::string::npos : u.find('/', slash1 + 1);
    if (u.substr(0, slash1) != "RSA") {
        throw NoSuchAlgorithmException("Cannot find any provider supporting " + transformation_);
    }
    // With fewer than two slashes there is no padding part, so "RSA" and "RSA/ECB" both mean
    // PKCS#1 padding.
    const std::string pad = slash2 == std::string::npos ? "PKCS1PADDING" : u.substr(slash2 + 1);
    if (pad == "PKCS1PADDING") {
        padding_ = "pkcs1";
    } else if (pad == "OAEPPADDING") {
        padding_ = "oaep";
    } else if (pad.starts_with("OAEPWITH") && pad.ends_with("ANDMGF1PADDING")) {
        padding_ = "oaep";
        // Cuts out the digest between the 8-character prefix and the 14-character suffix.
        // "OAEPWITHSHA256ANDMGF1PADDING" has 28 characters, so 28 - 8 - 14 = 6 are taken from
        // position 8, giving "SHA256". Prefix and suffix cannot overlap, so the subtraction does
        // not wrap.
        digest_ = JCEProvider::opensslDigestName(
            pad.substr(8, pad.size() - 8 - std::string_view("ANDMGF1PADDING").size()));
    } else {
        throw NoSuchAlgorithmException("Cannot find any provider supporting " + transformation_);
    }
    const std::string props = JCEProvider::propertiesFor(transformation_);
    EVP_ASYM_CIPHER* engine = EVP_ASYM_CIPHER_fetch(nullptr, "RSA", propsOrNull(props));
    if (engine == nullptr) {
        ERR_clear_error();
        throw NoSuchAlgorithmException("Cannot find any provider supporting " + transformation_);
    }
    engine_.reset(engine, EVP_ASYM_CIPHER_free);
}

std::string RsaCipher::getProvider() const {
    return providerName(EVP_ASYM_CIPHER_get0_provider(engine_.get()));
}

// Shared keying step of init and initOaep. The new context is built completely before it is
// stored, so when keying fails, an earlier key and mode remain in use.
void RsaCipher::start(Mode mode, EVP_PKEY* key, const std::string& pad, std::string_view digest,
                      std::string_view mgf1Digest) {
    const std::string props = JCEProvider::propertiesFor(transformation_);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, propsOrNull(props)));
    if (!ctx) {
        throw ProviderException(takeOpenSslError("Invalid key"));
    }
    // OSSL_PARAM entries hold pointers, not copies, and want writable characters. These local
    // strings must therefore stay alive and unchanged until the init call below has read them.
    std::string padMode = pad;
    std::string md(digest);
    std::string mgf(mgf1Digest);
    // Room enough: at most padding mode, OAEP digest and MGF1 digest, plus the end marker, make
    // four entries.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] =
        OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, padMode.data(), 0);
    // Digests are passed on for OAEP alone, and an empty name is left out so that the provider's
    // default applies.
    if (pad == "oaep") {
        if (!md.empty()) {
            params[n++] =
                OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST, md.data(), 0);
        }
        if (!mgf.empty()) {
            params[n++] =
                OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_MGF1_DIGEST, mgf.data(), 0);
        }
    }
    params[n] = OSSL_PARAM_construct_end();
    const int rc = mode == Mode::Encrypt ? EVP_PKEY_encrypt_init_ex(ctx.get(), params)
                                         : EVP_PKEY_decrypt_init_ex(ctx.get(), params);
    if (rc <= 0) {
        throw ProviderException(takeOpenSslError("Invalid key or parameters"));
    }
    ctx_ = std::move(ctx);
    mode_ = mode;
}

void RsaCipher::init(Mode mode, EVP_PKEY* key) {
    // A bare OAEP transformation takes OpenSSL's defaults (SHA-1, MGF1 over SHA-1).
    start(mode, key, padding_, digest_, digest_);
}

void RsaCipher::initOaep(Mode mode, EVP_PKEY* key, std::string_view digest,
                         std::string_view mgf1Digest) {
    // Forces OAEP whatever padding the transformation named. No label parameter is set, which
    // leaves the label empty.
    start(mode, key, "oaep", JCEProvider::opensslDigestName(digest),
          JCEProvider::opensslDigestName(mgf1Digest));
}

std::vector<uint8_t> RsaCipher::doFinal(std::span<const uint8_t> input) {
    if (!ctx_) {
        throw IllegalStateException(std::string("Cipher not initialized"));
    }
    // Both passes go through this lambda so that they use the same operation. With a null output
    // it only reports the size needed; otherwise outLen carries the capacity in and the written
    // length out.
    auto run = [this](uint8_t* out, std::size_t* outLen, std::span<const uint8_t> in) {
        return mode_ == Mode::Encrypt
                   ? EVP_PKEY_encrypt(ctx_.get(), out, outLen, in.data(), in.size())
                   : EVP_PKEY_decrypt(ctx_.get(), out, outLen, in.data(), in.size());
    };
    std::size_t len = 0;
    if (run(nullptr, &len, input) <= 0) {
        throw ProviderException(takeOpenSslError("RSA operation failed"));
    }
    std::vector<uint8_t> out(len);
    if (run(out.data(), &len, input) <= 0) {
        throw ProviderException(takeOpenSslError("RSA operation failed"));
    }
    // The size query gives an upper bound. Decrypting a 32-byte secret with a 2048-bit key
    // reserves 256 bytes and then shrinks to 32.
    out.resize(len);
    return out;
}

// ---------------------------------------------------------------------------------------------
// SecureRandom

void SecureRandom::nextBytes(std::span<uint8_t> out) {
    if (out.empty()) {
        return;
    }
    // RAND_bytes takes an int, so the size is checked before the cast; a larger request throws
    // instead of being converted to a wrong count.
    if (out.size() > static_cast<std::size_t>(INT32_MAX) ||
        RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        throw ProviderException(takeOpenSslError("Random generator failure"));
    }
}

uint32_t SecureRandom::nextInt() {
    uint8_t b[4];
    nextBytes(b);
    // Combines the bytes with the first as the most significant: 01 02 03 04 gives 0x01020304. The
    // casts keep the shifts unsigned, as a byte of 0x80 or more shifted by 24 would not fit in an
    // int.
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

// ---------------------------------------------------------------------------------------------
// JCEProvider

std::optional<std::string> JCEProvider::getProviderForAlgorithm(std::string_view) {
    // The table is empty in this system: every engine comes from the default order.
    return std::nullopt;
}

// A provider called "legacy" would give "provider=legacy". The empty string means no restriction
// and is turned into null by propsOrNull before it reaches OpenSSL.
std::string JCEProvider::propertiesFor(std::string_view algorithm) {
    auto provider = getProviderForAlgorithm(algorithm);
    return provider ? "provider=" + *provider : std::string();
}

KeyFactory JCEProvider::getKeyFactory(std::string_view algorithm) {
    // The fetch uses the mapped type, while the provider lookup uses the name as given. For
    // "ECDSA" the table is asked about "ECDSA" but the engine is "EC", which is also what
    // getAlgorithm on the result returns.
    const std::string type = keyTypeName(algorithm);
    auto provider = getProviderForAlgorithm(algorithm);
    if (provider) {
        Log::trace("Getting key factory algorithm {} from provider {}", algorithm, *provider);
    } else {
        Log::trace("Getting key factory algorithm {} from default provider", algorithm);
    }
    const std::string props = propertiesFor(algorithm);
    EvpKeymgmtPtr keymgmt(EVP_KEYMGMT_fetch(nullptr, type.c_str(), propsOrNull(props)));
    if (!keymgmt) {
        ERR_clear_error();
        throw NoSuchAlgorithmException(std::string(algorithm) + " KeyFactory not available");
    }
    return KeyFactory(type, props, std::move(keymgmt));
}

Signature JCEProvider::getSignature(std::string_view algorithm) {
    auto provider = getProviderForAlgorithm(algorithm);
    if (provider) {
        Log::trace("Getting signature algorithm {} from provider {}", algorithm, *provider);
    } else {
        Log::trace("Getting signature algorithm {} from default provider", algorithm);
    }
    const std::string u = upper(algorithm);
    std::string digest;
    std::string alg = u;
    // "SHA256withRSA" becomes "SHA256WITHRSA" with the separator at 6: the digest is "SHA256" and
    // the algorithm starts at 6 + 4 = 10, "RSA". "Ed25519" has no separator and keeps an empty
    // digest.
    if (const auto with = u.find("WITH"); with != std::string::npos) {
        digest = opensslDigestName(u.substr(0, with));
        alg = u.substr(with + 4);
    }
    if (alg == "EC") {
        alg = "ECDSA";
    }
    const std::string props = propertiesFor(algorithm);
    EvpSignaturePtr engine(EVP_SIGNATURE_fetch(nullptr, alg.c_str(), propsOrNull(props)));
    if (!engine) {
        ERR_clear_error();
        throw NoSuchAlgorithmException(std::string(algorithm) + " Signature not available");
    }
    if (!digest.empty()) {
        try {
            // Called only to find a missing digest now rather than at the first sign or verify.
            // The error is reworded so that the caller sees the signature name it asked for.
            fetchDigest(digest, algorithm);
        } catch (const NoSuchAlgorithmException&) {
            throw NoSuchAlgorithmException(std::string(algorithm) + " Signature not available");
        }
    }
    return Signature(std::string(algorithm), digest, props, std::move(engine));
}

SecureRandom& JCEProvider::getSecureRandom() {
    static SecureRandom* random = new SecureRandom();
    return *random;
}

void JCEProvider::initRSAOAEP(RsaCipher& cipher, RsaCipher::Mode mode, EVP_PKEY* key,
                              std::string_view mgf1Digest, std::string_view digestName) {
    // Mind the argument order: this method takes the MGF1 digest first, whereas initOaep takes the
    // OAEP digest first. Both are string views, so the compiler would not notice a swap. For other
    // transformations the two digests are ignored.
    if (equalsIgnoreCase(cipher.getTransformation(), "RSA/ECB/OAEPPadding")) {
        cipher.initOaep(mode, key, digestName, mgf1Digest);
    } else {
        cipher.init(mode, key);
    }
}

const EVP_CIPHER* JCEProvider::fetchCipher(std::string_view opensslName,
                                           std::string_view lookupName) {
    const std::string props = propertiesFor(lookupName);
    const std::string name(opensslName);
    // The key joins name and query, so the same cipher from different providers gets separate
    // entries. Names are compared by exact case here, so two spellings are fetched and cached
    // separately.
    const EVP_CIPHER* c = cipherCache().get(name + "|" + props, [&] {
        return EVP_CIPHER_fetch(nullptr, name.c_str(), propsOrNull(props));
    });
    if (c == nullptr) {
        // The failure is reported by the exception alone; the queue is emptied so that later error
        // texts on this thread do not pick it up.
        ERR_clear_error();
        throw NoSuchAlgorithmException("Cannot find any provider supporting " +
                                       std::string(lookupName));
    }
    return c;
}

const EVP_MD* JCEProvider::fetchDigest(std::string_view opensslName, std::string_view lookupName) {
    const std::string props = propertiesFor(lookupName);
    const std::string name(opensslName);
    const EVP_MD* md = digestCache().get(name + "|" + props, [&] {
        return EVP_MD_fetch(nullptr, name.c_str(), propsOrNull(props));
    });
    if (md == nullptr) {
        ERR_clear_error();
        throw NoSuchAlgorithmException(std::string(lookupName) + " MessageDigest not available");
    }
    return md;
}

// Returns the algorithm, not a keyed object: callers create their own context from it, so the
// shared pointer carries no key.
const EVP_MAC* JCEProvider::fetchMac(std::string_view opensslName, std::string_view lookupName) {
    const std::string props = propertiesFor(lookupName);
    const std::string name(opensslName);
    const EVP_MAC* mac = macCache().get(name + "|" + props, [&] {
        return EVP_MAC_fetch(nullptr, name.c_str(), propsOrNull(props));
    });
    if (mac == nullptr) {
        ERR_clear_error();
        throw NoSuchAlgorithmException("Algorithm " + std::string(lookupName) + " not available");
    }
    return mac;
}

bool JCEProvider::hasBCProvider() {
    return OSSL_PROVIDER_available(nullptr, "legacy") == 1;
}

std::string JCEProvider::opensslDigestName(std::string_view name) {
    std::string u = upper(name);
    // Hyphens go before the comparisons, so "SHA-1" and "RIPEMD-160" match the same branches as
    // "SHA1" and "RIPEMD160", and "sha-256" falls through as "SHA256". Unknown names are returned
    // as well and fail only when fetched.
    std::erase(u, '-');
    if (u == "SHA" || u == "SHA1") {
        return "SHA1";
    }
    if (u == "RIPEMD160" || u == "RMD160") {
        return "RIPEMD160";
    }
    return u;  // MD5, SHA224, SHA256, SHA384, SHA512, ...
}

}  // namespace tarnwell::ssh
